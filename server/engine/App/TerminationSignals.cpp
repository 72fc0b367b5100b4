#include "App/TerminationSignals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <Poco/Exception.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr long kRepeatMilliseconds = 100;

// The pipe a handler writes to (signal number byte) and the console's end is told on
// (0 byte); -1 while no object lives.
int pipeRead = -1;
volatile int pipeWrite = -1;

void noteSignal(int number)
{
    const int saved = errno;
    const char byte = static_cast<char>(number);
    if (pipeWrite >= 0)
        (void)::write(pipeWrite, &byte, 1);
    errno = saved;
}

// Waits for the next byte on the pipe; a signal that interrupts the wait is in the
// pipe by then.
char nextByte()
{
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(pipeRead, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno != EINTR)
            throw Poco::SystemException("cannot wait for a termination signal");
    }
}

} // namespace

TerminationSignals::TerminationSignals()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Poco::SystemException("cannot make the termination signal pipe");
    pipeRead = fds[0];
    pipeWrite = fds[1];
    // No SA_RESTART: the console's read must end with EINTR.
    struct sigaction action = {};
    action.sa_handler = &noteSignal;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
    const int write = pipeWrite;
    pipeWrite = -1;
    ::close(write);
    ::close(pipeRead);
    pipeRead = -1;
}

bool TerminationSignals::runConsole(Poco::Thread& thread, Poco::Runnable& console)
{
    // Lives on this frame until the thread is joined.
    struct ConsoleRun : Poco::Runnable
    {
        explicit ConsoleRun(Poco::Runnable& console) : console(console) {}

        void run() override
        {
            // Threads may start with the signals blocked (Poco blocks SIGTERM in its own).
            sigset_t signals;
            sigemptyset(&signals);
            for (int number : kSignals)
                sigaddset(&signals, number);
            ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            console.run();
            const char done = 0;
            const int write = pipeWrite;
            if (write >= 0)
                (void)::write(write, &done, 1);
        }

        Poco::Runnable& console;
    } consoleRun(console);
    thread.start(consoleRun);
    if (nextByte() == 0) {
        thread.join();
        return false;
    }
    // The thread stays joinable until tryJoin has joined it, so its id stays valid.
    do
        ::pthread_kill(thread.tid(), SIGTERM);
    while (!thread.tryJoin(kRepeatMilliseconds));
    return true;
}
