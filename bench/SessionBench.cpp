// Load client of quick sessions against the real server binary on loopback: each
// session connects, authenticates, loads a remote, runs one action and disconnects, one
// after another. Prints the server's resident memory at the marks asked for (and every
// 4000 sessions), once the server has settled: every instance and connection gone.
//
// Usage: session_bench [--sessions N] [--marks A,B,...] [--no-log] [--hasty] [--attach PID,TCP,HTTP]
// (defaults: 50000 sessions, marks 16000,24000,50000). --attach drives a server started
// by hand (under heaptrack or massif, say) that has the remote "bench.session" with
// the action "hello"; --no-log runs the server with log.enable false; --hasty sends the
// action and leaves without waiting for the load's answer. Not run by CI.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "EndToEnd/Phone.h"
#include "EndToEnd/ServerProcess.h"
#include "Fakes/HttpCall.h"

namespace {

const char* const kRemoteId = "bench.session";
const int kMarkStep = 4000;

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// True once the server keeps no instance and no connection.
bool settled(int httpPort)
{
    try {
        Json::Value root;
        Json::Reader().parse(httpGet(httpPort, "/system/status").body, root);
        return root["instances"].isArray() && root["instances"].empty() && root["connections"].isArray() &&
               root["connections"].empty();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Whether a session waits for the load's answer before its action and its end.
bool gWaitForLoad = true;

bool oneSession(int port)
{
    try {
        Phone phone(port);
        if (Phone::decode(phone.handshake()).getResponse() != 0)
            return false;
        phone.send(phone.authentication(""));
        if (Phone::decode(phone.receiveFrame()).getResponse() != 1)
            return false;
        phone.send(Packet().setAction(3).setID(kRemoteId).setSource("phone"));
        if (gWaitForLoad)
            phone.receiveFrame();
        phone.send(Phone::action(kRemoteId, "hello", {"bench"}));
        return true;
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "session failed: %s\n", e.displayText().c_str());
        return false;
    }
}

std::vector<int> parseMarks(const std::string& text)
{
    std::vector<int> marks;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        marks.push_back(std::atoi(item.c_str()));
    return marks;
}

int drive(pid_t pid, int tcp, int http, int sessions, const std::vector<int>& marks)
{
    std::printf("quick sessions (connect, authenticate, load, one action, disconnect) against pid %d\n",
                static_cast<int>(pid));
    std::printf("%10s %12s\n", "sessions", "RSS (KiB)");
    auto report = [&](int done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!settled(http) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("%10d %12ld\n", done, residentKiB(pid));
        std::fflush(stdout);
    };
    report(0);
    for (int done = 1; done <= sessions; ++done) {
        if (!oneSession(tcp))
            return 1;
        bool mark = done % kMarkStep == 0;
        for (int m : marks)
            mark = mark || m == done;
        if (mark)
            report(done);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int sessions = 50000;
    std::vector<int> marks{16000, 24000, 50000};
    std::vector<int> attach;
    bool log = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-log") {
            log = false;
            continue;
        }
        if (option == "--hasty") {
            gWaitForLoad = false;
            continue;
        }
        if (i + 1 >= argc)
            break;
        ++i;
        if (option == "--sessions")
            sessions = std::atoi(argv[i]);
        else if (option == "--marks")
            marks = parseMarks(argv[i]);
        else if (option == "--attach")
            attach = parseMarks(argv[i]);
    }

    if (attach.size() == 3)
        return drive(attach[0], attach[1], attach[2], sessions, marks);
    ServerProcess server;
    if (!log)
        server.setConfigOverrides(R"({"log": {"enable": false}})");
    const std::string root = server.home() + "/fixture/session";
    writeFile(root + "/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Session\nmeta.author=Bench\n");
    writeFile(root + "/remote.lua", "actions.hello = function(who) greeted = who end\n");
    if (!server.startReady({"--remotes=" + server.home() + "/fixture"})) {
        std::fprintf(stderr, "the server did not start:\n%s%s\n", server.output().c_str(), server.error().c_str());
        return 2;
    }
    const int status = drive(server.pid(), server.tcpPort(), server.httpPort(), sessions, marks);
    server.writeLine("exit");
    server.waitForExit(std::chrono::milliseconds(30000));
    return status;
}
