#pragma once

#include <string>

// The folder the process was started in, for the relative paths a user gives (on the
// command line or in the configuration file). A daemon changes to "/" once its options
// are read, so a path resolved against the current folder at its use would point
// elsewhere there than in the foreground.
class StartingFolder
{
public:
    // Takes the current folder as the starting folder. Called once, before anything can
    // change the current folder (the program's start); a later call replaces it.
    static void remember();

    // path made absolute against the starting folder (the current folder when remember
    // was never called); an absolute path stays as it is and an empty one stays empty.
    // Nothing is expanded ("~", "$VAR"): callers that take those expand first.
    // Thread-safe once remember has returned.
    static std::string resolve(const std::string& path);
};
