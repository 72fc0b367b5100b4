#include "Util/BlockingSection.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<BlockingSection::Clock>& ownClock()
{
    thread_local std::shared_ptr<BlockingSection::Clock> clock = std::make_shared<BlockingSection::Clock>();
    return clock;
}

}  // namespace

BlockingSection::Duration BlockingSection::Clock::waited() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return waitedSoFar();
}

BlockingSection::Duration BlockingSection::Clock::waitedSoFar() const
{
    if (_depth > 0)
        return _waited + (SteadyClock::now() - _since);
    return _waited;
}

BlockingSection::BlockingSection()
{
    Clock& own = clock();
    std::lock_guard<std::mutex> lock(own._mutex);
    if (own._depth++ == 0)
        own._since = SteadyClock::now();
}

BlockingSection::~BlockingSection()
{
    Clock& own = clock();
    std::lock_guard<std::mutex> lock(own._mutex);
    if (--own._depth == 0)
        own._waited += SteadyClock::now() - own._since;
}

std::shared_ptr<const BlockingSection::Clock> BlockingSection::threadClock()
{
    return ownClock();
}

BlockingSection::Duration BlockingSection::waitedHere()
{
    // This thread alone writes its clock, so its own read needs no lock: other threads
    // only read it, under the lock.
    return clock().waitedSoFar();
}

BlockingSection::Clock& BlockingSection::clock()
{
    return *ownClock();
}
