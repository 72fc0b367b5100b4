#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include "App/BufferChannel.h"
#include "App/Engine.h"
#include "TempFolder.h"

namespace
{

EnginePaths pathsIn(const TempFolder& folder)
{
    EnginePaths paths;
    paths.app = Poco::Path(folder.file("bin/zrserver"));
    paths.manager = Poco::Path(folder.file("bin/manager"));
    paths.remotes.push_back(folder.file("bin/remotes"));
    paths.custom = Poco::Path(folder.file("bin/custom"));
    paths.log = Poco::Path(folder.file("zrserver.log"));
    paths.config = Poco::Path(folder.file("zrserver.config"));
    return paths;
}

std::vector<std::string> bufferTexts(Engine& engine)
{
    std::vector<std::string> texts;
    for (const Poco::Message& message : engine.getBufferChannel().getMessages())
        texts.push_back(message.getText());
    return texts;
}

bool containsLine(const std::vector<std::string>& lines, const std::string& tail)
{
    for (const std::string& line : lines)
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

} // namespace

TEST(Engine, VersionConstants)
{
    EXPECT_EQ("3.14.0.2574", versionString());
    EXPECT_EQ(53, versionCode());
    EXPECT_EQ("linux-x64", platformName());
    EXPECT_EQ("production release 2574", buildLabel());
}

TEST(Engine, InstanceLivesAsLongAsTheEngine)
{
    {
        Engine engine;
        EXPECT_EQ(&engine, Engine::instance);
        EXPECT_THROW(engine.getServer(), Poco::NullPointerException);
        EXPECT_THROW(engine.getSplitter(), Poco::NullPointerException);
        EXPECT_THROW(engine.getBufferChannel(), Poco::NullPointerException);
    }
    EXPECT_EQ(nullptr, Engine::instance);
}

TEST(Engine, LoadConfigWritesThePathDefaults)
{
    TempFolder folder;
    Engine engine;
    engine.setPaths(pathsIn(folder));
    engine.setDebug(true);
    engine.setMacAddressSource([] { return std::string("00-11-22-33-44-55"); });
    engine.loadConfig();
    EngineConfig2& config = engine.config();
    EXPECT_TRUE(config.Config2::getBool("advanced.debug"));
    EXPECT_TRUE(config.Config2::getBool("log.trace"));
    EXPECT_EQ("00-11-22-33-44-55", config.Config2::getString("interfaces.ad.mac"));
    EXPECT_EQ(folder.file("zrserver.log"), config.Config2::getString("log.path"));
    EXPECT_EQ(folder.file("bin/manager"), config.Config2::getString("manager.path"));
    EXPECT_EQ(folder.file("bin/custom"), config.Config2::getString("loader.custom"));
    EXPECT_EQ(std::vector<std::string>{folder.file("bin/remotes")}, config.stringList("loader.paths"));
    // They are defaults: a fresh save holds none of them.
    config.save();
    EXPECT_EQ("null\n", TempFolder::read(folder.file("zrserver.config")));
    // The dump shows them nested.
    EXPECT_NE(std::string::npos, config.dump().find("\"advanced\" : {\n      \"debug\" : true"));
}

TEST(Engine, ConfigurationFileWinsOverTheDebugFlag)
{
    TempFolder folder;
    TempFolder::write(folder.file("zrserver.config"), R"({"advanced":{"debug":false},"log":{"trace":false}})");
    Engine engine;
    engine.setPaths(pathsIn(folder));
    engine.setDebug(true);
    engine.loadConfig();
    EXPECT_FALSE(engine.config().Config2::getBool("advanced.debug"));
    EXPECT_FALSE(engine.config().Config2::getBool("log.trace"));
}

TEST(Engine, PassphraseIsMadeOncePerInstallationAndKeptPrivate)
{
    TempFolder folder;
    {
        Engine engine;
        engine.setPaths(pathsIn(folder));
        engine.loadConfig();
        engine.config().set("security.password", "secret");
        engine.config().save();
    }
    const std::string keyFile = folder.file("zrserver.key");
    struct stat info;
    ASSERT_EQ(0, ::stat(keyFile.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    std::string passphrase = TempFolder::read(keyFile);
    EXPECT_TRUE(std::regex_match(passphrase, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n")))
        << passphrase;
    EXPECT_EQ(std::string::npos, TempFolder::read(folder.file("zrserver.config")).find(passphrase.substr(0, 36)));

    // The next run reads the same passphrase and so the stored password.
    Engine again;
    again.setPaths(pathsIn(folder));
    again.loadConfig();
    EXPECT_EQ("secret", again.config().Config2::getString("security.password"));
    EXPECT_EQ(passphrase, TempFolder::read(keyFile));
}

TEST(Engine, InitializeLogsThePathsToFileAndBuffer)
{
    TempFolder folder;
    Engine engine;
    engine.setPaths(pathsIn(folder));
    engine.initialize();
    std::vector<std::string> lines = bufferTexts(engine);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(I\) Engine: initialized \(production release 2574\))")))
        << lines[0];
    EXPECT_TRUE(containsLine(lines, "Engine: app: " + folder.file("bin/zrserver")));
    EXPECT_TRUE(containsLine(lines, "Engine: manager: " + folder.file("bin/manager")));
    EXPECT_TRUE(containsLine(lines, "Engine: config: " + folder.file("zrserver.config")));
    EXPECT_TRUE(containsLine(lines, "Engine: logs: " + folder.file("zrserver.log")));
    EXPECT_TRUE(containsLine(lines, "Engine: remotes: " + folder.file("bin/remotes")));
    EXPECT_TRUE(containsLine(lines, "Engine: custom: " + folder.file("bin/custom")));
    EXPECT_NE(std::string::npos, TempFolder::read(folder.file("zrserver.log")).find("Engine: initialized (production release 2574)"));
    EXPECT_FALSE(engine.hasServer());

    engine.uninitialize();
    EXPECT_TRUE(containsLine(bufferTexts(engine), "Engine: uninitializing"));
}

TEST(Engine, UninitializeWritesEveryLineToTheFile)
{
    TempFolder folder;
    Engine engine;
    engine.setPaths(pathsIn(folder));
    engine.initialize();
    Poco::Logger& logger = Poco::Logger::get("EngineTest");
    for (int i = 0; i < 100; ++i)
        logger.information("burst " + std::to_string(i));
    engine.uninitialize();
    const std::string file = TempFolder::read(folder.file("zrserver.log"));
    EXPECT_NE(std::string::npos, file.find("EngineTest: burst 99\n"));
    EXPECT_NE(std::string::npos, file.find("Engine: uninitializing\n"));

    // Lines after the stop are not held back either.
    logger.information("late");
    EXPECT_NE(std::string::npos, TempFolder::read(folder.file("zrserver.log")).find("EngineTest: late\n"));
}

TEST(Engine, TraceLevelFollowsTheConfiguration)
{
    for (bool trace : {false, true})
    {
        TempFolder folder;
        Engine engine;
        engine.setPaths(pathsIn(folder));
        engine.setDebug(trace);
        engine.initialize();
        Poco::Logger::get("EngineTest").trace("a trace line");
        EXPECT_EQ(trace, containsLine(bufferTexts(engine), "(T) EngineTest: a trace line")) << trace;
    }
}

TEST(Engine, DisabledLoggingAttachesNothing)
{
    TempFolder folder;
    TempFolder::write(folder.file("zrserver.config"), R"({"log":{"enable":false}})");
    Engine engine;
    engine.setPaths(pathsIn(folder));
    engine.initialize();
    Poco::Logger::get("EngineTest").information("not kept");
    EXPECT_TRUE(engine.getBufferChannel().getMessages().empty());
    EXPECT_FALSE(Poco::File(folder.file("zrserver.log")).exists());
}

// The server's threads read the configuration until the server is gone, so the engine
// must destroy the server before the configuration.
TEST(Engine, ServerIsDestroyedBeforeTheConfiguration)
{
    struct Probe
    {
        ~Probe()
        {
            sawPort = Engine::instance ? Engine::instance->config().Config2::getInt("interfaces.tcp.port") : -1;
        }
        int& sawPort;
    };
    int sawPort = 0;
    TempFolder folder;
    {
        Engine engine;
        engine.setPaths(pathsIn(folder));
        engine.setServerFactory([&sawPort](Engine&) {
            auto probe = std::make_shared<Probe>(Probe{sawPort});
            // Never dereferenced: only its lifetime matters here.
            return std::shared_ptr<Server>(probe, reinterpret_cast<Server*>(probe.get()));
        });
        engine.initialize();
        EXPECT_TRUE(engine.hasServer());
    }
    EXPECT_EQ(9512, sawPort);
}

TEST(BufferChannel, KeepsAtMostOneThousandAndOneMessages)
{
    Poco::AutoPtr<BufferChannel> buffer = new BufferChannel;
    auto logNumber = [&](int i) { buffer->log(Poco::Message("Test", std::to_string(i), Poco::Message::PRIO_INFORMATION)); };
    for (int i = 1; i <= 1000; ++i)
        logNumber(i);
    EXPECT_EQ(1000u, buffer->getMessages().size());
    logNumber(1001);
    EXPECT_EQ(1001u, buffer->getMessages().size());
    logNumber(1002);
    std::vector<Poco::Message> messages = buffer->getMessages();
    ASSERT_EQ(1001u, messages.size());
    EXPECT_EQ("2", messages.front().getText());
    EXPECT_EQ("1002", messages.back().getText());
    // Around the ring more than once: still the newest, oldest first.
    for (int i = 1003; i <= 3500; ++i)
        logNumber(i);
    messages = buffer->getMessages();
    ASSERT_EQ(1001u, messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(std::to_string(2500 + i), messages[i].getText());
    EXPECT_THROW(buffer->setProperty("anything", "x"), Poco::PropertyNotSupportedException);
}

TEST(BufferChannel, KeepsEveryFieldOfShortAndLongMessages)
{
    Poco::AutoPtr<BufferChannel> buffer = new BufferChannel;
    for (const std::string& text : {std::string("short"), std::string(5000, 'l'), std::string("short again")})
    {
        Poco::Message message("Source", text, Poco::Message::PRIO_ERROR, "file.cpp", 42);
        message.setThread("worker");
        message.setTid(7);
        message.setTime(Poco::Timestamp(123456789));
        buffer->log(message);
    }
    const std::vector<Poco::Message> messages = buffer->getMessages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ(std::string(5000, 'l'), messages[1].getText());
    for (const Poco::Message& message : messages)
    {
        EXPECT_EQ("Source", message.getSource());
        EXPECT_EQ("worker", message.getThread());
        EXPECT_EQ(Poco::Message::PRIO_ERROR, message.getPriority());
        EXPECT_EQ(7, message.getTid());
        EXPECT_EQ(123456789, message.getTime().epochMicroseconds());
        EXPECT_STREQ("file.cpp", message.getSourceFile());
        EXPECT_EQ(42, message.getSourceLine());
    }
    EXPECT_EQ("short again", messages[2].getText());
}

TEST(BufferChannel, KeepsTheFormattedLineWithItsPriority)
{
    Poco::AutoPtr<BufferChannel> buffer = new BufferChannel;
    Poco::AutoPtr<Poco::PatternFormatter> formatter = new Poco::PatternFormatter("%s: %t");
    Poco::AutoPtr<Poco::FormattingChannel> channel = new Poco::FormattingChannel(formatter, buffer);
    channel->log(Poco::Message("Source", "text", Poco::Message::PRIO_WARNING));
    std::vector<Poco::Message> messages = buffer->getMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Source: text", messages[0].getText());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, messages[0].getPriority());
}
