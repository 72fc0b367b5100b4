#pragma once

#include <string>

#include <Poco/DirectoryIterator.h>

// The threads of a process now (the entries of /proc/<pid>/task); "self" by default.
inline int processThreadCount(const std::string& pid = "self")
{
    int count = 0;
    for (Poco::DirectoryIterator it("/proc/" + pid + "/task"), end; it != end; ++it) ++count;
    return count;
}
