#pragma once

#include <cstdlib>
#include <string>

// Sets one environment variable for the life of the object and puts the old value
// (or its absence) back afterwards. Tests only: setenv is not thread-safe, so make it
// before the threads that read the environment.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const std::string& name, const std::string& value) : _name(name)
    {
        const char* old = std::getenv(name.c_str());
        _had = old != nullptr;
        if (_had) _old = old;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (_had)
            ::setenv(_name.c_str(), _old.c_str(), 1);
        else
            ::unsetenv(_name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string _name;
    std::string _old;
    bool _had = false;
};
