// Load client of the HTTP interface, in this process with a real Server: the p99 of a
// cheap request (a sync-hash request of an authenticated web client, on a new
// connection each time, from 127.0.0.1) on an idle server; again while 300 slow clients
// from 30 loopback addresses (127.0.0.10 ...) hold connections, each sending one byte of
// a request line per second (and connecting again when the head deadline closes it),
// beside 20 long polls (from 127.0.0.100 ...); and again while 400 clients from 8 addresses (127.0.0.50 ...)
// send a whole head of a 100 000-byte body and then one body byte per second. Prints
// each and its ratio to idle.
//
// Usage: http_bench [--requests N] [--slow N] [--hosts N] [--polls N] [--bodies N] [--body-hosts N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <Poco/Logger.h>
#include <Poco/Net/StreamSocket.h>

#include "App/Engine.h"
#include "Fakes/FreePort.h"
#include "Fakes/HttpCall.h"
#include "Interface/HTTP/HTTPInterface.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"
#include "Server/ExtensionHub.h"
#include "Server/Manager.h"
#include "Server/Server.h"
#include "Util/FileDescriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string toJson(const Packet& packet)
{
    JSONObjectWriter writer;
    Packet::writeRoot(packet, writer);
    return writer.toString();
}

// A web-client connection from `source` (empty: 127.0.0.1); each address holds only its
// share of the connections.
std::string connect(int port, const std::string& source = std::string())
{
    Json::Value value;
    std::istringstream(httpCallFrom(source, port, "/client/connect").body) >> value;
    return value["id"].asString();
}

// Opens a web-client connection through handshake and authentication.
std::string authenticatedClient(int port)
{
    const std::string id = connect(port);
    Packet hello;
    hello.setAction(0).setVersion(10).setSource("bench").setPassword("nonce");
    httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, toJson(hello));
    Capabilities caps;
    caps.setActions(true).setSync(true);
    Packet auth;
    auth.setAction(1).setSource("bench").setCapabilities(caps);
    httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, toJson(auth));
    return id;
}

struct Figures
{
    double p50;
    double p99;
};

Figures measure(int port, const std::string& id, int requests)
{
    Packet sync;
    sync.setAction(10).setSource("bench");
    const std::string body = toJson(sync);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i)
    {
        const auto begun = Clock::now();
        const HttpReply reply = httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, body);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
        if (reply.status != 200 || reply.body.find("\"Hash\"") == std::string::npos)
        {
            std::fprintf(stderr, "unexpected reply %d: %s\n", reply.status, reply.body.c_str());
            std::exit(1);
        }
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// `count` clients from `hosts` loopback addresses (127.0.0.<firstHost> on) that each
// send `opening` at once and then one byte of `drip` a second (round and round),
// connecting again when the server closes them.
class SlowClients
{
public:
    SlowClients(int port, int count, int hosts, int firstHost, std::string opening, std::string drip)
        : _port(port), _hosts(std::max(1, hosts)), _firstHost(firstHost), _opening(std::move(opening)),
          _drip(std::move(drip))
    {
        for (int i = 0; i < count; ++i)
            _sockets.push_back(open(i));
        _thread = std::thread([this] { run(); });
    }

    ~SlowClients()
    {
        _stop = true;
        _thread.join();
    }

    long reconnects() const { return _reconnects; }

private:
    Poco::Net::StreamSocket open(int index)
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.impl()->bind(
            Poco::Net::SocketAddress("127.0.0." + std::to_string(_firstHost + index % _hosts), 0), false);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_port)));
        if (!_opening.empty())
            socket.sendBytes(_opening.data(), static_cast<int>(_opening.size()));
        return socket;
    }

    void run()
    {
        std::size_t sent = 0;
        while (!_stop)
        {
            for (std::size_t i = 0; i < _sockets.size() && !_stop; ++i)
            {
                try
                {
                    _sockets[i].sendBytes(&_drip[sent % _drip.size()], 1);
                }
                catch (const Poco::Exception&)
                {
                    try
                    {
                        _sockets[i] = open(static_cast<int>(i));
                        ++_reconnects;
                    }
                    catch (const Poco::Exception&)
                    {
                    }
                }
            }
            ++sent;
            for (int tick = 0; tick < 100 && !_stop; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const int _port;
    const int _hosts;
    const int _firstHost;
    const std::string _opening;
    const std::string _drip;
    std::vector<Poco::Net::StreamSocket> _sockets;
    std::atomic<bool> _stop{false};
    std::atomic<long> _reconnects{0};
    std::thread _thread;
};

int argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const int requests = argument(argc, argv, "--requests", 2000);
    const int slowCount = argument(argc, argv, "--slow", 300);
    const int hostCount = std::max(1, argument(argc, argv, "--hosts", 30));
    const int pollCount = argument(argc, argv, "--polls", 20);
    const int bodyCount = argument(argc, argv, "--bodies", 400);
    const int bodyHostCount = std::max(1, argument(argc, argv, "--body-hosts", 8));
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    raiseDescriptorLimit();

    Engine engine;
    EngineConfig2& config = engine.config();
    config.load();
    for (const char* key : {"interfaces.tcp.enable", "interfaces.udp.enable", "interfaces.bt.enable",
                            "interfaces.ad.enable"})
        config.set(key, false);
    config.set("interfaces.http.port", freeTcpPort());
    Manager::setHttpInterfaceFactory(
        [](Server& server, Manager& manager) { return std::make_unique<HTTPInterface>(server, manager); });
    auto server = std::make_unique<Server>(engine);
    auto* http = static_cast<HTTPInterface*>(server->manager().getInterface(InterfaceSlot::Http));
    server->extensionHub().enable();
    if (!http->start())
    {
        std::fprintf(stderr, "http interface did not start: %s\n", http->getError().c_str());
        return 1;
    }
    const int port = http->boundPort();
    const std::string id = authenticatedClient(port);

    measure(port, id, 200);  // warm-up
    const Figures idle = measure(port, id, requests);

    // Slow clients: one byte of a request line per second each, from their own
    // addresses; one closed by the head deadline connects again.
    std::atomic<bool> stop{false};
    auto slow = std::make_unique<SlowClients>(port, slowCount, hostCount, 10, "", "GET /client/event HTTP/1.1\r\n");
    // Long polls: each its own web client, polling again as soon as one ends.
    std::vector<std::thread> polls;
    for (int i = 0; i < pollCount; ++i)
    {
        const std::string source = "127.0.0." + std::to_string(100 + i);
        const std::string pollId = connect(port, source);
        polls.emplace_back([&stop, port, pollId, source] {
            while (!stop)
            {
                try
                {
                    httpCallFrom(source, port, "/client/event", {{"ZR-Connection-ID", pollId}});
                }
                catch (const Poco::Exception&)
                {
                    // The interface stops at the end of the run.
                }
            }
        });
    }
    while (http->waitingPolls().load() < pollCount || http->readingHeads() < static_cast<std::size_t>(slowCount))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Figures loaded = measure(port, id, requests);
    std::printf("cheap request (sync hash over /client/request), %d requests each:\n", requests);
    std::printf("  idle:                                            p50 %8.1f us   p99 %8.1f us\n", idle.p50,
                idle.p99);
    std::printf("  %3d slow clients from %2d hosts + %2d long polls:  p50 %8.1f us   p99 %8.1f us\n", slowCount,
                hostCount, pollCount, loaded.p50, loaded.p99);
    std::printf("  ratio loaded/idle:                               p50 %8.2f      p99 %8.2f\n", loaded.p50 / idle.p50,
                loaded.p99 / idle.p99);

    std::printf("  slow clients cut by the head deadline and connected again: %ld; heads read at the end: %zu\n",
                slow->reconnects(), http->readingHeads());

    stop = true;
    slow.reset();
    for (std::thread& poll : polls)
        poll.join();  // each ends with its current poll
    while (http->readingHeads() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Slow bodies: a whole head, then a body byte a second.
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000\r\n\r\n";
    slow = std::make_unique<SlowClients>(port, bodyCount, bodyHostCount, 50, head, " ");
    while (http->readingHeads() < static_cast<std::size_t>(bodyCount))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Figures bodies = measure(port, id, requests);
    std::printf("  %3d slow bodies from %2d hosts:                   p50 %8.1f us   p99 %8.1f us\n", bodyCount,
                bodyHostCount, bodies.p50, bodies.p99);
    std::printf("  ratio slow bodies/idle:                          p50 %8.2f      p99 %8.2f\n", bodies.p50 / idle.p50,
                bodies.p99 / idle.p99);
    std::printf("  slow bodies cut and connected again: %ld; requests read at the end: %zu\n", slow->reconnects(),
                http->readingHeads());
    slow.reset();
    const Figures after = measure(port, id, requests);
    std::printf("  idle again after the load:                       p50 %8.1f us   p99 %8.1f us\n", after.p50,
                after.p99);
    http->stop();
    server->extensionHub().disable();
    return 0;
}
