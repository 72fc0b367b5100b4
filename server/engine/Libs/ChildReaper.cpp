#include "Libs/ChildReaper.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

int openProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ChildReaper& ChildReaper::instance()
{
    static ChildReaper reaper;
    return reaper;
}

ChildReaper::ChildReaper() = default;

ChildReaper::~ChildReaper()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wakeUp.wake();
    if (_thread.joinable()) _thread.join();
    for (const Child& child : _children)
        if (child.descriptor >= 0) ::close(child.descriptor);
}

void ChildReaper::adopt(pid_t pid)
{
    // A child that has already ended still has its descriptor: the pid stays taken
    // until this reaper collects it.
    const int descriptor = openProcessDescriptor(pid);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _children.push_back(Child{pid, descriptor});
        if (!_thread.joinable()) _thread = std::thread([this] { run(); });
    }
    _wakeUp.wake();
}

std::size_t ChildReaper::pending() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _children.size();
}

bool ChildReaper::sweep()
{
    bool undescribed = false;
    for (std::size_t i = 0; i < _children.size();) {
        Child& child = _children[i];
        int status = 0;
        const pid_t result = ::waitpid(child.pid, &status, WNOHANG);
        if (result == child.pid || (result < 0 && errno == ECHILD)) {
            if (child.descriptor >= 0) ::close(child.descriptor);
            _children[i] = _children.back();
            _children.pop_back();
            continue;
        }
        if (child.descriptor < 0) undescribed = true;
        ++i;
    }
    return undescribed;
}

void ChildReaper::run()
{
    std::vector<pollfd> descriptors;
    for (;;) {
        bool undescribed = false;
        descriptors.clear();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopping) return;
            undescribed = sweep() || !_wakeUp.isOpen();
            if (_wakeUp.isOpen()) descriptors.push_back(pollfd{_wakeUp.descriptor(), POLLIN, 0});
            for (const Child& child : _children)
                if (child.descriptor >= 0) descriptors.push_back(pollfd{child.descriptor, POLLIN, 0});
        }
        ::poll(descriptors.data(), descriptors.size(), undescribed ? 100 : -1);
        _wakeUp.drain();
    }
}
