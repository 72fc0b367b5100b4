#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

// The CPU time (user and system) of one thread's /proc stat text, through `spent`, and
// whether the thread was given up on (SCHED_IDLE or nice 19: it may compute on for good).
inline bool threadStat(const std::string& stat, std::chrono::milliseconds& spent, bool& givenUp)
{
    const std::string::size_type name = stat.rfind(')');
    if (name == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    unsigned long long ticks = 0;
    long nice = 0;
    int policy = 0;
    // After the name: the state is field 3, the user and system times fields 14 and 15,
    // the nice value field 19 and the scheduling policy field 41.
    for (int index = 3; index <= 41 && fields >> field; ++index) {
        if (index == 14 || index == 15)
            ticks += std::stoull(field);
        if (index == 19)
            nice = std::stol(field);
        if (index == 41)
            policy = std::stoi(field);
    }
    if (!fields)
        return false;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    spent = std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(perSecond > 0 ? perSecond : 100));
    givenUp = policy == 5 || nice == 19;  // SCHED_IDLE
    return true;
}

// The CPU time process `pid` has spent so far in its threads that live and were not given
// up on; false when it cannot be read (the process has ended).
inline bool processCpu(pid_t pid, std::chrono::milliseconds& spent)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder)
        return false;
    spent = std::chrono::milliseconds(0);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string stat;
        try {
            std::ifstream in(tasks + "/" + entry->d_name + "/stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            // The thread ended between the listing and the read (ESRCH): it computes no more.
            continue;
        }
        std::chrono::milliseconds thread{};
        bool givenUp = false;
        if (threadStat(stat, thread, givenUp) && !givenUp)
            spent += thread;
    }
    ::closedir(folder);
    return true;
}

// Polls `condition` until it holds (true), or until process `pid` (this one by default)
// has computed `cpu` more CPU time since the call (false), threads given up on left out
// (they still compute, at the least priority): the wait for what a bound on CPU time
// brings about (a give-up, a budget's error) takes as long as the machine needs to compute
// that much, however loaded. `backstop` ends a wait in which nothing computes.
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
