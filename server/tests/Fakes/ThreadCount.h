#pragma once

#include <string>

#include <Poco/DirectoryIterator.h>

// The threads of this process now (the entries of /proc/self/task).
inline int processThreadCount()
{
    int count = 0;
    for (Poco::DirectoryIterator it(std::string("/proc/self/task")), end; it != end; ++it) ++count;
    return count;
}
