// The main road under an X display: from a client's action frame on TCP to the
// pointer moved. The real server binary runs a remote whose action moves the pointer
// to its extras; beside it, in the same run, a raw baseline: a plain epoll loop that
// receives a loopback TCP frame and calls XTestFakeMotionEvent and XFlush. A watcher
// thread on an X connection of its own selects pointer motion on the root window and
// stamps each MotionNotify as it arrives, so the sending thread never polls the
// display and every move is seen or counted lost.
//
// Two runs, each on both sides: at low load, one action at a time, each waited for
// (server and raw interleaved); under load, `rate` actions per second for `seconds`
// on each side, paced on a fixed schedule (in alternating one-second slices). Prints p50 and p99 of both, their
// ratios and the moves never seen; under load the script also counts its actions.
//
// Usage: mainroad_bench [--rounds N] [--seconds N] [--rate N]   (needs $DISPLAY; run
// it on a display of its own: windows of other clients under the pointer may take the
// motion events from the root window)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

// The pointer position a sequence number maps to: unique over 600 000 numbers.
std::pair<int, int> positionOf(int seq)
{
    return {10 + seq % 1000, 10 + (seq / 1000) % 600};
}

// The sequence number of a position (below 600 000), or -1 for a position no number has.
int sequenceOf(int x, int y)
{
    if (x < 10 || x >= 1010 || y < 10 || y >= 610) return -1;
    return (y - 10) * 1000 + (x - 10);
}

// A thread with an X connection of its own that selects pointer motion on the root
// window and stamps each MotionNotify with the time it arrived, by the sequence
// number of its position (the first arrival counts).
class MotionWatcher
{
public:
    MotionWatcher() : _display(XOpenDisplay(nullptr)), _seenAt(600000)
    {
        if (!_display) return;
        XSelectInput(_display, DefaultRootWindow(_display), PointerMotionMask);
        XSync(_display, False);
        _thread = std::thread([this] { run(); });
    }
    ~MotionWatcher()
    {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_display) XCloseDisplay(_display);
    }
    bool ok() const { return _display != nullptr; }

    // When the move to `seq` was seen; max() when it was not (yet).
    Clock::time_point seenAt(int seq) const
    {
        const long long ticks = _seenAt[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
        return ticks == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(ticks));
    }

    // Waits until the move to `seq` was seen or the deadline passed; seenAt(seq).
    Clock::time_point waitFor(int seq, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _seen.wait_until(lock, deadline, [&] { return seenAt(seq) != Clock::time_point::max(); });
        return seenAt(seq);
    }

    // Waits until every move of [first, first + count) was seen or the deadline
    // passed; the number not seen.
    int waitForAll(int first, int count, Clock::time_point deadline)
    {
        const auto missing = [&] {
            int lost = 0;
            for (int seq = first; seq < first + count; ++seq)
                if (seenAt(seq) == Clock::time_point::max()) ++lost;
            return lost;
        };
        std::unique_lock<std::mutex> lock(_mutex);
        _seen.wait_until(lock, deadline, [&] { return missing() == 0; });
        return missing();
    }

private:
    void run()
    {
        pollfd ready{ConnectionNumber(_display), POLLIN, 0};
        while (!_stop) {
            bool any = false;
            while (XPending(_display) > 0) {
                XEvent event;
                XNextEvent(_display, &event);
                const Clock::time_point now = Clock::now();
                if (event.type != MotionNotify) continue;
                const int seq = sequenceOf(event.xmotion.x_root, event.xmotion.y_root);
                if (seq < 0) continue;
                long long expected = 0;
                _seenAt[static_cast<std::size_t>(seq)].compare_exchange_strong(
                    expected, static_cast<long long>(now.time_since_epoch().count()), std::memory_order_release);
                any = true;
            }
            if (any) {
                std::lock_guard<std::mutex> lock(_mutex);
                _seen.notify_all();
            }
            ::poll(&ready, 1, 20);
        }
    }

    Display* _display;
    std::vector<std::atomic<long long>> _seenAt;  // steady clock ticks, 0: not seen
    std::mutex _mutex;
    std::condition_variable _seen;
    std::atomic<bool> _stop{false};
    std::thread _thread;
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
    const int warmUp = 20;
    const int total = rate * seconds;
    if (2 * (warmUp + rounds) + 2 * total > 600000) {
        std::fprintf(stderr, "too many actions for the unique positions: fewer rounds, seconds or a lower rate\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "mainroad_bench needs an X display ($DISPLAY)\n");
        return 2;
    }
    MotionWatcher watcher;
    if (!watcher.ok()) {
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

    // Sends the move to `seq` through the server (action `name`) or the raw loop; the time it left.
    const auto sendMove = [&](bool toServer, const char* name, int seq) {
        const auto target = positionOf(seq);
        if (toServer) {
            const ByteVector frame = actionFrame(name, target.first, target.second);
            const Clock::time_point sent = Clock::now();
            sendFrame(phone, frame);
            return sent;
        }
        char rawFrame[12] = {0, 0, 0, 8};
        const std::int32_t xy[2] = {target.first, target.second};
        std::memcpy(rawFrame + 4, xy, 8);
        const Clock::time_point sent = Clock::now();
        rawSocket.sendBytes(rawFrame, 12);
        return sent;
    };

    // Low load: one action at a time, each waited for; server and raw interleaved so
    // both see the same machine. Each round goes to a new position.
    std::vector<double> lowTimes[2];  // 0: server, 1: raw
    int lowLost[2] = {0, 0};
    for (int i = 0; i < warmUp + rounds; ++i) {
        for (int side = 0; side < 2; ++side) {
            const int seq = 2 * i + side;
            const Clock::time_point sent = sendMove(side == 0, "go", seq);
            const Clock::time_point seen = watcher.waitFor(seq, sent + std::chrono::seconds(2));
            if (i < warmUp) continue;
            if (seen == Clock::time_point::max())
                ++lowLost[side];
            else
                lowTimes[side].push_back(micros(seen - sent));
        }
    }

    // Under load: `rate` actions per second on a fixed schedule, in slices of one
    // second that alternate between the server and the raw loop (so drift of the
    // machine hits both alike), `seconds` slices each; a slice ends when all its moves
    // were seen, or 2 s after its last, and the moves not seen then are lost.
    std::vector<double> loadTimes[2];
    int loadLost[2] = {0, 0};
    double sendSeconds[2] = {0, 0};
    int next = 2 * (warmUp + rounds);
    for (int slice = 0; slice < seconds; ++slice) {
        for (int side = 0; side < 2; ++side) {
            const int first = next;
            next += rate;
            std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(rate));
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < rate; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
                sentAt[static_cast<std::size_t>(i)] = sendMove(side == 0, "tick", first + i);
            }
            sendSeconds[side] += std::chrono::duration<double>(Clock::now() - start).count();
            loadLost[side] += watcher.waitForAll(first, rate, Clock::now() + std::chrono::seconds(2));
            for (int i = 0; i < rate; ++i) {
                const Clock::time_point seen = watcher.seenAt(first + i);
                if (seen != Clock::time_point::max())
                    loadTimes[side].push_back(micros(seen - sentAt[static_cast<std::size_t>(i)]));
            }
        }
    }
    phone.send(Packet().setAction(7).setID(kRemoteId).setSource("phone").setRun(Action().setName("report")));
    std::string counted;
    for (;;) {
        const Packet reply = receive(phone);
        if (reply.getRun().getName() == "@toast") {
            counted = reply.getRun().getExtras().getValues()[0].getValue();
            break;
        }
    }

    const auto report = [](const char* title, const std::vector<double>* times, const int* lost, int sent) {
        const Percentiles s = percentiles(times[0]);
        const Percentiles r = percentiles(times[1]);
        std::printf("%s\n", title);
        std::printf("  server: p50 %8.1f us  p99 %8.1f us  (%d of %d moves not seen)\n", s.p50, s.p99, lost[0], sent);
        std::printf("  raw:    p50 %8.1f us  p99 %8.1f us  (%d of %d moves not seen)\n", r.p50, r.p99, lost[1], sent);
        std::printf("  ratio:  p50 %8.2fx    p99 %8.2fx\n", s.p50 / r.p50, s.p99 / r.p99);
    };
    const std::string lowTitle = "low load: one action at a time, each waited for (" + std::to_string(rounds) + " rounds)";
    report(lowTitle.c_str(), lowTimes, lowLost, rounds);
    const std::string loadTitle = "under load: " + std::to_string(rate) + " actions/s for " + std::to_string(seconds) +
                                  " s (sent in " + std::to_string(sendSeconds[0]).substr(0, 5) + " s and " +
                                  std::to_string(sendSeconds[1]).substr(0, 5) + " s)";
    report(loadTitle.c_str(), loadTimes, loadLost, total);
    std::printf("  the script counted %s of %d actions (%s)\n", counted.c_str(), total,
                counted == std::to_string(total) ? "none lost" : "LOST");

    server.writeLine("exit");
    server.waitForExit();
    return counted == std::to_string(total) ? 0 : 1;
}
