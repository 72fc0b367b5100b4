#include "Util/ThreadCpuFloor.h"

namespace {

thread_local std::shared_ptr<const ThreadCpuFloor> t_kept;

}  // namespace

void ThreadCpuFloor::useHere(std::shared_ptr<const ThreadCpuFloor> floor)
{
    t_kept = std::move(floor);
    t_floor = t_kept.get();
}
