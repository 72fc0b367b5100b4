#include "Util/BlockingSection.h"

namespace {

std::shared_ptr<BlockingSection::Clock>& ownClock()
{
    thread_local std::shared_ptr<BlockingSection::Clock> clock = std::make_shared<BlockingSection::Clock>();
    return clock;
}

}  // namespace

BlockingSection::Duration BlockingSection::Clock::spentInside(Duration threadSpent) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_depth > 0 && threadSpent > _since)
        return _spent + (threadSpent - _since);
    return _spent;
}

BlockingSection::BlockingSection()
{
    Clock& own = clock();
    if (own._depth > 0) {
        std::lock_guard<std::mutex> lock(own._mutex);
        ++own._depth;
        return;
    }
    // Read before the lock: a watcher never waits for a system call.
    const Duration now = ThreadCpuClock::spentHere();
    std::lock_guard<std::mutex> lock(own._mutex);
    own._since = now;
    own._depth = 1;
}

BlockingSection::~BlockingSection()
{
    Clock& own = clock();
    const Duration now = own._depth == 1 ? ThreadCpuClock::spentHere() : Duration{};
    std::lock_guard<std::mutex> lock(own._mutex);
    if (--own._depth == 0 && now > own._since)
        own._spent += now - own._since;
}

std::shared_ptr<const BlockingSection::Clock> BlockingSection::threadClock()
{
    return ownClock();
}

BlockingSection::Duration BlockingSection::spentInsideHere()
{
    // This thread alone writes its clock, so its own read needs no lock: other threads
    // only read it, under the lock.
    return clock()._spent;
}

BlockingSection::Clock& BlockingSection::clock()
{
    return *ownClock();
}
