#pragma once

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>

#include <malloc.h>

#include "Fakes/Eventually.h"

// A process's resident memory, for memory checks. Their bounds must be generous: the C
// library, the loader and the kernel keep some memory of their own.

// A field of the process's /proc/<pid>/status in bytes ("VmRSS", "VmHWM"; 0: this
// process's own), 0 when it is not there.
inline std::size_t statusBytes(const std::string& field, int pid = 0)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
    return 0;
}

// Hands the C library's free memory back and resets the peak (VmHWM) to what is
// resident now; returns that.
inline std::size_t resetResidentPeak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusBytes("VmRSS");
}

// Whether the peak memory of process `pid` settles within `limit`: it grows no more for a
// second (the process takes in no more of what it was sent).
inline bool peakSettles(int pid, std::chrono::seconds limit)
{
    std::size_t last = 0;
    int settled = 0;
    return eventually(
        [&] {
            const std::size_t now = statusBytes("VmHWM", pid);
            settled = now == last ? settled + 1 : 0;
            last = now;
            return settled >= 10;
        },
        limit, std::chrono::milliseconds(100));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory and quarantine weigh in the resident size
#else
constexpr bool kSanitized = false;
#endif
