#include "Libs/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Errors that mean no process could be made, as opposed to a program that could not
// be executed.
bool isCreationFailure(int error)
{
    return error == EAGAIN || error == ENOMEM || error == ENOSYS;
}

// The size of the kernel's sigaction record on every Linux target, with room to spare:
// all zero is the default action, no flags and nothing blocked.
constexpr std::size_t kKernelSigactionWords = 8;
// The kernel's signal set: 64 signals.
constexpr std::size_t kKernelSignalSetBytes = 8;
constexpr int kKernelSignals = 64;
// Where the kernel has no close_range, descriptors are closed one by one up to the
// soft limit, but no further than this (an unlimited limit would take for ever).
constexpr std::uint64_t kMaxSweptDescriptors = std::uint64_t(1) << 20;
// The exit status of a child whose program could not be executed.
constexpr int kExecFailed = 127;

// Everything the child needs, made ready before the fork: between vfork and exec the
// child shares the server's memory and may only make system calls (no allocation, no
// lock, no sanitizer's interceptor), so each step below is a raw system call.
struct ChildPlan
{
    std::vector<const char*> paths;  // the places to try the program, in order
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int streams[3] = {-1, -1, -1};   // kServerStream: the server's own
    const char* directory = nullptr; // null: the server's working folder
    bool restoreLimit = false;
    std::uint64_t limit[2] = {0, 0}; // soft and hard limit of descriptors
    int report = -1;                 // where a failed exec writes its errno
};

long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return ::syscall(number, a, b, c, d);
}

// Closes every descriptor from `first` up but `keep`; raw system calls only.
void closeDescriptorsFrom(int first, int keep)
{
    const bool ranges = (keep <= first || rawCall(SYS_close_range, first, keep - 1, 0) == 0) &&
                        rawCall(SYS_close_range, keep < first ? first : keep + 1, ~0U, 0) == 0;
    if (ranges) return;
    std::uint64_t current[2] = {0, 0};
    rawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(current));
    const std::uint64_t last = current[0] < kMaxSweptDescriptors ? current[0] : kMaxSweptDescriptors;
    for (std::uint64_t fd = static_cast<std::uint64_t>(first); fd < last; ++fd)
        if (static_cast<int>(fd) != keep) rawCall(SYS_close, static_cast<long>(fd));
}

// The child's side: streams in place, every other descriptor closed, the starting
// descriptor limit back, every signal at its default action and none blocked, then
// the program. Never returns.
[[noreturn]] void runChild(const ChildPlan& plan)
{
    for (int i = 0; i < 3; ++i) {
        const int from = plan.streams[i];
        if (from == kServerStream) continue;
        if (from == i)
            rawCall(SYS_fcntl, i, F_SETFD, 0);
        else
            rawCall(SYS_dup3, from, i, 0);
    }
    // The report stays open (close-on-exec), at 3 where it can be moved; everything
    // else from 3 up goes.
    int report = plan.report;
    if (report != 3 && rawCall(SYS_dup3, report, 3, O_CLOEXEC) == 3) report = 3;
    closeDescriptorsFrom(3, report);
    int error = 0;
    if (plan.directory && rawCall(SYS_chdir, reinterpret_cast<long>(plan.directory)) != 0) error = errno;
    if (error == 0) {
        if (plan.restoreLimit) rawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(plan.limit), 0);
        const unsigned long defaults[kKernelSigactionWords] = {};
        for (int signal = 1; signal <= kKernelSignals; ++signal)
            rawCall(SYS_rt_sigaction, signal, reinterpret_cast<long>(defaults), 0, kKernelSignalSetBytes);
        const unsigned long nothing = 0;
        rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&nothing), 0, kKernelSignalSetBytes);
        // As execvp searches: a place that denies access is remembered, a missing one
        // passed over, any other failure ends the search.
        bool denied = false;
        error = ENOENT;
        for (const char* path : plan.paths) {
            rawCall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(plan.argv),
                    reinterpret_cast<long>(plan.envp));
            error = errno;
            if (error == EACCES) denied = true;
            else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) break;
        }
        if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
    }
    rawCall(SYS_write, report, reinterpret_cast<long>(&error), sizeof error);
    rawCall(SYS_exit_group, kExecFailed);
    __builtin_unreachable();
}

// Where `program` may be: itself when it names a folder, else each folder of PATH
// (an empty entry is the working folder) in order.
void searchPlaces(const std::string& program, std::vector<std::string>& places)
{
    if (program.find('/') != std::string::npos) {
        places.push_back(program);
        return;
    }
    const char* variable = ::getenv("PATH");
    const std::string path = variable ? variable : "/bin:/usr/bin";
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const std::string folder = path.substr(begin, end - begin);
        places.push_back(folder.empty() ? program : folder + "/" + program);
        if (end == path.size()) break;
        begin = end + 1;
    }
}

// Starts the program as runChild describes, with its standard streams on `streams`.
// Returns 0 with the child's `pid`, or the error number of the fork or of the exec
// (the child that failed to exec is reaped here).
int spawnChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& directory, const std::array<int, 3>& streams, pid_t& pid)
{
    std::vector<std::string> places;
    searchPlaces(program, places);
    ChildPlan plan;
    for (const std::string& place : places) plan.paths.push_back(place.c_str());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = environ;
    for (int i = 0; i < 3; ++i) plan.streams[i] = streams[static_cast<std::size_t>(i)];
    if (!directory.empty()) plan.directory = directory.c_str();
    rlimit current{};
    const rlim_t starting = startingDescriptorLimit();
    if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur != starting) {
        plan.restoreLimit = true;
        plan.limit[0] = std::min<std::uint64_t>(starting, current.rlim_max);
        plan.limit[1] = current.rlim_max;
    }
    PipeEnds report;
    makePipe(report);
    plan.report = report.write.get();

    // Blocked while the child shares this thread's memory: a handler run there would
    // run on the server's stack. The child unblocks once the handlers are gone.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid = ::vfork();
    if (pid == 0) runChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return forkError;

    report.write.reset();
    int execError = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof execError)) return 0;
    waitForProcess(pid);
    pid = 0;
    return execError != 0 ? execError : ENOEXEC;
}

int decodeStatus(int status)
{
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
    const std::array<int, 3> streams = {in.read.get(), out.write.get(), err.write.get()};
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
        waitForProcess(pid);
        throw;
    }
    result.status = decodeStatus(waitForProcess(pid));
    return result;
}

pid_t spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::array<int, 3>& streams, int& error)
{
    ignoreBrokenPipes();
    pid_t pid = 0;
    error = spawnChild(program, arguments, std::string(), streams, pid);
    if (error == 0) return pid;
    if (isCreationFailure(error)) throw Poco::SystemException("Cannot fork process for", program, error);
    return -1;
}

int waitForProcess(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Poco::SystemException("Cannot wait for process", Poco::NumberFormatter::format(pid));
    }
    return status;
}

void startProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    ignoreBrokenPipes();
    if (program.empty()) return;
    FileDescriptor nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nothing.isOpen()) throw Poco::SystemException("Cannot open /dev/null");
    pid_t pid = 0;
    const int error = spawnChild(program, arguments, std::string(), {nothing.get(), nothing.get(), nothing.get()}, pid);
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
