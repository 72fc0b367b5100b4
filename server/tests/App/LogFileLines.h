#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"

// The lines of a log file after the file channel's own header line.
inline std::vector<std::string> logFileLines(const std::string& path)
{
    std::istringstream text(TempFolder::read(path));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line))
    {
        if (line.rfind("# Log file created/rotated", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}
