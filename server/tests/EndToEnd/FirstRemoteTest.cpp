// The README's "Your first remote" section followed as a new user would: its files
// exactly as printed, loaded by the real server, the lines it says to look for, and
// its console command, with the pointer watched by an X client of the test's own.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "Fakes/Eventually.h"
#include "Fakes/XObserver.h"
#include "ReadmeText.h"
#include "ServerProcess.h"

namespace {

// The name between the backticks that open the line, or empty.
std::string leadingFileName(const std::string& line)
{
    if (line.empty() || line[0] != '`')
        return std::string();
    const std::size_t close = line.find('`', 1);
    return close == std::string::npos ? std::string() : line.substr(1, close - 1);
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(FirstRemote, TheReadmesRemoteLoadsAndItsConsoleActionMovesThePointer)
{
    const std::string readme = readFile(std::string(ZR_SOURCE_DIR) + "/README.md");
    const std::vector<ReadmeBlock> blocks = readmeSectionBlocks(readme, "## Your first remote");
    std::map<std::string, std::string> files;
    std::vector<std::string> expectedLines;
    std::string command;
    std::string remotesFolder;  // below HOME
    for (const ReadmeBlock& block : blocks) {
        const std::string name = leadingFileName(block.intro);
        std::smatch option;
        if (!name.empty())
            files[name] = block.text();
        else if (std::regex_search(block.lines[0], option, std::regex(R"re(--remotes="\$HOME/([^"]+)")re")))
            remotesFolder = option[1];
        else if (block.lines[0].rfind("loaded: ", 0) == 0)
            expectedLines = block.lines;
        else if (block.lines[0].rfind("agent action ", 0) == 0)
            command = block.lines[0];
    }
    ASSERT_EQ(3u, files.size()) << "the section names three files, each before its block";
    ASSERT_EQ(1u, files.count("meta.prop"));
    ASSERT_EQ(1u, files.count("layout.xml"));
    ASSERT_EQ(1u, files.count("remote.lua"));
    ASSERT_FALSE(expectedLines.empty()) << "the section shows the lines the load prints";
    ASSERT_FALSE(command.empty()) << "the section gives a console command";
    ASSERT_FALSE(remotesFolder.empty()) << "the section starts the server with --remotes=\"$HOME/<folder>\"";
    std::smatch made;
    ASSERT_TRUE(std::regex_search(readme, made, std::regex("make the folder `~/([^`]+)`")));
    const std::string remoteFolder = made[1];
    ASSERT_EQ(0u, remoteFolder.rfind(remotesFolder + "/", 0)) << "the remote's folder is in the remotes folder";
    std::smatch target;
    ASSERT_TRUE(std::regex_search(files["remote.lua"], target, std::regex(R"(moveto\((\d+), (\d+)\))")));
    const std::pair<int, int> expectedPointer(std::stoi(target[1]), std::stoi(target[2]));

    ServerProcess server;
    server.setEnv("XDG_SESSION_TYPE", "x11");
    server.setConfigOverrides(R"({"interfaces": {"http": {"enable": false}}})");
    const std::string folder = server.home() + "/" + remoteFolder;
    Poco::File(folder).createDirectories();
    for (const auto& file : files)
        std::ofstream(folder + "/" + file.first, std::ios::binary) << file.second;
    ASSERT_TRUE(server.startReady({"--remotes=" + server.home() + "/" + remotesFolder}))
        << server.output() << server.error();

    const std::vector<std::string> lines = server.outputLines();
    for (const std::string& line : expectedLines)
        EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << server.output();
    EXPECT_TRUE(server.waitForLog("Loader: loading remote: " + folder + "/meta.prop")) << readFile(server.logFile());

    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display (DISPLAY is not set): the action's pointer move is not checked";
    XObserver observer;
    if (!observer.display())
        GTEST_SKIP() << "the X display named by DISPLAY does not open";
    ASSERT_TRUE(server.writeLine(command));
    EXPECT_TRUE(eventually([&] { return observer.pointer() == expectedPointer; }, std::chrono::seconds(10)))
        << server.output() << readFile(server.logFile());
}
