#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Poco/Util/ServerApplication.h>

#include "App/DaemonStart.h"
#include "App/Engine.h"
#include "App/InstanceLock.h"
#include "App/PidFile.h"

class ConsoleInput;
class Interface;
class TerminationSignals;

// The process: command line, banner, initialisation order, the start-up body that
// loads the remotes and starts the server, the optional binary cache dump, the
// interactive console or the wait for a termination request, and the shut-down.
// Everything here runs on the main thread except the console ("InterpreterThread")
// and the thread that takes the termination signals.
class MainApplication : public Poco::Util::ServerApplication
{
public:
    MainApplication();
    ~MainApplication() override;

    Engine& engine();

    // The process's run from main: the framework's run (options, initialize, main,
    // uninitialize), but a daemon is forked here (DaemonStart) rather than by the
    // framework, so that the command ends only once the daemon serves, with 0, or
    // with the message and status of the start that failed.
    int launch(int argc, char** argv);

    // Prints the three banner lines to standard output.
    static void printBanner();

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    // 0 at once after version or help; the refusal's status when initialize refused
    // the start (another server holds the configuration folder: 75; the pid file
    // cannot be written: 78); otherwise the start-up body: the status of the
    // termination request after a normal run (0 but for a script's os.exit), 69 when
    // no enabled interface could start, 70 when an exception escaped it (logged at
    // fatal priority).
    int main(const std::vector<std::string>& args) override;

private:
    int runServer();
    // Takes the configuration folder's lock, then writes the pid file; false (with
    // _refusal set, the message printed and logged) when the start must not go on.
    bool claimConfigFolder(const EnginePaths& paths);
    // After the interfaces' start: false (the reason printed and logged) when every
    // enabled interface failed, so nothing can reach the server.
    bool anyInterfaceServes();
    // Prints a warning the user must see at start ("warning: " and the text) on the
    // console, or, for a daemon, on standard error, which the command that started it
    // shows. The caller logs it.
    void warnOnTerminal(const std::string& text);
    // On the terminal, each naming the setting: "Security is off: ..." while the security
    // mode is "none"; what will refuse every phone (EngineConfig2::phonesRefused, logged
    // here too); the warnings of the configuration's load (a name that is no setting, a
    // password that could not be read, ...) and each member of "interfaces" that names no
    // interface, which the log has from the load and the Manager's start.
    void warnAboutSettings();
    // "No input back end: ..." and why, on the terminal and in the log, when the server
    // started with neither X11 nor uinput: every action that injects input would fail.
    void warnIfNoInput();
    void setupLogging();
    void displayHelp();
    EnginePaths computePaths();
    void writeDump();
    void printManagerAddress();
    // Runs the console on its own thread until it ends; once a stop is requested, for
    // a few seconds more at most. False when it was left to a command that never
    // returned (its thread, interpreter and input are then kept for the process's life).
    bool runConsole(const std::shared_ptr<ConsoleInput>& input);

    Engine _engine;
    DaemonStart _daemon;
    InstanceLock _lock;
    PidFile _pidFile;
    // Made by initialize (after a daemon's fork); goes before the engine's request.
    std::unique_ptr<TerminationSignals> _signals;
    bool _infoRequested = false;
    bool _testMode = false;
    bool _debugMode = false;
    bool _dumpMode = false;
    // Both absolute, resolved against the starting folder.
    std::string _configOption;   // accepted and kept; the configuration file is fixed
    std::string _remotesOption;  // the default remotes folder
    std::string _pidFileOption;  // the pid file; written once the lock is held
    int _refusal = 0;            // the exit status of a start that initialize refused
    bool _engineInitialized = false;  // Engine::initialize was called
};

// One start-up status line for an interface ("tcp interface started", "tcp interface
// could not start: port 9512 is in use", ...); empty for a stopped one.
std::string interfaceStatusLine(const std::string& name, const Interface& iface);
// Prints interfaceStatusLine; nothing for a stopped one.
void printInterfaceStatus(const std::string& name, const Interface& iface);
