#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

// The CPU time (user and system, all threads) process `pid` has spent so far, from
// /proc; false when it cannot be read (the process has ended).
inline bool processCpu(pid_t pid, std::chrono::milliseconds& spent)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string::size_type name = stat.rfind(')');
    if (name == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: the state is field 3, the user and system times fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    if (!fields)
        return false;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    spent = std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
    return true;
}

// Polls `condition` until it holds (true), or until process `pid` (this one by default)
// has computed `cpu` more CPU time since the call (false): the wait for what a bound on
// CPU time brings about (a give-up, a budget's error) takes as long as the machine needs
// to compute that much, however loaded. `backstop` ends a wait in which nothing computes.
template <typename Condition>
bool eventuallyWithinCpu(Condition condition, std::chrono::milliseconds cpu, pid_t pid = ::getpid(),
                         std::chrono::milliseconds backstop = std::chrono::minutes(5))
{
    std::chrono::milliseconds start{};
    const bool known = processCpu(pid, start);
    const auto deadline = std::chrono::steady_clock::now() + backstop;
    while (!condition()) {
        std::chrono::milliseconds now{};
        if (!known || !processCpu(pid, now) || now - start > cpu || std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
