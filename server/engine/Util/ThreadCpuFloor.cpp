#include "Util/ThreadCpuFloor.h"

namespace {

thread_local std::shared_ptr<const ThreadCpuFloor> t_floor;

}  // namespace

void ThreadCpuFloor::useHere(std::shared_ptr<const ThreadCpuFloor> floor)
{
    t_floor = std::move(floor);
}

bool ThreadCpuFloor::readHere(Duration& spent) noexcept
{
    const ThreadCpuFloor* floor = t_floor.get();
    if (!floor)
        return false;
    const std::int64_t noted = floor->_spentNs.load(std::memory_order_relaxed);
    if (noted < 0)
        return false;
    spent = Duration(noted);
    return true;
}
