#include "Libs/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <Poco/Exception.h>
#include <Poco/NumberFormatter.h>

#include "Libs/ChildReaper.h"
#include "Libs/ScriptGuard.h"
#include "Util/FileDescriptor.h"

extern char** environ;

namespace {

// The status of a program that could not be executed, as a forked child that failed
// to exec reports it.
constexpr int kNotExecuted = 72;

struct PipeEnds
{
    FileDescriptor read;
    FileDescriptor write;
};

// Both ends close on exec and lie above the standard streams, so the child's dup2
// onto 0, 1 and 2 never overwrites another pipe end.
void makePipe(PipeEnds& ends)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Poco::SystemException("Cannot create pipe");
    for (int& fd : fds) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    ends.read.reset(fds[0]);
    ends.write.reset(fds[1]);
    if (!ends.read.isOpen() || !ends.write.isOpen()) throw Poco::SystemException("Cannot create pipe");
}

// Errors of posix_spawnp that mean no process could be made, as opposed to a program
// that could not be executed.
bool isCreationFailure(int error)
{
    return error == EAGAIN || error == ENOMEM || error == ENOSYS;
}

// Starts the program with its standard streams on `streams` (or on /dev/null when
// null), in `directory`, with SIGPIPE back at its default action and no signal
// blocked. Returns 0 or the error number of the spawn.
int spawnChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& directory, const int* streams, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams) {
        for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, streams[i], i);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

int awaitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Poco::SystemException("Cannot wait for process", Poco::NumberFormatter::format(pid));
    }
    if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return status;
}

void setNonBlocking(const FileDescriptor& descriptor)
{
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    if (flags >= 0) ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK);
}

// "64 MiB (67108864 bytes)", or "1000 bytes" for a bound that is no whole number of MiB.
std::string boundText(std::size_t bound)
{
    const std::string bytes = Poco::NumberFormatter::format(static_cast<Poco::UInt64>(bound)) + " bytes";
    if (bound == 0 || bound % (std::size_t(1) << 20) != 0) return bytes;
    return Poco::NumberFormatter::format(static_cast<Poco::UInt64>(bound >> 20)) + " MiB (" + bytes + ")";
}

// Serves the three streams at once until the input is written (or refused) and both
// outputs have ended: a program that writes much before it reads, or that fills its
// error output, never waits on the server. Throws Poco::RangeException as soon as an
// output passes `maxOutput` bytes.
void pumpStreams(FileDescriptor& input, FileDescriptor& output, FileDescriptor& error, const std::string& text,
                 std::size_t maxOutput, const std::string& program, ProcessResult& result)
{
    constexpr std::size_t kChunk = 65536;
    std::size_t written = 0;
    if (text.empty()) input.reset();
    for (FileDescriptor* descriptor : {&input, &output, &error}) if (descriptor->isOpen()) setNonBlocking(*descriptor);

    char buffer[kChunk];
    // What a script's program writes is held natively until the script has it: charged
    // to the memory of the script that runs it, if any.
    MemoryCharge outputCharge(ScriptGuard::currentMemory());
    MemoryCharge errorCharge(ScriptGuard::currentMemory());
    while (input.isOpen() || output.isOpen() || error.isOpen()) {
        pollfd fds[3];
        FileDescriptor* owners[3];
        nfds_t count = 0;
        if (input.isOpen()) {
            fds[count] = pollfd{input.get(), POLLOUT, 0};
            owners[count++] = &input;
        }
        for (FileDescriptor* descriptor : {&output, &error}) {
            if (!descriptor->isOpen()) continue;
            fds[count] = pollfd{descriptor->get(), POLLIN, 0};
            owners[count++] = descriptor;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw Poco::SystemException("Cannot poll process pipes");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            FileDescriptor& descriptor = *owners[i];
            if (&descriptor == &input) {
                const std::size_t piece = std::min(kChunk, text.size() - written);
                const ssize_t n = ::write(descriptor.get(), text.data() + written, piece);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A reader that went away (EPIPE) ends the input like any other failure.
                if (written == text.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) descriptor.reset();
                continue;
            }
            const ssize_t n = ::read(descriptor.get(), buffer, sizeof(buffer));
            if (n > 0) {
                const bool isOutput = &descriptor == &output;
                std::string& collected = isOutput ? result.output : result.error;
                if (static_cast<std::size_t>(n) > maxOutput - collected.size())
                    throw Poco::RangeException("the " + std::string(isOutput ? "output" : "error output") + " of " +
                                               program + " passed " + boundText(maxOutput) + "; the program was ended");
                appendCharged(collected, isOutput ? outputCharge : errorCharge, buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                descriptor.reset();
        }
    }
}

} // namespace

void splitCommandLine(const std::string& text, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::string& input, std::size_t maxOutput)
{
    ignoreBrokenPipes();
    ProcessResult result;
    if (program.empty()) {
        result.status = kNotExecuted;
        return result;
    }
    PipeEnds in, out, err;
    makePipe(in);
    makePipe(out);
    makePipe(err);
    const int streams[3] = {in.read.get(), out.write.get(), err.write.get()};
    pid_t pid = 0;
    int error = 0;
    // A file written just before (the script module's) may still be open for writing
    // in a child that another thread is starting: its exec closes it in a moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
        error = spawnChild(program, arguments, directory, streams, pid);
        if (error != ETXTBSY) break;
        ::usleep(10000);
    }
    // The child's ends are closed here, so its exit is the end of its output.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (error != 0) {
        if (isCreationFailure(error)) throw Poco::SystemException("Cannot fork process for", program, error);
        result.status = kNotExecuted;
        return result;
    }
    try {
        pumpStreams(in.write, out.read, err.read, input, maxOutput, program, result);
    } catch (...) {
        // A program still writing would not end by itself.
        ::kill(pid, SIGKILL);
        in.write.reset();
        out.read.reset();
        err.read.reset();
        awaitChild(pid);
        throw;
    }
    result.status = awaitChild(pid);
    return result;
}

void startProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    ignoreBrokenPipes();
    if (program.empty()) return;
    pid_t pid = 0;
    const int error = spawnChild(program, arguments, std::string(), nullptr, pid);
    if (error == 0)
        ChildReaper::instance().adopt(pid);
    else if (isCreationFailure(error))
        throw Poco::SystemException("Cannot fork process for", program, error);
}

void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}
