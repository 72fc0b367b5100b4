#include "ServerProcess.h"

#include "App/TempFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <json/json.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

extern char** environ;

namespace
{

int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A server built with a sanitizer writes its reports to standard error and may still
// exit with the code a test expects (a report after the exit code was taken, a child
// ended by SIGKILL before the leak check): the report itself fails the test.
bool hasSanitizerReport(const std::string& text)
{
    static const char* const kMarkers[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer", ": runtime error: ",
    };
    for (const char* marker : kMarkers)
        if (text.find(marker) != std::string::npos)
            return true;
    return false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

} // namespace

bool waitUntil(const std::function<bool()>& condition, Milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Milliseconds(20));
    }
}

void adoptOrphans()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int waitForPid(pid_t pid, Milliseconds timeout)
{
    int result = -1;
    bool ended = waitUntil(
        [&] {
            int status = 0;
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid)
            {
                result = decodeStatus(status);
                return true;
            }
            return got < 0 && errno == ECHILD;
        },
        timeout);
    return ended ? result : -1;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::string& path)
{
    return splitLines(readFile(path));
}

void writeFile(const std::string& path, const std::string& text)
{
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

ServerProcess::ServerProcess() : _home(TempFolder::createUnique()), _reports(TempFolder::createUnique())
{
    choosePorts();
}

void ServerProcess::checkReportFiles()
{
    std::vector<std::string> files;
    try
    {
        if (Poco::File(_reports).exists())
            Poco::File(_reports).list(files);
    }
    catch (...)
    {
    }
    for (const std::string& name : files)
    {
        const std::string path = _reports + "/" + name;
        const std::string text = readFile(path);
        if (hasSanitizerReport(text))
            ADD_FAILURE() << "the server reported a sanitizer finding in " << name << ":\n" << text;
        ::unlink(path.c_str());
    }
}

void ServerProcess::choosePorts()
{
    _tcpPort = freePort();
    do
        _udpPort = freePort();
    while (_udpPort == _tcpPort);
    do
        _httpPort = freeTcpPort();
    while (_httpPort == _tcpPort || _httpPort == _udpPort);
    do
        _discoveryPort = freeUdpPort();
    while (_discoveryPort == _tcpPort || _discoveryPort == _udpPort || _discoveryPort == _httpPort);
}

void ServerProcess::discardChild()
{
    if (_pid > 0 && !_reaped)
    {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    closeInput();
    if (_outReader.joinable())
        _outReader.join();
    if (_errReader.joinable())
        _errReader.join();
    if (hasSanitizerReport(error()))
        ADD_FAILURE() << "the server reported a sanitizer finding on standard error:\n" << error();
    checkReportFiles();
    for (Stream* stream : {&_stdout, &_stderr})
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->text.clear();
        stream->closed = false;
    }
    _pid = -1;
    _reaped = false;
    _exitCode = -1;
    try
    {
        Poco::File(logFile()).remove();
    }
    catch (...)
    {
    }
}

std::vector<std::string> ServerProcess::portsLost() const
{
    std::vector<std::string> lost;
    const std::vector<std::string> lines = outputLines();
    const int ports[] = {_tcpPort, _udpPort, _httpPort, _discoveryPort};
    const char* const names[] = {"tcp", "udp", "http", "discovery"};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const std::string line = std::string(names[i]) + " interface could not start: port " + std::to_string(ports[i])
            + " is in use";
        if (std::find(_ownPorts.begin(), _ownPorts.end(), names[i]) != _ownPorts.end()
            && std::find(lines.begin(), lines.end(), line) != lines.end())
            lost.push_back(names[i]);
    }
    return lost;
}

bool ServerProcess::startReady(const std::vector<std::string>& args, Milliseconds timeout)
{
    for (int attempt = 1;; ++attempt)
    {
        start(args);
        if (!waitForOutput(kReadyLine, timeout))
            return false;
        if (attempt == 3 || portsLost().empty())
            return true;
        discardChild();
        choosePorts();
    }
}

ServerProcess::~ServerProcess()
{
    discardChild();
    for (const std::string& folder : {_home, _reports})
    {
        try
        {
            if (Poco::File(folder).exists())
                Poco::File(folder).remove(true);
        }
        catch (...)
        {
        }
    }
}

void ServerProcess::setConfigOverrides(const std::string& extraJson)
{
    _overrides = extraJson;
}

void ServerProcess::disableTestConfig()
{
    _writeConfig = false;
}

void ServerProcess::setEnv(const std::string& name, const std::string& value)
{
    _env[name] = value;
}

void ServerProcess::setWorkingDirectory(const std::string& path)
{
    _workingDirectory = path;
}

std::string ServerProcess::configFolder() const
{
    return _home + "/.zrserver";
}

std::string ServerProcess::configFile() const
{
    return configFolder() + "/zrserver.config";
}

std::string ServerProcess::logFile() const
{
    return configFolder() + "/zrserver.log";
}

std::string ServerProcess::workingDirectory() const
{
    return _workingDirectory.empty() ? _home : _workingDirectory;
}

void ServerProcess::writeConfig()
{
    Json::Value config(Json::objectValue);
    const std::pair<const char*, const char*> ports[] = {
        {"tcp", "tcp"}, {"udp", "udp"}, {"http", "http"}, {"discovery", "ad"}};
    config["interfaces"]["tcp"]["port"] = _tcpPort;
    config["interfaces"]["udp"]["port"] = _udpPort;
    config["interfaces"]["http"]["port"] = _httpPort;
    config["interfaces"]["http"]["address"] = "127.0.0.1";
    config["interfaces"]["ad"]["port"] = _discoveryPort;
    config["interfaces"]["bt"]["enable"] = false;
    config["updates"]["auto-check"] = false;
    if (!_overrides.empty())
    {
        Json::Value extra;
        Json::Reader reader;
        if (!reader.parse(_overrides, extra) || !extra.isObject())
            throw std::runtime_error("configuration overrides are not a JSON object");
        std::function<void(Json::Value&, const Json::Value&)> merge = [&](Json::Value& to, const Json::Value& from) {
            for (const std::string& name : from.getMemberNames())
            {
                if (to[name].isObject() && from[name].isObject())
                    merge(to[name], from[name]);
                else
                    to[name] = from[name];
            }
        };
        merge(config, extra);
    }
    const std::map<std::string, int> chosen = {
        {"tcp", _tcpPort}, {"udp", _udpPort}, {"http", _httpPort}, {"ad", _discoveryPort}};
    _ownPorts.clear();
    for (const auto& port : ports)
        if (config["interfaces"][port.second]["port"] == chosen.at(port.second))
            _ownPorts.push_back(port.first);
    Poco::File(configFolder()).createDirectories();
    std::ofstream out(configFile(), std::ios::trunc);
    out << Json::StyledWriter().write(config);
}

void ServerProcess::start(const std::vector<std::string>& args)
{
    std::vector<std::string> argStrings{ZR_SERVER_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    launch(std::move(argStrings));
}

void ServerProcess::startShell(const std::string& line)
{
    launch({"/bin/bash", "-c", line});
}

void ServerProcess::launch(std::vector<std::string> argStrings)
{
    if (_pid > 0)
        throw std::runtime_error("server process already started");
    if (_writeConfig)
        writeConfig();

    // Everything the child needs is built before fork: only async-signal-safe calls
    // may follow it in a threaded process.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry)
    {
        std::string text(*entry);
        std::string::size_type equals = text.find('=');
        if (equals != std::string::npos)
            env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["HOME"] = _home;
    // A daemon sends its standard error to the null device once it serves: the reports of
    // every process of this server go to files instead, which discardChild reads.
    if (kSanitized)
    {
        Poco::File(_reports).createDirectories();
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        {
            std::string& options = env[name];
            options += (options.empty() ? "" : ":") + std::string("log_path=") + _reports + "/report";
        }
    }
    for (const auto& entry : _env)
        env[entry.first] = entry.second;
    std::vector<std::string> envStrings;
    for (const auto& entry : env)
        envStrings.push_back(entry.first + "=" + entry.second);
    std::vector<char*> argv;
    for (std::string& text : argStrings)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : envStrings)
        envp.push_back(&text[0]);
    envp.push_back(nullptr);
    std::string folder = workingDirectory();

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        if (_descriptorLimit != 0)
        {
            const rlimit limit{static_cast<rlim_t>(_descriptorLimit), static_cast<rlim_t>(_descriptorLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    _pid = pid;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    _stdin = in[1];
    _outReader = std::thread(&ServerProcess::readAll, out[0], std::ref(_stdout));
    _errReader = std::thread(&ServerProcess::readAll, err[0], std::ref(_stderr));
}

void ServerProcess::readAll(int fd, Stream& stream)
{
    char buffer[4096];
    for (;;)
    {
        ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::lock_guard<std::mutex> lock(stream.mutex);
        stream.text.append(buffer, static_cast<std::size_t>(got));
        stream.changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(stream.mutex);
    stream.closed = true;
    stream.changed.notify_all();
}

bool ServerProcess::waitForText(Stream& stream, const std::string& text, Milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(stream.mutex);
    return stream.changed.wait_for(lock, timeout, [&] {
        return stream.text.find(text) != std::string::npos || stream.closed;
    }) && stream.text.find(text) != std::string::npos;
}

bool ServerProcess::write(const std::string& text)
{
    if (_stdin < 0)
        return false;
    // A child that has gone must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        ssize_t written = ::write(_stdin, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ServerProcess::writeLine(const std::string& line)
{
    return write(line + "\n");
}

void ServerProcess::closeInput()
{
    if (_stdin >= 0)
    {
        ::close(_stdin);
        _stdin = -1;
    }
}

bool ServerProcess::waitForOutput(const std::string& text, Milliseconds timeout)
{
    return waitForText(_stdout, text, timeout);
}

bool ServerProcess::waitForError(const std::string& text, Milliseconds timeout)
{
    return waitForText(_stderr, text, timeout);
}

std::string ServerProcess::output() const
{
    std::lock_guard<std::mutex> lock(_stdout.mutex);
    return _stdout.text;
}

std::string ServerProcess::error() const
{
    std::lock_guard<std::mutex> lock(_stderr.mutex);
    return _stderr.text;
}

std::vector<std::string> ServerProcess::outputLines() const
{
    return splitLines(output());
}

int ServerProcess::waitForExit(Milliseconds timeout)
{
    if (_pid <= 0)
        return -1;
    if (!_reaped)
    {
        int code = waitForPid(_pid, timeout);
        if (code == -1 && running())
            return -1;
        _exitCode = code;
        _reaped = true;
    }
    // Collect what the child wrote before it ended.
    if (_outReader.joinable())
        _outReader.join();
    if (_errReader.joinable())
        _errReader.join();
    return _exitCode;
}

bool ServerProcess::running()
{
    if (_pid <= 0 || _reaped)
        return false;
    int status = 0;
    pid_t got = ::waitpid(_pid, &status, WNOHANG);
    if (got == _pid)
    {
        _exitCode = decodeStatus(status);
        _reaped = true;
        return false;
    }
    return got == 0;
}

bool ServerProcess::signal(int signalNumber)
{
    return running() && ::kill(_pid, signalNumber) == 0;
}

bool ServerProcess::waitForLog(const std::string& text, Milliseconds timeout) const
{
    return waitUntil([&] { return readFile(logFile()).find(text) != std::string::npos; }, timeout);
}
