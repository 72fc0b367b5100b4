#include "App/DaemonStart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "Util/ErrorText.h"

namespace
{

const char kReady = 'r';

void say(const std::string& text)
{
    const std::string line = text + "\n";
    writeAll(2, line.data(), line.size());
}

// Copies one read of the pipe to standard error: the bytes copied, 0 at the pipe's
// end, -1 when it holds nothing now (errno EAGAIN) or the read failed.
ssize_t copyOnce(int from)
{
    char buffer[4096];
    ssize_t size;
    do
        size = ::read(from, buffer, sizeof(buffer));
    while (size < 0 && errno == EINTR);
    if (size > 0)
        writeAll(2, buffer, static_cast<std::size_t>(size));
    return size;
}

// Copies what the pipe holds now.
void copyAll(int from)
{
    while (copyOnce(from) > 0)
    {
    }
}

// The command's side: waits for "ready" or for the daemon's end.
int waitForDaemon(pid_t daemon, int ready, int error)
{
    // Once the daemon ends or serves, what it wrote before is all in the pipe.
    ::fcntl(error, F_SETFL, ::fcntl(error, F_GETFL) | O_NONBLOCK);
    bool serving = false;
    pollfd watched[2] = {{ready, POLLIN, 0}, {error, POLLIN, 0}};
    for (;;)
    {
        if (::poll(watched, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0)
        {
            const ssize_t copied = copyOnce(error);
            // Closed by the daemon (and every program it started): poll skips it now.
            if (copied == 0 || (copied < 0 && errno != EAGAIN))
                watched[1].fd = -1;
        }
        if (watched[0].revents != 0)
        {
            char byte = 0;
            ssize_t size;
            do
                size = ::read(ready, &byte, 1);
            while (size < 0 && errno == EINTR);
            serving = size == 1 && byte == kReady;
            break;
        }
    }
    if (serving)
    {
        copyAll(error);
        return 0;
    }
    // Ended before it served (its end closed the pipe): its status is the command's.
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(daemon, &status, 0);
    while (waited < 0 && errno == EINTR);
    copyAll(error);
    if (waited != daemon)
    {
        say(systemErrorText("cannot wait for the server", errno));
        return 1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
    {
        say("the server ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status))
            + ") before it served");
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// Puts the null device on descriptor `fd`.
void toNullDevice(int fd, int flags)
{
    const int null = ::open("/dev/null", flags | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, fd);
    ::close(null);
}

} // namespace

std::optional<int> DaemonStart::fork()
{
    PipeEnds ready;
    PipeEnds error;
    try
    {
        makePipe(ready);
        makePipe(error);
    }
    catch (const std::exception& e)
    {
        say(std::string("cannot start the server in the background: ") + e.what());
        return 1;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t daemon = ::fork();
    if (daemon < 0)
    {
        say(systemErrorText("cannot start the server in the background", errno));
        return 1;
    }
    if (daemon > 0)
    {
        ready.write.reset();
        error.write.reset();
        // The command waits with the signals main blocked for the server: Ctrl-C ends
        // the wait (the daemon, in a session of its own, goes on).
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        return waitForDaemon(daemon, ready.read.get(), error.read.get());
    }
    ready.read.reset();
    error.read.reset();
    ::setsid();
    // The framework's mask for a daemon; --umask replaces it.
    ::umask(027);
    toNullDevice(0, O_RDWR);
    toNullDevice(1, O_RDWR);
    ::dup2(error.write.get(), 2);
    _ready.reset(ready.write.release());
    return std::nullopt;
}

void DaemonStart::ready()
{
    if (!_ready.isOpen())
        return;
    const char byte = kReady;
    writeAll(_ready.get(), &byte, 1);
    _ready.reset();
    std::cerr.flush();
    std::clog.flush();
    toNullDevice(2, O_RDWR);
}
