#include "App/Engine.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Format.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/String.h>
#include <Poco/UUIDGenerator.h>

#include "App/BufferChannel.h"
#include "App/LogFanOut.h"
#include "App/LogFileChannel.h"
#include "App/LogLineFormatter.h"
#include "Util/AtomicFile.h"
#include "Util/StringUtils.h"

// Server is complete only where the factory is installed; the Engine holds it through
// shared_ptr, whose deleter was bound there.

Engine* Engine::instance = nullptr;

namespace
{

const char* const kVersionBase = "3.14.0";
const int kBuildNumber = 2574;
const int kVersionCode = 53;
const char* const kPlatformName = "linux-x64";
const char* const kLogPattern = "%Y-%m-%d %H:%M:%S (%q) %s: %t";
// Below every priority (fatal is 1).
const int kNoLogLevel = 0;

Poco::AutoPtr<Poco::PatternFormatter> makeLogFormatter()
{
    Poco::AutoPtr<Poco::PatternFormatter> formatter = new LogLineFormatter;
    formatter->setProperty("pattern", kLogPattern);
    return formatter;
}

} // namespace

std::string versionString()
{
    return Poco::format("%s.%d", std::string(kVersionBase), kBuildNumber);
}

int versionCode()
{
    return kVersionCode;
}

std::string platformName()
{
    return kPlatformName;
}

int buildNumber()
{
    return kBuildNumber;
}

std::string buildLabel()
{
    return Poco::format("production release %d", kBuildNumber);
}

Engine::Engine() : _updateChecker(&_config)
{
    instance = this;
}

Engine::~Engine()
{
    // The server's threads read the configuration until they end: the server goes
    // before the configuration, not after it.
    _server.reset();
    // The loggers keep the channels alive after the Engine: what is gathered for the
    // file is written now, and every later line at once.
    if (_logFile)
        _logFile->close();
    _logFile.reset();
    _bufferChannel.reset();
    _splitter.reset();
    if (instance == this)
        instance = nullptr;
}

void Engine::finishLog()
{
    if (_logFile)
        _logFile->close();
}

void Engine::setPaths(const EnginePaths& paths)
{
    _paths = paths;
}

EnginePaths Engine::getPaths() const
{
    return _paths;
}

void Engine::setDebug(bool debug)
{
    _debug = debug;
}

bool Engine::isDebug() const
{
    return _debug;
}

void Engine::setServerFactory(ServerFactory factory)
{
    _serverFactory = std::move(factory);
}

void Engine::setMacAddressSource(MacAddressSource source)
{
    _macAddressSource = std::move(source);
}

void Engine::loadConfig()
{
    _config.setDefault("advanced.debug", _debug);
    _config.setDefault("log.trace", _debug);
    _config.setDefault("interfaces.ad.mac", _macAddressSource ? _macAddressSource() : std::string());
    _config.setDefault("log.path", _paths.log.toString());
    _config.setDefault("manager.path", _paths.manager.toString());
    _config.setDefault("loader.custom", _paths.custom.toString());
    Json::Value remotes(Json::arrayValue);
    for (const std::string& entry : _paths.remotes)
        remotes.append(entry);
    _config.setDefault("loader.paths", remotes);

    if (!_paths.config.toString().empty())
    {
        Poco::Path keyFile(_paths.config);
        keyFile.setExtension("key");
        // Saves cut short by a crash leave their temporary files; nothing else does.
        removeLeftoverTemporaries({keyFile.toString(), _paths.config.toString()}, true);
        _config.setPassphrase(loadOrCreatePassphrase(keyFile));
    }
    _config.setPath(_paths.config);
    _config.load();
}

std::string Engine::loadOrCreatePassphrase(const Poco::Path& file)
{
    std::string text;
    if (readWholeFile(file.toString(), text, 4096))
    {
        text = trim(text);
        if (!text.empty())
            return text;
    }
    else if (Poco::File(file).exists())
    {
        // Making a new one would lose every stored password for good.
        throw Poco::FileAccessDeniedException("cannot read the password passphrase", file.toString());
    }
    std::string passphrase = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    if (Poco::File(file).exists())
    {
        // An empty file holds nothing that could have encrypted a password.
        writeFileAtomically(file.toString(), passphrase + "\n", 0600);
        return passphrase;
    }
    if (createFileExclusively(file.toString(), passphrase + "\n", 0600))
        return passphrase;
    // Another process made it first: use its passphrase.
    if (readWholeFile(file.toString(), text, 4096) && !trim(text).empty())
        return trim(text);
    throw Poco::FileAccessDeniedException("cannot read the password passphrase", file.toString());
}

void Engine::setupLogging()
{
    // The line is formatted once for the file and the buffer together.
    _splitter = new LogFanOut(makeLogFormatter());
    _bufferChannel = new BufferChannel;
    if (!_config.flag(Setting::LogEnable))
    {
        // The platform's root logger writes to the console until told otherwise. No
        // level either: nothing builds a text for a logger without a channel.
        Poco::Logger::root().setChannel(nullptr);
        Poco::Logger::setChannel("", nullptr);
        Poco::Logger::root().setLevel(kNoLogLevel);
        Poco::Logger::setLevel("", kNoLogLevel);
        return;
    }

    _logFile = new LogFileChannel(LogFileChannel::makeFile(_config.text(Setting::LogPath)));

    _splitter->addFormattedChannel(_logFile);
    _splitter->addFormattedChannel(_bufferChannel);

    const int level = _config.flag(Setting::LogTrace) ? Poco::Message::PRIO_TRACE : Poco::Message::PRIO_INFORMATION;
    Poco::Logger::root().setChannel(_splitter);
    Poco::Logger::root().setLevel(level);
    // Also for loggers obtained before this point (the framework's own), which copied
    // the root's settings when they were made.
    Poco::Logger::setChannel("", _splitter);
    Poco::Logger::setLevel("", level);
}

void Engine::initialize()
{
    try
    {
        loadConfig();
    }
    catch (const Poco::Exception& e)
    {
        // Before logging is set up: the framework reports the failure on standard error,
        // which a daemon has sent to the null device, so the log file gets it as well.
        logStartFailure(_paths.log.toString(), e.displayText());
        throw;
    }
    setupLogging();
    _config.logLoadWarnings();
    if (_serverFactory)
        _server = _serverFactory(*this);

    Poco::Logger& logger = Poco::Logger::get("Engine");
    logger.information(Poco::format("initialized (%s)", buildLabel()));
    logger.information(Poco::format("app: %s", _paths.app.toString()));
    logger.information(Poco::format("manager: %s", _paths.manager.toString()));
    logger.information(Poco::format("config: %s", _paths.config.toString()));
    logger.information(Poco::format("logs: %s", _paths.log.toString()));
    logger.information(Poco::format("remotes: %s", join("; ", _paths.remotes)));
    logger.information(Poco::format("custom: %s", _config.customFolder()));
}

void Engine::logStartFailure(const std::string& path, const std::string& text)
{
    if (path.empty())
        return;
    try
    {
        Poco::AutoPtr<Poco::FormattingChannel> channel =
            new Poco::FormattingChannel(makeLogFormatter(), LogFileChannel::makeFile(path));
        channel->log(Poco::Message("App", text, Poco::Message::PRIO_FATAL));
        channel->close();
    }
    catch (const std::exception&)
    {
        // The caller reports the failure on standard error too.
    }
}

void Engine::uninitialize()
{
    // Not before the log channels are set up: the platform's console channel would
    // print the line on the terminal, after the error that ended the start.
    if (_splitter)
        Poco::Logger::get("Engine").information("uninitializing");
    if (_logFile)
        _logFile->close();
}

EngineConfig2& Engine::config()
{
    return _config;
}

const EngineConfig2& Engine::config() const
{
    return _config;
}

UpdateChecker& Engine::updateChecker()
{
    return _updateChecker;
}

Server& Engine::getServer() const
{
    if (!_server)
        throw Poco::NullPointerException("no server");
    return *_server;
}

LogFanOut& Engine::getSplitter()
{
    if (!_splitter)
        throw Poco::NullPointerException("no log splitter");
    return *_splitter;
}

BufferChannel& Engine::getBufferChannel()
{
    if (!_bufferChannel)
        throw Poco::NullPointerException("no buffer channel");
    return *_bufferChannel;
}

bool Engine::hasServer() const
{
    return static_cast<bool>(_server);
}

void Engine::destroyServer()
{
    _server.reset();
}
