#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Path.h>

#include "App/EngineConfig2.h"
#include "App/TerminationRequest.h"
#include "App/UpdateChecker.h"

class Server;
class BufferChannel;
class LogFanOut;
class LogFileChannel;

// The paths of the installation and of the user's configuration folder, fixed at start.
struct EnginePaths
{
    Poco::Path app;                    // the executable's full path
    Poco::Path manager;                // the web manager's files
    Poco::Path log;                    // the log file
    Poco::Path config;                 // the configuration file
    std::vector<std::string> remotes;  // the remote folders given at start
    Poco::Path custom;                 // the folder of custom remotes
};

// The version text ("3.14.0.2574"), the version code (53) and the platform name.
std::string versionString();
int versionCode();
std::string platformName();
// The build number and the label of the initialisation log line.
int buildNumber();
std::string buildLabel();

// The one object that holds the server's state for the life of the process: paths,
// configuration, log channels and the Server. Built and initialised on the main thread;
// every other thread reaches it through Engine::instance after initialize and only reads
// its members (the configuration has its own lock).
class Engine
{
public:
    using ServerFactory = std::function<std::shared_ptr<Server>(Engine&)>;
    using MacAddressSource = std::function<std::string()>;

    // The one engine; set by the constructor, cleared by the destructor.
    static Engine* instance;

    // Fills the built-in configuration defaults and sets instance.
    Engine();
    // Destroys the Server first (it may still read the configuration), then the rest.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Writes what the log file has gathered; every later line is written at once. For
    // a process that ends without destroying the Engine. Main thread only.
    void finishLog();

    void setPaths(const EnginePaths& paths);
    EnginePaths getPaths() const;

    // Must be called before initialize.
    void setDebug(bool debug);
    bool isDebug() const;

    // How initialize builds the Server; without a factory no server is built.
    void setServerFactory(ServerFactory factory);

    // Gives the default of interfaces.ad.mac (the primary hardware address); without a
    // source the default stays empty.
    void setMacAddressSource(MacAddressSource source);

    // Writes the defaults that depend on the paths, sets the passphrase and the file
    // path, and loads the file.
    void loadConfig();
    // The root fan-out, the file channel and the in-memory buffer.
    void setupLogging();
    // loadConfig, setupLogging, the Server (through the factory), the path log lines.
    // When loadConfig throws, the exception is also written to the default log file
    // (logStartFailure with paths.log) before it leaves.
    void initialize();
    // Logs "uninitializing" (once the log channels are set up) and writes the log
    // file's gathered lines; later lines go to the file at once.
    void uninitialize();

    EngineConfig2& config();
    const EngineConfig2& config() const;

    // The update-check operations over this engine's configuration.
    UpdateChecker& updateChecker();

    // The request to end the run in order; any thread may make it (see TerminationRequest).
    TerminationRequest& terminationRequest() { return _terminationRequest; }

    // Each throws Poco::NullPointerException while its object does not exist yet.
    Server& getServer() const;
    // The root channel of every logger: outputs added to it get every line.
    LogFanOut& getSplitter();
    BufferChannel& getBufferChannel();
    bool hasServer() const;

    // Destroys the Server now (the destructor does it too). Main thread only, after the
    // server has been stopped.
    void destroyServer();

    // The file beside the configuration file that keeps the password passphrase; made
    // with a new random GUID (mode 0600) when missing. Never logged.
    static std::string loadOrCreatePassphrase(const Poco::Path& file);

    // Appends one fatal line of the source "App", formatted as every log line, to the
    // log file at path: for a start that ends before logging is set up (a configuration
    // file that does not parse leaves its own log settings unknown). Never throws; a
    // log that cannot be opened is left alone.
    static void logStartFailure(const std::string& path, const std::string& text);

private:
    EnginePaths _paths;
    bool _debug = false;
    ServerFactory _serverFactory;
    MacAddressSource _macAddressSource;
    std::shared_ptr<Server> _server;
    Poco::AutoPtr<LogFanOut> _splitter;
    Poco::AutoPtr<BufferChannel> _bufferChannel;
    Poco::AutoPtr<LogFileChannel> _logFile;  // null while logging is off
    UpdateChecker _updateChecker;
    EngineConfig2 _config;
    TerminationRequest _terminationRequest;
};
