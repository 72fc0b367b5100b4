// The main road under an X display: from a client's action frame on TCP to the
// pointer moved, as an X client polling the pointer sees it. The real server binary
// runs a remote whose action moves the pointer to its extras; beside it, in the same
// run, a raw baseline: a plain epoll loop that receives a loopback TCP frame and calls
// XTestFakeMotionEvent and XFlush. Prints p50 and p99 of both and their ratios, then
// sustains 1000 actions per second from one client for 10 s and checks, by the
// script's own count, that none was lost.
//
// Usage: mainroad_bench [--rounds N] [--seconds N] [--rate N]   (needs $DISPLAY)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "EndToEnd/Phone.h"
#include "EndToEnd/ServerProcess.h"
#include "Fakes/ClientFrames.h"
#include "Model/Records.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kRemoteId = "bench.pointer";

void writeFile(const std::string& path, const std::string& text)
{
    Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The pointer position a sequence number maps to: unique over 600 000 numbers.
std::pair<int, int> positionOf(int seq)
{
    return {10 + seq % 1000, 10 + (seq / 1000) % 600};
}

// An X client that polls the pointer; `seen` reports each position change with its time.
class PointerPoller
{
public:
    PointerPoller() : _display(XOpenDisplay(nullptr)) {}
    ~PointerPoller()
    {
        if (_display) XCloseDisplay(_display);
    }
    bool ok() const { return _display != nullptr; }

    std::pair<int, int> pointer()
    {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(_display, DefaultRootWindow(_display), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    // Polls until the pointer is at `target`; the time it was first seen, or the
    // deadline's time point (max) when it never was.
    Clock::time_point waitFor(std::pair<int, int> target, Clock::duration timeout = std::chrono::seconds(2))
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            if (pointer() == target) return Clock::now();
            if (Clock::now() > deadline) return Clock::time_point::max();
        }
    }

private:
    Display* _display;
};

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
    std::size_t samples = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles result;
    result.samples = values.size();
    if (values.empty()) return result;
    std::sort(values.begin(), values.end());
    result.p50 = values[values.size() / 2];
    result.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return result;
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// The raw baseline: one thread, a plain epoll loop on a loopback listener; every frame
// of 12 bytes (length 8, x, y as 32-bit values) moves the pointer through XTest.
class RawMover
{
public:
    RawMover() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0)), _thread([this] { run(); }) {}
    ~RawMover()
    {
        _stop = true;
        _thread.join();
    }
    int port() const { return _listener.address().port(); }

private:
    void run()
    {
        Display* display = XOpenDisplay(nullptr);
        const int epoll = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = _listener.impl()->sockfd();
        epoll_ctl(epoll, EPOLL_CTL_ADD, event.data.fd, &event);
        std::vector<char> pending;
        int client = -1;
        while (!_stop) {
            epoll_event ready[4];
            const int n = epoll_wait(epoll, ready, 4, 50);
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.fd == _listener.impl()->sockfd()) {
                    client = ::accept(_listener.impl()->sockfd(), nullptr, nullptr);
                    epoll_event clientEvent{};
                    clientEvent.events = EPOLLIN;
                    clientEvent.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &clientEvent);
                    continue;
                }
                char data[1024];
                const ssize_t got = ::read(ready[i].data.fd, data, sizeof data);
                if (got <= 0) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
                    ::close(ready[i].data.fd);
                    continue;
                }
                pending.insert(pending.end(), data, data + got);
                while (pending.size() >= 12) {
                    std::int32_t xy[2];
                    std::memcpy(xy, pending.data() + 4, 8);
                    XTestFakeMotionEvent(display, -1, xy[0], xy[1], CurrentTime);
                    XFlush(display);
                    pending.erase(pending.begin(), pending.begin() + 12);
                }
            }
        }
        if (client >= 0) ::close(client);
        ::close(epoll);
        XCloseDisplay(display);
    }

    Poco::Net::ServerSocket _listener;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

Packet receive(Phone& phone)
{
    return Phone::decode(phone.receiveFrame());
}

void sendFrame(Phone& phone, const ByteVector& frame)
{
    phone.socket().sendBytes(frame.data(), static_cast<int>(frame.size()));
}

ByteVector actionFrame(const char* name, int x, int y)
{
    Action action;
    action.setName(name);
    action.setExtras(Extras().setValues({Extra().setValue(std::to_string(x)), Extra().setValue(std::to_string(y))}));
    return client_frames::frameOf(Packet().setAction(7).setID(kRemoteId).setSource("phone").setRun(action));
}

int argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argument(argc, argv, "--rounds", 2000);
    const int seconds = argument(argc, argv, "--seconds", 10);
    const int rate = argument(argc, argv, "--rate", 1000);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "mainroad_bench needs an X display ($DISPLAY)\n");
        return 2;
    }
    PointerPoller poller;
    if (!poller.ok()) {
        std::fprintf(stderr, "the display does not open\n");
        return 2;
    }

    ServerProcess server;
    server.setEnv("XDG_SESSION_TYPE", "x11");
    server.setConfigOverrides(R"({"interfaces": {"http": {"enable": false}}})");
    const std::string root = server.home() + "/fixture/pointer";
    writeFile(root + "/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Pointer\n");
    writeFile(root + "/remote.lua",
              "count = 0\n"
              "actions.go = function(x, y) libs.mouse.moveto(x, y) end\n"
              "actions.tick = function(x, y) count = count + 1 libs.mouse.moveto(x, y) end\n"
              "actions.report = function() libs.device.toast(tostring(count)) end\n");
    writeFile(root + "/layout.xml", "<layout><button id='go' text='Go' onclick='go'/></layout>");
    server.start({"--remotes=" + server.home() + "/fixture"});
    if (!server.waitForOutput("ready (waiting for connection", std::chrono::milliseconds(30000))) {
        std::fprintf(stderr, "the server did not start:\n%s%s\n", server.output().c_str(), server.error().c_str());
        return 1;
    }

    Phone phone(server.tcpPort());
    phone.socket().setNoDelay(true);
    phone.socket().setReceiveTimeout(Poco::Timespan(30, 0));
    phone.handshake();
    phone.send(phone.authentication(""));
    receive(phone);
    phone.send(Packet().setAction(3).setID(kRemoteId).setSource("phone"));
    receive(phone);

    RawMover raw;
    Poco::Net::StreamSocket rawSocket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(raw.port())));
    rawSocket.setNoDelay(true);

    // Single actions, each waited for: server and raw interleaved so both see the same
    // machine load. Each round goes to a new position.
    std::vector<double> serverTimes, rawTimes;
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto target = positionOf(2 * i);
        const ByteVector frame = actionFrame("go", target.first, target.second);
        const Clock::time_point sent = Clock::now();
        sendFrame(phone, frame);
        const Clock::time_point seen = poller.waitFor(target);
        if (seen == Clock::time_point::max()) ++lost; else serverTimes.push_back(micros(seen - sent));

        const auto rawTarget = positionOf(2 * i + 1);
        char rawFrame[12] = {0, 0, 0, 8};
        const std::int32_t xy[2] = {rawTarget.first, rawTarget.second};
        std::memcpy(rawFrame + 4, xy, 8);
        const Clock::time_point rawSent = Clock::now();
        rawSocket.sendBytes(rawFrame, 12);
        const Clock::time_point rawSeen = poller.waitFor(rawTarget);
        if (rawSeen != Clock::time_point::max()) rawTimes.push_back(micros(rawSeen - rawSent));
    }
    const Percentiles s = percentiles(serverTimes);
    const Percentiles r = percentiles(rawTimes);
    std::printf("action frame to pointer moved (%d rounds, %d not seen)\n", rounds, lost);
    std::printf("  server: p50 %8.1f us  p99 %8.1f us\n", s.p50, s.p99);
    std::printf("  raw:    p50 %8.1f us  p99 %8.1f us\n", r.p50, r.p99);
    std::printf("  ratio:  p50 %8.2f     p99 %8.2f\n", s.p50 / r.p50, s.p99 / r.p99);

    // Sustained: `rate` actions per second for `seconds`, paced on a fixed schedule; a
    // poller thread notes when each position is first seen (positions are unique).
    const int total = rate * seconds;
    std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
    std::vector<Clock::time_point> seenAt(static_cast<std::size_t>(total), Clock::time_point::max());
    std::atomic<bool> sending{true};
    const int base = 2 * rounds + 1;
    std::thread watcher([&] {
        PointerPoller own;
        while (sending) {
            const auto at = own.pointer();
            const Clock::time_point now = Clock::now();
            const int low = at.first - 10, high = at.second - 10;
            if (low < 0 || low >= 1000 || high < 0) continue;
            // Positions repeat every 600 000 numbers, more than are sent.
            const int seq = ((high * 1000 + low - base) % 600000 + 600000) % 600000;
            if (seq < total && seenAt[static_cast<std::size_t>(seq)] == Clock::time_point::max())
                seenAt[static_cast<std::size_t>(seq)] = now;
        }
    });
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        const auto target = positionOf(base + i);
        const ByteVector frame = actionFrame("tick", target.first, target.second);
        sentAt[static_cast<std::size_t>(i)] = Clock::now();
        sendFrame(phone, frame);
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    phone.send(Packet().setAction(7).setID(kRemoteId).setSource("phone").setRun(Action().setName("report")));
    std::string counted;
    for (;;) {
        const Packet reply = receive(phone);
        if (reply.getRun().getName() == "@toast") {
            counted = reply.getRun().getExtras().getValues()[0].getValue();
            break;
        }
    }
    sending = false;
    watcher.join();
    std::vector<double> latencies;
    for (int i = 0; i < total; ++i)
        if (seenAt[static_cast<std::size_t>(i)] != Clock::time_point::max())
            latencies.push_back(micros(seenAt[static_cast<std::size_t>(i)] - sentAt[static_cast<std::size_t>(i)]));
    const Percentiles sustained = percentiles(latencies);
    std::printf("sustained: %d actions in %.2f s (%.0f/s); the script counted %s (%s)\n", total, sendSeconds,
                total / sendSeconds, counted.c_str(), counted == std::to_string(total) ? "none lost" : "LOST");
    std::printf("  pointer seen for %zu of them: p50 %8.1f us  p99 %8.1f us\n", sustained.samples, sustained.p50,
                sustained.p99);

    server.writeLine("exit");
    server.waitForExit();
    return counted == std::to_string(total) ? 0 : 1;
}
