// The event loop's queue (LaneQueue) with one instance whose items span every busy
// lane (a remote the server started, or phones sharing one instance), beside the same
// lanes with no instance order: a pop (and the push that keeps the queue full) at 100,
// 1 000 and 5 000 busy lanes. A pop whose cost grows with the lanes shows here.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "Server/LaneQueue.h"

namespace {

using Queue = LaneQueue<int>;

const int kItemsPerLane = 4;

// A fixed pseudo-random lane per push, the same sequence in every run.
class Lanes
{
public:
    explicit Lanes(int count) : _lanes(static_cast<std::size_t>(count)) {}

    Queue::Lane next()
    {
        _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
        return &_lanes[(_state >> 33) % _lanes.size()];
    }

private:
    std::vector<char> _lanes;  // addresses stand for devices
    std::uint64_t _state = 42;
};

void popAndPush(benchmark::State& bench, bool ordered)
{
    const int lanes = static_cast<int>(bench.range(0));
    Lanes pick(lanes);
    Queue queue;
    Queue::Order order;
    Queue::Order* const instance = ordered ? &order : nullptr;
    int pushed = 0;
    for (; pushed < lanes * kItemsPerLane; ++pushed)
        queue.push(pick.next(), instance, pushed);
    int item = 0;
    for (auto _ : bench) {
        if (queue.pop(item) != Queue::Next::Item) {
            bench.SkipWithError("nothing to take");
            break;
        }
        benchmark::DoNotOptimize(item);
        queue.push(pick.next(), instance, pushed++);
    }
    bench.counters["busy_lanes"] = static_cast<double>(queue.busyLanes());
}

void BM_PopOneInstanceAcrossLanes(benchmark::State& bench)
{
    popAndPush(bench, true);
}
BENCHMARK(BM_PopOneInstanceAcrossLanes)->Arg(100)->Arg(1000)->Arg(5000);

void BM_PopNoInstanceOrder(benchmark::State& bench)
{
    popAndPush(bench, false);
}
BENCHMARK(BM_PopNoInstanceOrder)->Arg(100)->Arg(1000)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
