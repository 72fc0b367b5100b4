#include "App/LogFileChannel.h"

#include <utility>

constexpr std::chrono::milliseconds LogFileChannel::kQuietPeriod;
constexpr std::size_t LogFileChannel::kBatchBytes;
constexpr std::size_t LogFileChannel::kMaxPendingBytes;

LogFileChannel::LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file)
    : _file(std::move(file)), _batch(std::string(), std::string(), Poco::Message::PRIO_INFORMATION)
{
}

LogFileChannel::~LogFileChannel()
{
    close();
}

void LogFileChannel::open()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _direct = false;
}

void LogFileChannel::close()
{
    std::thread flusher;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _direct = true;
        _stopping = true;
        flusher.swap(_flusher);
    }
    _wake.notify_all();
    if (flusher.joinable())
        flusher.join();
    try
    {
        writeGathered();
    }
    catch (...)
    {
        // The file cannot be written: those lines are lost, as each of them would
        // have been on its own. Closing goes on.
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = false;
    }
    _file->close();
}

void LogFileChannel::log(const Poco::Message& message)
{
    bool writeNow = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const bool first = _pendingLines == 0;
        if (!first)
            _pending += '\n';
        _pending += message.getText();
        ++_pendingLines;
        writeNow = _direct || message.getPriority() <= Poco::Message::PRIO_ERROR
                   || (first && Clock::now() - _lastWrite >= kQuietPeriod) || _pending.size() >= kMaxPendingBytes;
        if (!writeNow)
        {
            if (!_flusher.joinable())
                _flusher = std::thread(&LogFileChannel::run, this);
            else if (first || _pending.size() >= kBatchBytes)
                _wake.notify_one();
        }
    }
    // Whoever writes takes every gathered line: when another thread's write holds the
    // file, this line is either in it (written once that thread is done) or in ours.
    if (writeNow)
        writeGathered();
}

void LogFileChannel::flush()
{
    writeGathered();
}

std::size_t LogFileChannel::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pending.size();
}

void LogFileChannel::writeGathered()
{
    std::lock_guard<std::mutex> writing(_writeMutex);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pendingLines == 0)
            return;
        // The buffers change places: both keep their capacity.
        _writing.swap(_pending);
        _pending.clear();
        _pendingLines = 0;
        _lastWrite = Clock::now();
    }
    // The file channel ends the text with a line feed, as it does each single line.
    _batch.setText(_writing);
    _writing.clear();
    _file->log(_batch);
}

void LogFileChannel::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping)
    {
        if (_pendingLines == 0)
        {
            _wake.wait(lock);
            continue;
        }
        if (_pending.size() < kBatchBytes
            && _wake.wait_until(lock, _lastWrite + kQuietPeriod,
                                [this] { return _stopping || _pending.size() >= kBatchBytes; })
            && _stopping)
            break;
        lock.unlock();
        // The body of the flusher thread: nothing may escape it.
        try
        {
            writeGathered();
        }
        catch (...)
        {
            // As in close: the lines of a failed write are lost; the next batch tries again.
        }
        lock.lock();
    }
}
