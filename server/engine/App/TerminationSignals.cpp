#include "App/TerminationSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "App/TerminationRequest.h"

namespace {

sigset_t emptySet()
{
    sigset_t signals;
    sigemptyset(&signals);
    return signals;
}

// The signals that block chose; written by main before any thread starts.
sigset_t blockedSignals = emptySet();

void unblockInThisThread()
{
    ::pthread_sigmask(SIG_UNBLOCK, &blockedSignals, nullptr);
}

// The default action of the signal, as if it had never been blocked.
[[noreturn]] void endAtOnce(int number)
{
    ::signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

} // namespace

void TerminationSignals::block(int argc, char** argv)
{
    bool daemon = false;
    for (int i = 1; i < argc; ++i)
        daemon = daemon || std::strcmp(argv[i], "--daemon") == 0;
    blockedSignals = emptySet();
    if (!daemon || !std::getenv("POCO_ENABLE_DEBUGGER"))
        sigaddset(&blockedSignals, SIGINT);
    sigaddset(&blockedSignals, SIGTERM);
    if (daemon)
        sigaddset(&blockedSignals, SIGQUIT);
    ::pthread_sigmask(SIG_BLOCK, &blockedSignals, nullptr);
}

TerminationSignals::TerminationSignals(TerminationRequest& request, std::function<void()> beforeEnd)
    : _request(request), _beforeEnd(std::move(beforeEnd))
{
    _signals.reset(::signalfd(-1, &blockedSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (_signals.isOpen() && _stop.isOpen()) {
        try {
            _thread = std::thread([this] { run(); });
            return;
        } catch (...) {
        }
    }
    unblockInThisThread();
}

TerminationSignals::~TerminationSignals()
{
    if (_thread.joinable()) {
        _stop.wake();
        _thread.join();
    }
    unblockInThisThread();
}

void TerminationSignals::run()
{
    ::pthread_setname_np(::pthread_self(), "Signals");
    for (;;) {
        pollfd waits[2] = {{_signals.get(), POLLIN, 0}, {_stop.descriptor(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            // Only a lack of kernel memory fails a poll of two descriptors: try again soon.
            if (errno != EINTR) ::usleep(100 * 1000);
            continue;
        }
        if (waits[1].revents != 0) return;
        signalfd_siginfo info;
        if (::read(_signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int number = static_cast<int>(info.ssi_signo);
        if (!_armed || !_request.request(0)) {
            if (_beforeEnd) _beforeEnd();
            endAtOnce(number);
        }
    }
}
