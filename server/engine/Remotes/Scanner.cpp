#include "Remotes/Scanner.h"

#include <algorithm>

Scanner::Scanner(Server& server) : _server(server)
{
}

Scanner::~Scanner()
{
    stop();
}

void Scanner::start()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _running = true;
}

void Scanner::stop()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _running = false;
}

bool Scanner::isRunning() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _running;
}

void Scanner::addPath(const std::string& folder)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (std::find(_paths.begin(), _paths.end(), folder) == _paths.end())
        _paths.push_back(folder);
}

std::vector<std::string> Scanner::getPaths() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _paths;
}

void Scanner::stopWatchers()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_running)
        ++_stopCount;
}

void Scanner::startWatchers()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_running && _stopCount > 0)
        --_stopCount;
}
