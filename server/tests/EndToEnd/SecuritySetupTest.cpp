// The README's "Turning security on" section followed as a new user would: its commands
// run as printed (only the HTTP port is the test's), then phones authenticate over TCP.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/Base64Encoder.h>

#include "Fakes/HttpCall.h"
#include "Phone.h"
#include "ReadmeText.h"
#include "ServerProcess.h"

namespace {

const char* const kDefaultAddress = "127.0.0.1:9510";

// Runs `script` with bash (exiting at the first failing command), `input` on its standard
// input; its exit code, or -1 when it could not run.
int runScript(const std::string& path, const std::string& script, const std::string& input)
{
    writeFile(path, script);
    FILE* shell = ::popen(("bash -e '" + path + "'").c_str(), "w");
    if (!shell)
        return -1;
    std::fwrite(input.data(), 1, input.size(), shell);
    const int status = ::pclose(shell);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The Security field of the server's answer to an authentication with `secret`, after a
// handshake on a new connection: 1 accepted (plain), 2 denied.
int authenticate(int port, const std::string& secret)
{
    Phone phone(port);
    phone.handshake();
    phone.send(phone.authentication(phone.answer(secret)));
    return Phone::decode(phone.receiveFrame()).getSecurity();
}

int countInLog(const ServerProcess& server, const std::string& text)
{
    const std::string log = readFile(server.logFile());
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// The block of the README's "Turning security on" that posts to the system API and holds
// `marker`, its address the test server's; empty when there is none.
std::string readmeCommands(const std::string& readme, const std::string& marker, int httpPort)
{
    std::string commands;
    for (const ReadmeBlock& block : readmeSectionBlocks(readme, "## Turning security on"))
        if (commands.empty() && block.text().find("/system/config") != std::string::npos
            && block.text().find(marker) != std::string::npos)
            commands = block.text();
    const std::string address = "127.0.0.1:" + std::to_string(httpPort);
    for (std::size_t at = commands.find(kDefaultAddress); at != std::string::npos;
         at = commands.find(kDefaultAddress, at + address.size()))
        commands.replace(at, std::string(kDefaultAddress).size(), address);
    return commands;
}

// The Authorization header of HTTP Basic authentication.
std::map<std::string, std::string> basicLogin(const std::string& user, const std::string& password)
{
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ":" << password;
    encoder.close();
    return {{"Authorization", "Basic " + encoded.str()}, {"Content-Type", "application/json"}};
}

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

}  // namespace

TEST(SecuritySetup, TheReadmesCommandsSetAPasswordThatPhonesMustGive)
{
    const std::string readme = readFile(std::string(ZR_SOURCE_DIR) + "/README.md");
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    ASSERT_EQ(1, authenticate(server.tcpPort(), "anything")) << "security is off before";

    const std::string address = "127.0.0.1:" + std::to_string(server.httpPort());
    const std::string commands = readmeCommands(readme, "\"security\"", server.httpPort());
    ASSERT_NE(std::string::npos, commands.find(address)) << "the section posts to the system API:\n" << readme;
    // Blanks at both ends, a dollar sign and quotes of the shell's own are taken as they are.
    const std::string password = " my pa$$ 'word` ";
    ASSERT_EQ(0, runScript(server.home() + "/security.sh", commands, password + "\n")) << commands;

    // Stored encrypted, never in clear.
    const std::string file = readFile(server.configFile());
    const Json::Value stored = parsed(file)["security"];
    EXPECT_EQ("anonymous", stored["mode"].asString()) << file;
    EXPECT_FALSE(stored["password"].asString().empty()) << file;
    EXPECT_EQ(std::string::npos, file.find("pa$$")) << file;

    EXPECT_EQ(1, authenticate(server.tcpPort(), password));
    EXPECT_EQ(2, authenticate(server.tcpPort(), "my pa$$ 'word`"));
    EXPECT_EQ(2, authenticate(server.tcpPort(), ""));

    // The stored form reads back: the file loaded again, the same password still opens.
    server.writeLine("config load");
    server.writeLine("config dump");
    ASSERT_TRUE(server.waitForOutput("\"anonymous\"")) << server.output();
    EXPECT_EQ(1, authenticate(server.tcpPort(), password));
    EXPECT_FALSE(server.waitForLog("could not be read", Milliseconds(0))) << readFile(server.logFile());

    // Each start now warns about the default account; the section's post that removes the
    // accounts silences the warning, and the server password still opens.
    const std::string warning = "The user account \"admin\" has an empty password";
    // The log reaches its file a little later, in order: a start's warnings are there once its
    // "started" line is.
    const std::string started = "started tcp interface";
    ASSERT_TRUE(server.waitForLog(started));
    int starts = countInLog(server, started);
    const auto restart = [&] {
        server.writeLine("restart");
        ++starts;
        return waitUntil([&] { return countInLog(server, started) >= starts; });
    };
    ASSERT_TRUE(restart()) << readFile(server.logFile());
    const int warnings = countInLog(server, warning);
    EXPECT_GE(warnings, 1) << readFile(server.logFile());
    std::smatch silence;
    ASSERT_TRUE(std::regex_search(readme, silence, std::regex(R"(remove the accounts: post `([^`]+)` the same way)")))
        << readme;
    ASSERT_EQ(0, runScript(server.home() + "/silence.sh",
                           "curl --fail-with-body -sS -H 'Content-Type: application/json' --data-binary '"
                               + silence[1].str() + "' http://" + address + "/system/config\n",
                           ""));
    ASSERT_TRUE(restart()) << readFile(server.logFile());
    EXPECT_EQ(warnings, countInLog(server, warning)) << readFile(server.logFile());
    EXPECT_EQ(1, authenticate(server.tcpPort(), password));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

// The README's blocks that set the server password and the manager login, each fed a
// typed text as a user types it: quotes, backslashes (a Windows path holds "\t" and
// "\n"), dollar signs, a tab and letters beyond ASCII are the password as typed.
TEST(SecuritySetup, TheReadmesPasswordBlocksTakeAnyTypedTextAsItIs)
{
    const std::string readme = readFile(std::string(ZR_SOURCE_DIR) + "/README.md");
    ServerProcess server;
    ASSERT_TRUE(server.startReady()) << server.output() << server.error();
    const std::string security = readmeCommands(readme, "\"security\"", server.httpPort());
    const std::string manager = readmeCommands(readme, "\"manager\"", server.httpPort());
    ASSERT_FALSE(security.empty()) << readme;
    const std::vector<std::string> typed = {
        R"(C:\temp\new)", R"(say "hi")", R"(back\slash\)", R"(\"}, "mode": "none)", "pa$$ $HOME ${x} $(id)",
        "tab\there", "na\xc3\xafve \xf0\x9f\x94\x91"};
    for (const std::string& text : typed)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(0, runScript(server.home() + "/security.sh", security, text + "\n")) << security;
        EXPECT_EQ(1, authenticate(server.tcpPort(), text));
        EXPECT_EQ("anonymous", parsed(readFile(server.configFile()))["security"]["mode"].asString());
    }

    // The account, set by the first block with the JSON the text gives in place of its own.
    std::smatch account;
    ASSERT_TRUE(std::regex_search(readme, account, std::regex(R"(run the first block with `([^`]+)` in place of its JSON)")))
        << readme;
    const std::size_t json = security.find("{\"security\"");
    ASSERT_NE(std::string::npos, json) << security;
    std::string users = security;
    users.replace(json, security.find("}}", json) + 2 - json, std::regex_replace(account[1].str(), std::regex("\n"), " "));
    const std::string accountPassword = R"(C:\temp\new "$x")";
    EXPECT_EQ(0, runScript(server.home() + "/users.sh", users, accountPassword + "\n")) << users;
    EXPECT_EQ(1, authenticate(server.tcpPort(), "admin:" + accountPassword)) << users;

    ASSERT_FALSE(manager.empty()) << "the section sets the manager login:\n" << readme;
    const int port = server.httpPort();
    for (const std::string& text : typed)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(0, runScript(server.home() + "/manager.sh", manager, text + "\n")) << manager;
        EXPECT_EQ(200, httpGet(port, "/system/status", basicLogin("admin", text)).status);
        EXPECT_EQ(200, httpCall(port, "/system/config", basicLogin("admin", text), R"({"manager": {"login": false}})")
                           .status);
    }
    EXPECT_EQ(200, httpGet(port, "/system/status").status) << "the login is off again";

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}
