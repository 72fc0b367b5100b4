#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Poco/Util/ServerApplication.h>

#include "App/Engine.h"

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

    // The process's run from main: the framework's run, which with "--daemon" forks
    // before anything of this class runs. So a daemon's configuration file is read
    // first, through the start's own reader and path: one that cannot be read or does
    // not parse ends the command with the reader's message on standard error and in the
    // log file, and exit code 78, without a fork.
    int launch(int argc, char** argv);

    // Prints the three banner lines to standard output.
    static void printBanner();

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    // 0 at once after version or help; otherwise the start-up body: the status of the
    // termination request after a normal run (0 but for a script's os.exit), 70 when
    // an exception escaped it (logged at fatal priority).
    int main(const std::vector<std::string>& args) override;

private:
    int runServer();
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
    // Made by initialize (after a daemon's fork); goes before the engine's request.
    std::unique_ptr<TerminationSignals> _signals;
    bool _infoRequested = false;
    bool _testMode = false;
    bool _debugMode = false;
    bool _dumpMode = false;
    // Both absolute, resolved against the starting folder.
    std::string _configOption;   // accepted and kept; the configuration file is fixed
    std::string _remotesOption;  // the default remotes folder
};

// One start-up status line for an interface ("tcp interface started", ...); nothing
// for a stopped one.
void printInterfaceStatus(const std::string& name, const Interface& iface);
