#include "Interface/ReactorThread.h"

ReactorThread::ReactorThread(const Poco::Timespan& timeout) : _reactor(timeout) {}

ReactorThread::~ReactorThread()
{
    _reactor.stop();
    join();
}

void ReactorThread::start()
{
    _thread.start(_reactor);
}

void ReactorThread::stop()
{
    _reactor.stop();
    join();
}

void ReactorThread::join()
{
    if (!isCurrentThread() && _thread.isRunning())
        _thread.join();
}

bool ReactorThread::isCurrentThread() const
{
    return Poco::Thread::current() == &_thread;
}
