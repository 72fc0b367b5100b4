#include "App/LogFileChannel.h"

#include <utility>

constexpr std::chrono::milliseconds LogFileChannel::kQuietPeriod;
constexpr std::size_t LogFileChannel::kBatchBytes;

LogFileChannel::LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file) : _file(std::move(file)) {}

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
        try
        {
            writePendingLocked();
        }
        catch (...)
        {
            // The file cannot be written: those lines are lost, as each of them would
            // have been on its own. Closing goes on.
        }
        _direct = true;
        _stopping = true;
        flusher.swap(_flusher);
    }
    _wake.notify_all();
    if (flusher.joinable())
        flusher.join();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = false;
    }
    _file->close();
}

void LogFileChannel::log(const Poco::Message& message)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const Clock::time_point now = Clock::now();
    if (_direct)
    {
        _lastWrite = now;
        _file->log(message);
        return;
    }
    const bool first = _pendingLines == 0;
    if (!first)
        _pending += '\n';
    _pending += message.getText();
    ++_pendingLines;
    if (message.getPriority() <= Poco::Message::PRIO_ERROR || (first && now - _lastWrite >= kQuietPeriod)
        || _pending.size() >= kBatchBytes)
    {
        writePendingLocked();
        return;
    }
    if (!_flusher.joinable())
        _flusher = std::thread(&LogFileChannel::run, this);
    else if (first)
        _wake.notify_one();
}

void LogFileChannel::flush()
{
    std::lock_guard<std::mutex> lock(_mutex);
    writePendingLocked();
}

std::size_t LogFileChannel::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pending.size();
}

void LogFileChannel::writePendingLocked()
{
    if (_pendingLines == 0)
        return;
    // The file channel ends the text with a line feed, as it does each single line.
    const Poco::Message batch(std::string(), _pending, Poco::Message::PRIO_INFORMATION);
    _pending.clear();
    _pendingLines = 0;
    _lastWrite = Clock::now();
    _file->log(batch);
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
        if (_wake.wait_until(lock, _lastWrite + kQuietPeriod, [this] { return _stopping; }))
            break;
        // The body of the flusher thread: nothing may escape it.
        try
        {
            writePendingLocked();
        }
        catch (...)
        {
            // As in close: the lines of a failed write are lost; the next batch tries again.
        }
    }
}
