#include "App/LogFileChannel.h"

#include <utility>

#include <Poco/Format.h>

#include "Util/ExceptionText.h"
#include "Util/FileDescriptor.h"

constexpr std::chrono::milliseconds LogFileChannel::kQuietPeriod;
constexpr std::size_t LogFileChannel::kRingLines;

namespace
{

long long ticksNow()
{
    return static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A place keeps the storage of a line this long for the next one.
const std::size_t kKeptCapacity = 1024;
const std::size_t kKeptBatchCapacity = 1 << 20;

void reportOnStandardError(const std::string& text)
{
    const std::string line = text + "\n";
    writeAll(2, line.data(), line.size());
}

} // namespace

Poco::AutoPtr<Poco::FileChannel> LogFileChannel::makeFile(const std::string& path)
{
    Poco::AutoPtr<Poco::FileChannel> file = new Poco::FileChannel;
    file->setProperty("path", path);
    file->setProperty("rotation", "daily");
    file->setProperty("purgeCount", "10");
    file->setProperty("times", "local");
    return file;
}

LogFileChannel::LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file) : LogFileChannel(std::move(file), reportOnStandardError)
{
}

LogFileChannel::LogFileChannel(Poco::AutoPtr<Poco::FileChannel> file, FailureReport report)
    : _file(std::move(file)), _report(std::move(report)), _ring(new Place[kRingLines]), _batch(std::string(), std::string(), Poco::Message::PRIO_INFORMATION)
{
}

LogFileChannel::~LogFileChannel()
{
    close();
}

void LogFileChannel::open()
{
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
    // Called from destructors: nothing may escape (a failed write is reported inside).
    try
    {
        writeGathered();
    }
    catch (...)
    {
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = false;
    }
    _file->close();
}

void LogFileChannel::log(const Poco::Message& message)
{
    const std::uint64_t position = _next.fetch_add(1);
    Place& place = _ring[position % kRingLines];
    // The place is free once the line kRingLines before this one is taken.
    const std::uint64_t free = position >= kRingLines ? 2 * (position - kRingLines + 1) : 0;
    if (place.state.load(std::memory_order_acquire) != free)
        waitForPlace(place, free);
    const std::string& text = message.getText();
    place.inlined = text.size() <= Place::kInline;
    if (place.inlined)
    {
        text.copy(place.text, text.size());
        place.length = static_cast<std::uint32_t>(text.size());
    }
    else
    {
        place.longText = text;
    }
    place.state.store(2 * (position + 1) - 1, std::memory_order_release);

    // A taker cannot have passed this line before it was filled.
    const std::uint64_t pending = position + 1 - _taken.load();
    const bool first = pending == 1;
    if (_direct || message.getPriority() <= Poco::Message::PRIO_ERROR
        || (first && ticksNow() - _lastWrite.load() >= std::chrono::duration_cast<Clock::duration>(kQuietPeriod).count()))
    {
        // Whoever writes takes every gathered line: when another thread's write holds
        // the file, this line is either in that write (done once it lets go of the
        // file) or in ours.
        writeGathered();
        return;
    }
    if ((first || pending == kRingLines / 2) && !wakeFlusher())
        writeGathered();  // closed meanwhile: no flusher comes for this line
}

void LogFileChannel::waitForPlace(const Place& place, std::uint64_t free)
{
    // The ring is full: the flusher (or, after a close, the logger that filled the
    // place before) takes it. Never wait for the file here: a taker may be waiting
    // for this very place. A short wait is spent yielding; a longer one asleep, so
    // that the loggers leave the processors to the flusher.
    const auto isFree = [&place, free] { return place.state.load(std::memory_order_acquire) == free; };
    wakeFlusher();
    for (int round = 0; round < kYieldRounds; ++round)
    {
        std::this_thread::yield();
        if (isFree())
            return;
    }
    // Counted before the place is looked at again: a taker that frees it after
    // this look sees the count and wakes the sleepers.
    _placeWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(_placeMutex);
        _placeFreed.wait(lock, isFree);
    }
    _placeWaiters.fetch_sub(1);
}

void LogFileChannel::wakePlaceWaiters()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_placeWaiters.load(std::memory_order_relaxed) == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(_placeMutex);
    }
    _placeFreed.notify_all();
}

bool LogFileChannel::wakeFlusher()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_direct || _stopping)
        return false;
    if (!_flusher.joinable())
        _flusher = std::thread(&LogFileChannel::run, this);
    _wake.notify_one();
    return true;
}

void LogFileChannel::flush()
{
    writeGathered();
}

std::size_t LogFileChannel::pendingLines() const
{
    return static_cast<std::size_t>(_next.load() - _taken.load());
}

void LogFileChannel::writeGathered()
{
    struct WakeAfter
    {
        LogFileChannel& channel;
        // Lines claimed after the take may have seen the ring as busy and woken
        // nobody: the flusher comes for them (after a close, their loggers write).
        ~WakeAfter()
        {
            try
            {
                if (channel._next.load() != channel._taken.load())
                    channel.wakeFlusher();
            }
            catch (...)
            {
                // No thread for the flusher: the next line or the close writes them.
            }
        }
    } wakeAfter{*this};
    std::lock_guard<std::mutex> writing(_writeMutex);
    const std::uint64_t begin = _taken.load();
    const std::uint64_t end = _next.load();
    if (begin == end)
        return;
    for (std::uint64_t position = begin; position < end; ++position)
    {
        Place& place = _ring[position % kRingLines];
        // Its logger has the place and fills it now: its place became free before
        // this taker came to it.
        if (place.state.load(std::memory_order_acquire) != 2 * (position + 1) - 1)
        {
            // That logger may be asleep for its place, freed earlier in this take.
            wakePlaceWaiters();
            while (place.state.load(std::memory_order_acquire) != 2 * (position + 1) - 1)
                std::this_thread::yield();
        }
        if (position != begin)
            _writing += '\n';
        if (place.inlined)
        {
            _writing.append(place.text, place.length);
        }
        else
        {
            _writing += place.longText;
            if (place.longText.capacity() > kKeptCapacity)
                std::string().swap(place.longText);
        }
        place.state.store(2 * (position + 1), std::memory_order_release);
    }
    _taken = end;
    wakePlaceWaiters();
    _lastWrite = ticksNow();
    // The file channel ends the text with a line feed, as it does each single line.
    _batch.setText(_writing);
    _writing.clear();
    try
    {
        _file->log(_batch);
        _failing = false;
    }
    catch (...)
    {
        writeFailedLocked();
    }
    // A burst of long lines is not kept for good.
    if (_writing.capacity() > kKeptBatchCapacity)
    {
        std::string().swap(_writing);
        _batch = Poco::Message(std::string(), std::string(), Poco::Message::PRIO_INFORMATION);
    }
}

void LogFileChannel::writeFailedLocked()
{
    const std::string reason = currentExceptionText();
    // A stream that failed once fails every later write: the next batch opens the
    // file anew, so the log resumes once there is room again.
    try
    {
        _file->close();
    }
    catch (...)
    {
    }
    if (_failing)
        return;
    _failing = true;
    try
    {
        _report(Poco::format("warning: the log file %s cannot be written (%s): the server goes on, and "
                             "log lines are lost until it can be written",
                             _file->path(), reason));
    }
    catch (...)
    {
    }
}

void LogFileChannel::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping)
    {
        // A logger wakes this thread under _mutex after filling its place, so a line
        // gathered after the test below is never missed.
        if (pendingLines() == 0)
        {
            _wake.wait(lock);
            continue;
        }
        const Clock::time_point due = Clock::time_point(Clock::duration(_lastWrite.load())) + kQuietPeriod;
        if (_wake.wait_until(lock, due, [this] { return _stopping || pendingLines() >= kRingLines / 2; })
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
        }
        lock.lock();
    }
}
