#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fakes/FreePort.h"

// Helpers for end-to-end tests of the built server (ZR_SERVER_BINARY).
//
// A ServerProcess starts the binary as a child process with a temporary HOME folder
// (removed afterwards), pipes for its standard input, output and error, and, unless
// told otherwise, a configuration file that keeps it on loopback and off fixed ports:
// the TCP, UDP, HTTP and discovery ports are chosen free at run time, Bluetooth and
// the update check are off. Output is collected by reader threads, so a test never
// blocks the child, and is searched with deadlines (never fixed sleeps).
//
// Typical use:
//     ServerProcess server;                       // nothing runs yet
//     ASSERT_TRUE(server.startReady({"--remotes=" + dir}));  // arguments after the program name
//     server.writeLine("exit");
//     EXPECT_EQ(0, server.waitForExit());
//
// One object is used by one test thread. The destructor kills a child still running
// (SIGKILL) and reaps it, and fails the test when the child's standard error, or a report
// file of any process of the server (a daemon's included), holds a sanitizer report (ASan,
// LSan, UBSan, TSan builds).

using Milliseconds = std::chrono::milliseconds;

// Polls condition every 20 ms until it holds or the timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, Milliseconds timeout = Milliseconds(10000));

// Makes this test process the reaper of orphaned descendants (prctl subreaper), so a
// daemon that the server forks off can be waited for with waitForPid. Call before
// starting a server that daemonises.
void adoptOrphans();

// Waits for a descendant (a child, or an orphan adopted by adoptOrphans) to end. The
// exit code, 128 + signal number when it was killed by a signal, or -1 on time-out.
int waitForPid(pid_t pid, Milliseconds timeout = Milliseconds(10000));

// The text of a whole file, or empty when it cannot be read.
std::string readFile(const std::string& path);
// The lines of a whole file, or none when it cannot be read.
std::vector<std::string> fileLines(const std::string& path);

// Writes `text` as the whole file, making the folders on its path.
void writeFile(const std::string& path, const std::string& text);

class ServerProcess
{
public:
    // The console's line once the server serves.
    static constexpr const char* kReadyLine = "ready (waiting for connection or debug command)";

    // Makes the temporary HOME and chooses the free ports; starts nothing.
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The configuration file written by start unless overridden: ports, Bluetooth off,
    // automatic update checks off. Members of extra (a JSON object text) are merged
    // over it. Call before start.
    void setConfigOverrides(const std::string& extraJson);
    // start writes no configuration file at all (the server then uses its defaults,
    // including the fixed ports: only for runs that never start the server).
    void disableTestConfig();
    // An environment variable for the child, over the test's own environment and over
    // the temporary HOME (setting HOME here replaces it).
    void setEnv(const std::string& name, const std::string& value);
    // The child's working folder; the temporary HOME when not set.
    void setWorkingDirectory(const std::string& path);
    // The child's limit of open descriptors, soft and hard (a service started with a
    // low one); the test's own limit when not set.
    void setDescriptorLimit(std::size_t limit) { _descriptorLimit = limit; }

    // Starts the binary with the arguments. Throws std::runtime_error when it cannot.
    void start(const std::vector<std::string>& args = {});
    // Runs a command line with bash in place of the binary (the caller puts the binary's
    // place in it), with everything start gives the binary: the folder, the environment,
    // the configuration, the pipes and the sanitizer report files of every process the
    // line starts. For a command printed for users, such as the README's daemon start.
    void startShell(const std::string& line);
    // Starts the binary and waits for the console's ready line; true once it is out.
    // A port chosen here may be taken by another process before the server binds it:
    // when an interface on a port of this object's choice could not start, the server
    // is ended and started again on new ports (at most three starts; the last one's
    // outcome stands). A port set through setConfigOverrides is never changed, so a
    // test that makes an interface fail on purpose sets that interface's port.
    bool startReady(const std::vector<std::string>& args = {}, Milliseconds timeout = Milliseconds(20000));

    // Standard input of the child. writeLine appends "\n". False once the pipe is
    // closed or broken.
    bool write(const std::string& text);
    bool writeLine(const std::string& line);
    void closeInput();

    // Waits until the collected standard output (error) contains text; true when it
    // does before the timeout.
    bool waitForOutput(const std::string& text, Milliseconds timeout = Milliseconds(10000));
    bool waitForError(const std::string& text, Milliseconds timeout = Milliseconds(10000));
    // Snapshots of everything collected so far, and the same split into lines.
    std::string output() const;
    std::string error() const;
    std::vector<std::string> outputLines() const;

    // Waits for the child to end and returns its exit code (128 + signal when killed by
    // a signal); -1 when it still runs at the timeout (it is left running).
    int waitForExit(Milliseconds timeout = Milliseconds(15000));
    bool running();
    // Sends a signal to the child; false when it has ended.
    bool signal(int signalNumber);

    // Waits until the server's log file contains text.
    bool waitForLog(const std::string& text, Milliseconds timeout = Milliseconds(10000)) const;

    pid_t pid() const { return _pid; }
    const std::string& home() const { return _home; }
    std::string configFolder() const;  // HOME/.zrserver
    std::string configFile() const;    // HOME/.zrserver/zrserver.config
    std::string logFile() const;       // HOME/.zrserver/zrserver.log
    std::string workingDirectory() const;

    int tcpPort() const { return _tcpPort; }
    int udpPort() const { return _udpPort; }
    int httpPort() const { return _httpPort; }
    int discoveryPort() const { return _discoveryPort; }

private:
    struct Stream
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        bool closed = false;
    };

    void choosePorts();
    // Starts the program of argv[0] as the child.
    void launch(std::vector<std::string> argv);
    void writeConfig();
    // Ends a started child and forgets it and its output, so start may run again.
    void discardChild();
    // Fails the test for each sanitizer report file of the server's processes, and
    // removes the files.
    void checkReportFiles();
    // The interfaces ("tcp", "udp", "http", "discovery") that could not start on a
    // port of this object's choice.
    std::vector<std::string> portsLost() const;
    static void readAll(int fd, Stream& stream);
    static bool waitForText(Stream& stream, const std::string& text, Milliseconds timeout);

    std::string _home;
    // Where the server's sanitizer reports go, a folder beside the home (sanitized builds).
    std::string _reports;
    std::string _workingDirectory;
    std::size_t _descriptorLimit = 0;
    std::string _overrides;
    bool _writeConfig = true;
    std::map<std::string, std::string> _env;
    int _tcpPort = 0;
    int _udpPort = 0;
    int _httpPort = 0;
    int _discoveryPort = 0;
    // The interfaces, named as in the start-up lines, whose port written by
    // writeConfig is this object's choice (the overrides left it alone).
    std::vector<std::string> _ownPorts;

    pid_t _pid = -1;
    int _exitCode = -1;
    bool _reaped = false;
    int _stdin = -1;
    Stream _stdout;
    Stream _stderr;
    std::thread _outReader;
    std::thread _errReader;
};
