#include "App/MainApplication.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include "App/ConsoleInput.h"
#include "App/DebuggerChannel.h"
#include "App/Interpreter.h"
#include "App/LogFanOut.h"
#include "App/TerminationRequest.h"
#include "App/TerminationSignals.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "Interface/DiscoveryInterface.h"
#include "Interface/HTTP/HTTPInterface.h"
#include "Interface/Interface.h"
#include "Model/BinaryObjectWriter.h"
#include "Model/Records.h"
#include "Packaging/PackageInstaller.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Server/Manager.h"
#include "Server/Server.h"
#include "Util/ErrorText.h"
#include "Util/ExceptionText.h"
#include "Util/FileDescriptor.h"
#include "Util/Graveyard.h"
#include "Util/StartingFolder.h"

using Poco::Util::Option;
using Poco::Util::OptionSet;

namespace
{

const char* const kConfigFolder = ".zrserver";
// How often the main thread looks whether a stop was requested while the console runs,
// and how long the console's command may then go on before the stop goes on without it.
const long kConsoleSliceMs = 200;
const long kConsoleStopLimitMs = 5000;
const char* const kUpdatePage = "https://www.zelvo.example/download";
const char* const kDumpFolder = "dump";
const char* const kRemotesDumpFile = "dump/ZrCache_Remotes_";
const char* const kLayoutDumpPrefix = "dump/ZrCache_Layout_";
// The interfaces as the start-up lines name them, in their order.
const std::pair<const char*, InterfaceSlot> kInterfaces[] = {{"tcp", InterfaceSlot::Tcp},
                                                             {"udp", InterfaceSlot::Udp},
                                                             {"bluetooth", InterfaceSlot::Bluetooth},
                                                             {"http", InterfaceSlot::Http},
                                                             {"discovery", InterfaceSlot::Discovery}};

void printLine(const std::string& line)
{
    std::cout << line << std::endl;
}

// An id becomes part of a file name: one that could name a place outside the dump
// folder (a "/" makes "../" reachable) is refused. Behind the fixed prefix, an id
// without "/" stays one name inside the folder, so dots alone ("a..b") are fine.
bool isSafeFileId(const std::string& id)
{
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos
        && id.find('\0') == std::string::npos;
}

template <typename Record>
void writeCacheFile(const std::string& path, const Record& record)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Poco::CreateFileException(path);
    {
        BinaryObjectWriter writer(out);
        writer.writeTag(1);
        record.write(writer);
        writer.writeTag(0);
    }
    out.flush();
    if (!out)
        throw Poco::WriteFileException(path);
}

// The user's configuration folder (~/.zrserver).
Poco::Path configFolderPath()
{
    Poco::Path folder(Poco::Path::home());
    folder.pushDirectory(kConfigFolder);
    return folder;
}

// A file of the configuration folder named after the program ("zrserver.config",
// "zrserver.log"). `program` is the executable's path or the command that started it:
// the framework's application path keeps the command's file name, so both give the same
// file, and the start and a daemon's check before its fork can never read two files.
Poco::Path configFolderFile(const std::string& program, const std::string& extension)
{
    Poco::Path file(configFolderPath(), Poco::Path(program).getBaseName());
    file.setExtension(extension);
    return file;
}

// The framework forks into the background when any argument is exactly this.
bool daemonRequested(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--daemon") == 0)
            return true;
    return false;
}

} // namespace

MainApplication::MainApplication()
{
    // Before a daemon changes to "/": relative paths of the command line and of the
    // configuration (loader.custom) are the starting folder's in both modes.
    StartingFolder::remember();
    _engine.setServerFactory([](Engine& engine) { return std::make_shared<Server>(engine); });
    _engine.setMacAddressSource(&primaryMacAddress);
    Manager::setHttpInterfaceFactory(
        [](Server& server, Manager& manager) { return std::make_unique<HTTPInterface>(server, manager); });
}

MainApplication::~MainApplication() = default;

Engine& MainApplication::engine()
{
    return _engine;
}

int MainApplication::launch(int argc, char** argv)
{
    // The framework's run(argc, argv) would fork on "--daemon" itself, its command
    // ending 0 at once whatever the start then meets: the fork is made here instead.
    const bool daemon = argc > 0 && daemonRequested(argc, argv);
    if (daemon)
    {
        if (std::optional<int> status = _daemon.fork())
            return *status;
    }
    try
    {
        init(argc, argv);
    }
    catch (const Poco::Exception& e)
    {
        logger().log(e);
        return EXIT_CONFIG;
    }
    if (daemon && ::chdir("/") != 0)
    {
        std::cerr << systemErrorText("cannot change to the root folder", errno) << std::endl;
        return EXIT_OSERR;
    }
    return ServerApplication::run();
}

void MainApplication::printBanner()
{
    printLine("Zelvo Remote Server (" + versionString() + ")");
    printLine(Poco::format("Copyright (C) 2011-%d Skavlo. All rights reserved.", Poco::DateTime().year()));
    printLine("");
}

void MainApplication::defineOptions(OptionSet& options)
{
    ServerApplication::defineOptions(options);
    options.addOption(Option("version", "v", "print version information").required(false).repeatable(false));
    options.addOption(Option("help", "h", "display help information").required(false).repeatable(false));
    options.addOption(Option("debug", "d", "run in debug mode").required(false).repeatable(false));
    options.addOption(Option("test", "t", "run in test mode").required(false).repeatable(false));
    options.addOption(Option("config", "c", "load specified configuration file")
                          .required(false)
                          .repeatable(false)
                          .argument("path", true));
    options.addOption(Option("remotes", "r", "set default remotes directory")
                          .required(false)
                          .repeatable(false)
                          .argument("path", true));
    // No short name: "d" belongs to debug, and a shared one would make both ambiguous.
    options.addOption(Option("dump", "", "dump binary remotes data").required(false).repeatable(false));
}

void MainApplication::handleOption(const std::string& name, const std::string& value)
{
    if (name == "version")
    {
        printBanner();
        _infoRequested = true;
        stopOptionsProcessing();
    }
    else if (name == "help")
    {
        displayHelp();
        _infoRequested = true;
        stopOptionsProcessing();
    }
    else if (name == "debug")
        _debugMode = true;
    else if (name == "test")
        _testMode = true;
    else if (name == "config")
        _configOption = StartingFolder::resolve(value);
    else if (name == "remotes")
        _remotesOption = StartingFolder::resolve(value);
    else if (name == "dump")
        _dumpMode = true;
    else if (name == "pidfile")
        // Not the framework's: it writes the file while reading the options, before a
        // second start could be refused, and that start would write over the running
        // server's file and remove it at its end.
        _pidFileOption = StartingFolder::resolve(value);
    else
        ServerApplication::handleOption(name, value);
}

void MainApplication::displayHelp()
{
    Poco::Util::HelpFormatter formatter(options());
    formatter.setCommand(commandName());
    formatter.setUsage("OPTIONS");
    formatter.setHeader("A sample application that demonstrates some of the features of the "
                        "Poco::Util::Application class.");
    formatter.format(std::cout);
    std::cout.flush();
}

EnginePaths MainApplication::computePaths()
{
    Poco::Path executable(config().getString("application.path"));
    Poco::Path folder = executable.parent();

    const Poco::Path configFolder = configFolderPath();
    Poco::File(configFolder).createDirectories();
    // The folder holds the passphrase and the encrypted passwords: owner only.
    ::chmod(configFolder.toString().c_str(), 0700);

    EnginePaths paths;
    paths.app = executable;
    paths.manager = Poco::Path(folder, "manager");
    if (!_remotesOption.empty())
        paths.remotes.push_back(_remotesOption);
    else
        paths.remotes.push_back(Poco::Path(folder, "remotes").toString());
    paths.custom = Poco::Path(folder, "custom");
    paths.log = configFolderFile(executable.toString(), "log");
    paths.config = configFolderFile(executable.toString(), "config");
    return paths;
}

void MainApplication::initialize(Poco::Util::Application& self)
{
    // After a daemon's fork, which keeps only the forking thread.
    // A signal that ends the process at once (while the remotes load, or a second
    // one while it stops) ends it without uninitialize: the pid file goes first.
    _signals = std::make_unique<TerminationSignals>(_engine.terminationRequest(), [this] { _pidFile.remove(); });
    ServerApplication::initialize(self);
    printBanner();
    const EnginePaths paths = computePaths();
    // Taken for the command lines of earlier versions, and read by nothing: the user is told
    // which file holds the settings, and so the ports, of this start.
    if (!_configOption.empty() && !_infoRequested)
        warnOnTerminal("the option --config is not read: the configuration is read from " + paths.config.toString());
    // Before anything else reads or changes the folder: a second server would share
    // its files and fight the first for the ports.
    if (!_infoRequested && !claimConfigFolder(paths))
        return;
    // Connections, files and scripts share one limit of descriptors: the soft default
    // (often 1024) is far below what the system grants. Raised before the server is made,
    // whose bounds on connections follow it.
    const std::size_t before = raiseDescriptorLimit();
    _engine.setPaths(paths);
    _engine.setDebug(_debugMode);
    _engineInitialized = true;
    _engine.initialize();
    if (_engine.config().flag(Setting::AdvancedDebug))
        printLine("warning: running in debug mode!");
    setupLogging();
    const std::size_t limit = descriptorLimit();
    Poco::Logger::get("App").information(
        limit == before ? Poco::format("descriptor limit %z", limit)
                        : Poco::format("descriptor limit raised from %z to %z", before, limit));
    if (!_infoRequested && ::geteuid() == 0)
    {
        const std::string text = "Running as root: every device that can reach this server runs the remotes' "
                                 "scripts as root. Start it as your own user.";
        Poco::Logger::get("App").warning(text);
        warnOnTerminal(text);
    }
}

bool MainApplication::claimConfigFolder(const EnginePaths& paths)
{
    Poco::Path lockFile(paths.config);
    lockFile.setExtension("lock");
    std::string refusal;
    try
    {
        if (!_lock.acquire(lockFile.toString()))
        {
            std::string folder = paths.config.parent().toString();
            if (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            refusal = _lock.holder() > 0 ? Poco::format("cannot start: another server (pid %d) is running with the "
                                                        "configuration folder %s",
                                                        static_cast<int>(_lock.holder()), folder)
                                         : "cannot start: another server is running with the configuration folder "
                                               + folder;
            _refusal = EXIT_TEMPFAIL;
        }
    }
    catch (const Poco::Exception& e)
    {
        // A folder this user cannot lock (read-only) served before: the start goes on
        // without the guard rather than fail.
        std::cerr << "warning: cannot lock the configuration folder (" << e.displayText()
                  << "): a second server started with it would not be refused" << std::endl;
    }
    if (refusal.empty() && !_pidFileOption.empty())
    {
        try
        {
            _pidFile.write(_pidFileOption);
        }
        catch (const Poco::Exception& e)
        {
            refusal = "cannot write the pid file: " + e.displayText();
            _refusal = EXIT_CONFIG;
        }
    }
    if (refusal.empty())
        return true;
    std::cerr << refusal << std::endl;
    // Logging is not set up: the default log file gets the line, as for a broken
    // configuration file. Not a refusal by the lock: the log is the running server's.
    if (_refusal != EXIT_TEMPFAIL)
        Engine::logStartFailure(paths.log.toString(), refusal);
    return false;
}

void MainApplication::warnOnTerminal(const std::string& text)
{
    (isInteractive() ? std::cout : std::cerr) << "warning: " << text << std::endl;
}

void MainApplication::warnAboutSettings()
{
    EngineConfig2& config = _engine.config();
    try
    {
        // The Manager's start has logged it.
        if (config.securityMode() == EngineConfig2::SecurityNone)
            warnOnTerminal(Manager::kSecurityOffWarning);
        // The interface that started second says "in use"; this says why.
        std::string clash = EngineConfig2::portClash(config.values());
        if (!clash.empty())
            clash += "; change one in the configuration file";
        for (const std::string& text : {config.phonesRefused(), clash})
        {
            if (text.empty())
                continue;
            Poco::Logger::get("App").warning(text);
            warnOnTerminal(text);
        }
    }
    catch (const std::exception&)
    {
        // The Manager's start has logged why the settings could not be read; a
        // warning must not end the start.
    }
    for (const std::string& warning : config.loadWarnings())
        warnOnTerminal(warning);
    for (const std::string& name : config.unknownInterfaces())
        warnOnTerminal(EngineConfig2::unknownInterfaceText(name));
}

void MainApplication::warnIfNoInput()
{
    const Poco::SharedPtr<InputBuilderFactoryImpl> input = _engine.getServer().inputFactory();
    if (input.isNull() || input->available())
        return;
    const std::string text = "No input back end: " + input->unavailableReason()
        + ". Remotes can neither move the pointer nor press a key: in an X11 desktop, start the server in its "
          "session (with DISPLAY set); on Wayland or outside a desktop, load the uinput module and give this user "
          "write access to /dev/uinput (the README's \"Wayland sessions\" says how), or log in to an X11 session.";
    Poco::Logger::get("App").warning(text);
    warnOnTerminal(text);
}

void MainApplication::setupLogging()
{
    if (!_engine.config().flag(Setting::LogEnable))
    {
        printLine("warning: logging has been disabled!");
        return;
    }
    LogFanOut& root = _engine.getSplitter();
    root.addChannel(Poco::AutoPtr<Poco::Channel>(new DebuggerChannel));
    // A fan-out rather than a splitter: the console, too, gets a long line cut.
    Poco::AutoPtr<LogFanOut> output = new LogFanOut;
    output->addChannel(Poco::AutoPtr<Poco::Channel>(&root, true));
    output->addChannel(Poco::AutoPtr<Poco::Channel>(new Poco::ConsoleChannel));
    Poco::Logger::get("Output").setChannel(output);
}

void MainApplication::uninitialize()
{
    if (_engineInitialized)
        _engine.uninitialize();
    _pidFile.remove();
    ServerApplication::uninitialize();
}

int MainApplication::main(const std::vector<std::string>&)
{
    if (_infoRequested)
        return EXIT_OK;
    if (_refusal != 0)
        return _refusal;
    try
    {
        return runServer();
    }
    catch (...)
    {
        Poco::Logger::root().fatal(currentExceptionText("unknown exception!"));
    }
    // The Engine's destruction expects a stopped server.
    try
    {
        if (_engine.hasServer())
            _engine.getServer().stop();
    }
    catch (...)
    {
    }
    return EXIT_SOFTWARE;
}

int MainApplication::runServer()
{
    Poco::Logger& logger = Poco::Logger::get("App");
    Server& server = _engine.getServer();
    EngineConfig2& config = _engine.config();
    TerminationRequest& termination = _engine.terminationRequest();
    const bool serving = !_testMode && !_dumpMode;

    // Standard input belongs to the console alone, from before the first script runs.
    // Shared: a console left to a command that never returns keeps it for good.
    std::shared_ptr<ConsoleInput> input;
    if (serving && isInteractive())
        input = std::make_shared<ConsoleInput>(ConsoleInput::takeStandardInput());

    logger.information("application starting");
    printLine("starting...");
    printLine("loading remotes...");
    // Installs that a crash cut short leave work folders: never loaded, removed here.
    const std::string custom = config.customFolder();
    if (!custom.empty() && PackageInstaller::removeUnfinished(custom) > 0)
        logger.information("removed unfinished package installs in " + custom);
    ConsoleLoaderOutput output;
    server.loader().loadAll(output);
    output.summary();

    if (_dumpMode)
        writeDump();

    if (serving)
    {
        // From here SIGINT (Ctrl-C) and SIGTERM request the orderly stop that the
        // console's exit takes; before, and once a stop has been requested, a signal
        // ends the process at once.
        if (_signals)
            _signals->arm();
        printLine("starting server...");
        server.start(0);
        Manager& manager = server.manager();
        for (const auto& entry : kInterfaces)
        {
            if (Interface* iface = manager.getInterface(entry.second))
                printInterfaceStatus(entry.first, *iface);
        }
        if (!anyInterfaceServes())
        {
            printLine("stopping server...");
            server.stop();
            printLine("exiting...");
            logger.information("application stopping");
            return EXIT_UNAVAILABLE;
        }
        // The lines above went to the null device of a daemon: its command must show
        // the interfaces a phone cannot reach it through.
        if (!isInteractive())
            for (const auto& entry : kInterfaces)
                if (const Interface* iface = manager.getInterface(entry.second))
                    if (iface->getState() == InterfaceState::UnableToStart)
                        std::cerr << "warning: " << interfaceStatusLine(entry.first, *iface) << std::endl;
        warnAboutSettings();
        warnIfNoInput();

        if (isInteractive())
        {
            logger.information("interactive mode");
            printManagerAddress();
            if (_engine.updateChecker().check(false))
            {
                printLine("");
                printLine("*** Newer Version Available ***");
                printLine(kUpdatePage);
                printLine("");
            }
            printLine("ready (waiting for connection or debug command)");
            printLine("enter 'help' to see a list of available commands");
            printLine("enter 'exit' to terminate server");
            // The console ends on quit, exit or the end of its input, or, between two
            // commands, once a signal or a script has requested the stop.
            if (!runConsole(input))
                input.reset();
            if (!termination.request(0))
                logger.information("termination request received");
        }
        else
        {
            // The command that started the daemon ends here, with 0.
            _daemon.ready();
            logger.information("non-interactive mode");
            if (_engine.updateChecker().check(false))
                logger.information("update available");
            logger.information("waiting for termination request...");
            termination.wait();
            logger.information("termination request received");
        }

        printLine("stopping server...");
        server.stop();

        if (input && config.flag(Setting::AdvancedDebug))
        {
            std::cout << "Press any key to continue . . ." << std::flush;
            char key = 0;
            input->readChar(key);
        }
    }

    printLine("exiting...");
    logger.information("application stopping");
    // A script's os.exit during a test or dump run still gives its status.
    return termination.status();
}

bool MainApplication::runConsole(const std::shared_ptr<ConsoleInput>& input)
{
    TerminationRequest& termination = _engine.terminationRequest();
    auto interpreter = std::make_shared<Interpreter>(_engine, *input);
    std::unique_ptr<Poco::Thread> thread(new Poco::Thread("InterpreterThread"));
    thread->start(*interpreter);
    while (!thread->tryJoin(kConsoleSliceMs))
    {
        if (!termination.requested())
            continue;
        // A command that runs finishes first, for a while: one that never returns (a
        // file open that blocks, a command that runs for ever) must not keep a stop
        // that a signal asked for from ending the process.
        if (thread->tryJoin(kConsoleStopLimitMs))
            return true;
        Poco::Logger::get("App").warning(Poco::format(
            "the console's command has not ended %d ms after the stop was requested: the server stops without it",
            static_cast<int>(kConsoleStopLimitMs)));
        Graveyard::keep(interpreter);
        Graveyard::keep(input);
        // Counted as given up on: the process ends through _Exit once stopped, so the
        // command, should it return, never reaches an engine that is gone.
        Graveyard::abandon(0, thread.release());
        return false;
    }
    return true;
}

bool MainApplication::anyInterfaceServes()
{
    std::string failures;
    for (const auto& entry : kInterfaces)
    {
        const Interface* iface = _engine.getServer().manager().getInterface(entry.second);
        if (!iface || iface->getState() == InterfaceState::Disabled)
            continue;
        if (iface->getState() == InterfaceState::Started)
            return true;
        const std::string error = iface->getError();
        failures += Poco::format("%s%s: %s", std::string(failures.empty() ? "" : "; "), std::string(entry.first),
                                 error.empty() ? interfaceStateName(iface->getState()) : error);
    }
    // Every interface switched off is a choice (the console still drives the remotes).
    if (failures.empty())
        return true;
    const std::string text = "cannot start: no interface could start, so nothing can reach this server (" + failures + ")";
    Poco::Logger::get("App").error(text);
    std::cerr << text << std::endl;
    return false;
}

void MainApplication::printManagerAddress()
{
    EngineConfig2& config = _engine.config();
    if (!config.flag(Setting::ManagerEnable))
    {
        printLine("manager has been disabled!");
        return;
    }
    // An address nothing answers at would send the user to look for a fault elsewhere.
    const Interface* http = _engine.getServer().manager().getInterface(InterfaceSlot::Http);
    if (http && !http->isStarted())
    {
        printLine("manager is not available: the http interface is not running");
        return;
    }
    int port = 0;
    try
    {
        port = config.port(Setting::HttpPort);
    }
    catch (const Poco::InvalidArgumentException&)
    {
        // The http interface has logged the setting and stays stopped; a port setting of
        // another type must not end the start here.
        printLine("manager is not available: its port setting is not valid (check log)");
        return;
    }
    std::string host = "localhost";
    Manager& manager = _engine.getServer().manager();
    if (config.flag(Setting::ManagerRemote) && manager.lanAvailable())
        host = manager.lanAddress();
    printLine("");
    printLine("*** Manager ***");
    printLine(Poco::format("http://%s:%d/web", host, port));
}

void MainApplication::writeDump()
{
    Poco::Logger& logger = Poco::Logger::get("App");
    Remotes& remotes = _engine.getServer().remotes();

    Poco::File folder(kDumpFolder);
    if (!folder.exists() || !folder.isDirectory())
        folder.createDirectory();

    writeCacheFile(kRemotesDumpFile, remotes.getRemoteList());
    for (const std::string& id : remotes.getIds())
    {
        if (!isSafeFileId(id))
        {
            std::string message = "dump: skipping remote whose id is not a safe file name: " + id;
            logger.error(message);
            std::cerr << message << std::endl;
            continue;
        }
        ConstRemotePtr remote = remotes.find(id);
        if (!remote)
            continue;
        Layout layout = remote->meta.enabled ? remotes.getLayout(id) : remote->layout;
        writeCacheFile(kLayoutDumpPrefix + id, layout);
    }
}

std::string interfaceStatusLine(const std::string& name, const Interface& iface)
{
    switch (iface.getState())
    {
    case InterfaceState::Disabled:
        return name + " interface is disabled";
    case InterfaceState::NotSupported:
        return name + " interface is not supported";
    case InterfaceState::NotAvailable:
        return name + " interface is not available";
    case InterfaceState::UnableToStart:
    {
        const std::string error = iface.getError();
        return name + " interface could not start" + (error.empty() ? std::string(" (check log)") : ": " + error);
    }
    case InterfaceState::Started:
        return name + " interface started";
    default:
        return std::string();
    }
}

void printInterfaceStatus(const std::string& name, const Interface& iface)
{
    const std::string line = interfaceStatusLine(name, iface);
    if (!line.empty())
        printLine(line);
}
