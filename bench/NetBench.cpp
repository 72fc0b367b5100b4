// Load client of the network interfaces. Runs the real server binary on
// loopback (temporary HOME, free ports) beside a raw echo server of our own
// that answers every frame with a frame of the size the server's reply has,
// and prints, for each measure, the server's figure, the echo's and the ratio:
//   - round trip of a sync-hash request on an authenticated connection (p50,
//     p99), plain and encrypted;
//   - throughput with 64 clients keeping 16 requests in flight each;
//   - resident memory per idle authenticated connection;
// and, to tell the interface's share from the protocol work's, the TCP
// interface alone in this process with a host that answers at once.
//
// Usage: net_bench [--server PATH] [--seconds N] [--idle N] [--rounds N] [--no-log]
// (--no-log runs the server with log.enable false, to tell the cost of its log lines).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUID.h>

#include "App/Engine.h"
#include "Fakes/ClientFrames.h"
#include "Fakes/FreePort.h"
#include "Interface/InterfaceHost.h"
#include "Interface/TCPInterface.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPassphrase = "net-bench-passphrase";
const char* const kPassword = "bench-password";

// ---------------------------------------------------------------- helpers

using client_frames::decodeFrame;
using client_frames::frameOf;
using client_frames::sha256Hex;
using client_frames::takeFrame;

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads one whole frame (blocking).
ByteVector readFrame(int fd, ByteVector& pending)
{
    ByteVector frame;
    for (;;) {
        if (takeFrame(pending, frame))
            return frame;
        char data[65536];
        const ssize_t n = ::recv(fd, data, sizeof(data), 0);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        pending.insert(pending.end(), data, data + n);
    }
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// ---------------------------------------------------------------- the server under test

// What an interrupted bench (Ctrl-C, SIGTERM, SIGHUP) ends and removes before it goes:
// the server it runs and that server's home. Set while a server runs; read only by
// the signal handler, which uses only calls that are safe there.
char gHome[4096];
volatile sig_atomic_t gServer = 0;

void onInterrupt(int signalNumber)
{
    if (gServer > 0) {
        ::kill(gServer, SIGKILL);
        ::waitpid(gServer, nullptr, 0);
    }
    if (gHome[0] != '\0') {
        const pid_t remover = ::fork();
        if (remover == 0) {
            ::execlp("rm", "rm", "-rf", "--", gHome, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (remover > 0)
            ::waitpid(remover, nullptr, 0);
    }
    ::_exit(128 + signalNumber);
}

// Names the home the handler removes; an empty text: none.
void removeOnInterrupt(const std::string& home)
{
    gHome[0] = '\0';
    if (!home.empty() && home.size() < sizeof(gHome)) {
        std::memcpy(gHome + 1, home.c_str() + 1, home.size());  // the first byte last: whole or empty
        gHome[0] = home[0];
    }
}

class ServerUnderTest
{
public:
    // Starts the server on ports free a moment before; when one of them was taken in
    // between (an interface could not start), starts it again on others.
    ServerUnderTest(const std::string& binary, bool encrypted, bool logging) : _encrypted(encrypted)
    {
        const int attempts = 5;
        for (int attempt = 1;; ++attempt) {
            try {
                if (launch(binary, logging))
                    return;
            } catch (...) {
                stop();
                throw;
            }
            stop();
            if (attempt == attempts)
                throw std::runtime_error("the server found a port taken " + std::to_string(attempts) + " times");
            std::fprintf(stderr, "net_bench: a port was taken before the server bound it; trying others\n");
        }
    }

    ~ServerUnderTest() { stop(); }

    // A connection that has done the handshake and the authentication.
    int authenticatedConnection()
    {
        const int fd = connectTo(_port);
        if (fd < 0)
            throw std::runtime_error("connect failed");
        ByteVector pending;
        Packet hello;
        hello.setAction(0).setVersion(10).setSource("bench").setPassword("client-nonce");
        ByteVector frame = frameOf(hello, "");
        writeAll(fd, frame.data(), frame.size());
        const Packet reply = decodeFrame(readFrame(fd, pending), "");
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
        Packet auth;
        auth.setAction(1).setSource("bench").setCapabilities(caps);
        if (_encrypted)
            auth.setPassword(sha256Hex(reply.getPassword() + kPassword + "client-nonce"));
        frame = frameOf(auth, "");
        writeAll(fd, frame.data(), frame.size());
        const Packet answer = decodeFrame(readFrame(fd, pending), _encrypted ? kPassword : "");
        if (answer.getSecurity() == 2)
            throw std::runtime_error("authentication failed");
        return fd;
    }

    ByteVector request() const
    {
        Packet packet;
        packet.setAction(10).setSource("bench");
        return frameOf(packet, _encrypted ? kPassword : "");
    }

    int port() const { return _port; }
    pid_t pid() const { return _pid; }

private:
    // Makes a temporary home with a configuration on free ports and starts the server
    // there; true once it is ready with every interface started, false when an
    // interface could not start. Throws when the server does not start at all.
    bool launch(const std::string& binary, bool logging)
    {
        _home = Poco::TemporaryFile::tempName();
        removeOnInterrupt(_home);
        Poco::File(_home + "/.zrserver").createDirectories();
        _port = freePort();
        std::ofstream(_home + "/.zrserver/zrserver.key") << kPassphrase << "\n";
        std::string password;
        if (_encrypted) {
            Poco::Crypto::CipherKey key("aes-256-cbc", kPassphrase, "", 2000, "md5");
            password = Poco::Crypto::CipherFactory::defaultFactory().createCipher(key)->encryptString(
                kPassword, Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
        }
        std::ofstream config(_home + "/.zrserver/zrserver.config");
        config << "{ \"interfaces\": { \"tcp\": { \"port\": " << _port << " }, \"udp\": { \"port\": " << freePort()
               << " }, \"ad\": { \"port\": " << freePort() << " }, \"http\": { \"enable\": false },"
               << " \"bt\": { \"enable\": false } }, \"updates\": { \"auto-check\": false }";
        if (!logging)
            config << ", \"log\": { \"enable\": false }";
        if (_encrypted)
            config << ", \"security\": { \"mode\": \"anonymous\", \"encryption\": true, \"password\": \"" << password
                   << "\" }";
        config << " }\n";
        config.close();

        const std::string outputPath = _home + "/output.txt";
        int input[2];
        if (::pipe(input) != 0)
            throw std::runtime_error("pipe failed");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(input[0], 0);
            const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(output, 1);
            ::dup2(null, 2);
            ::close(input[1]);
            ::setenv("HOME", _home.c_str(), 1);
            if (::chdir(_home.c_str()) != 0)
                ::_exit(127);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        _stdin = input[1];
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        gServer = _pid;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::ifstream in(outputPath);
            const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (output.find("ready (waiting for connection") != std::string::npos)
                return output.find("could not start") == std::string::npos;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                gServer = 0;
                _pid = -1;
                throw std::runtime_error("the server ended before it was ready: " + binary + "\n" + output);
            }
            if (Clock::now() > deadline)
                throw std::runtime_error("the server did not start: " + binary + "\n" + output);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Ends the server (console exit; killed when it does not end) and removes its home.
    void stop()
    {
        if (_stdin >= 0) {
            const char exitLine[] = "exit\n";
            if (::write(_stdin, exitLine, sizeof(exitLine) - 1) < 0) {
            }
            ::close(_stdin);
            _stdin = -1;
        }
        if (_pid > 0) {
            int status = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(15);
            while (::waitpid(_pid, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(_pid, SIGKILL);
                    ::waitpid(_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            gServer = 0;
            _pid = -1;
        }
        if (!_home.empty()) {
            try {
                Poco::File(_home).remove(true);
            } catch (...) {
            }
            _home.clear();
            removeOnInterrupt(std::string());
        }
    }

    bool _encrypted;
    std::string _home;
    int _port = 0;
    pid_t _pid = -1;
    int _stdin = -1;
};

// ---------------------------------------------------------------- the interface alone

// The TCP interface in this process with a host that answers every packet at
// once with a sync-hash reply: the cost of the interface and the codec without
// the connection manager's protocol work.
class BareHost : public InterfaceHost
{
public:
    void registerConnection(Interface*, const Poco::UUID&, const std::string&, const std::string&, AuthMode) override {}
    void removeConnection(const Poco::UUID&) override {}
    void stopConnection(const Poco::UUID&) override {}
    std::unique_ptr<PacketHolder> receiveFromConnection(const Poco::UUID&, const PacketHolder&) override
    {
        auto reply = std::make_unique<PacketHolder>();
        reply->packet.setAction(10).setResponse(10).setHash(408).setSource("bench-host").setDestination("bench");
        return reply;
    }
    void sendFromInterface(const Poco::UUID&, PacketHolder&) override {}
    bool hasConnection(const Poco::UUID&) override { return true; }
    std::string wanAddress() override { return std::string(); }
    void refreshNetwork() override {}
    std::string getCryptoKeyForConnection(const Poco::UUID&) override { return kPassword; }
    std::string getServerPassword() override { return kPassword; }
};

// ---------------------------------------------------------------- the raw echo server

// Epoll and non-blocking sockets: every complete request frame is answered with a
// frame of replySize bytes, the answers of one read in one write. With no I/O
// threads one thread accepts and serves every client; with N, an accepting thread
// deals the clients in turn to N threads, each with its own epoll, as the server's
// TCP interface deals them to its client reactors.
class EchoServer
{
public:
    EchoServer(std::size_t replySize, std::size_t ioThreads) : _reply(replySize, 'r')
    {
        const uint32_t length = static_cast<uint32_t>(replySize - 4);
        for (int i = 0; i < 4; ++i)
            _reply[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(_listener, 128);
        socklen_t size = sizeof(address);
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size);
        _port = ntohs(address.sin_port);
        _clients.resize(65536);
        _loops.resize(std::max<std::size_t>(ioThreads, 1));
        for (int& epoll : _loops)
            epoll = ::epoll_create1(0);
        // The listener is watched by the first loop's epoll (one thread) or by an
        // epoll of the accepting thread's own.
        _acceptLoop = ioThreads == 0 ? _loops[0] : ::epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = _listener;
        ::epoll_ctl(_acceptLoop, EPOLL_CTL_ADD, _listener, &event);
        for (int epoll : _loops)
            _threads.emplace_back([this, epoll] { serve(epoll); });
        if (ioThreads > 0)
            _threads.emplace_back([this] { serve(_acceptLoop); });
    }

    ~EchoServer()
    {
        _stop = true;
        for (std::thread& thread : _threads)
            thread.join();
        for (std::unique_ptr<Client>& client : _clients) {
            if (client)
                ::close(client->fd);
        }
        for (int epoll : _loops)
            ::close(epoll);
        if (_acceptLoop != _loops[0])
            ::close(_acceptLoop);
        ::close(_listener);
    }

    int port() const { return _port; }

private:
    struct Client
    {
        int fd = -1;
        ByteVector in;
        ByteVector out;
    };

    void acceptClients()
    {
        int fd;
        while ((fd = ::accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (static_cast<std::size_t>(fd) >= _clients.size()) {
                ::close(fd);
                continue;
            }
            auto client = std::make_unique<Client>();
            client->fd = fd;
            _clients[static_cast<std::size_t>(fd)] = std::move(client);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(_loops[_nextLoop++ % _loops.size()], EPOLL_CTL_ADD, fd, &event);
        }
    }

    void serve(int epoll)
    {
        epoll_event events[256];
        char data[65536];
        while (!_stop) {
            const int n = ::epoll_wait(epoll, events, 256, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == _listener) {
                    acceptClients();
                    continue;
                }
                Client& c = *_clients[static_cast<std::size_t>(fd)];
                const ssize_t got = ::recv(fd, data, sizeof(data), 0);
                if (got <= 0) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    // Before the close: the number may be accepted again at once.
                    _clients[static_cast<std::size_t>(fd)].reset();
                    ::close(fd);
                    continue;
                }
                c.in.insert(c.in.end(), data, data + got);
                std::size_t used = 0;
                while (c.in.size() - used >= 4) {
                    const auto* b = reinterpret_cast<const unsigned char*>(c.in.data() + used);
                    const std::size_t length = (std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
                    if (c.in.size() - used < 4 + length)
                        break;
                    used += 4 + length;
                    c.out.insert(c.out.end(), _reply.begin(), _reply.end());
                }
                c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
                std::size_t sent = 0;
                while (sent < c.out.size()) {
                    const ssize_t w = ::send(fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;  // the load client always reads; a full buffer is not expected here
                    sent += static_cast<std::size_t>(w);
                }
                c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(sent));
            }
        }
    }

    ByteVector _reply;
    int _listener = -1;
    int _port = 0;
    // A client's slot is written by the accepting thread before its descriptor joins
    // an epoll, and read and reset only by the thread of that epoll.
    std::vector<std::unique_ptr<Client>> _clients;
    std::vector<int> _loops;  // one epoll per serving thread
    int _acceptLoop = -1;
    std::size_t _nextLoop = 0;  // accepting thread only
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

// ---------------------------------------------------------------- measures

struct Latency
{
    double p50 = 0;
    double p99 = 0;
};

Latency measureLatency(int fd, const ByteVector& request, int rounds)
{
    ByteVector pending;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const auto start = Clock::now();
        writeAll(fd, request.data(), request.size());
        readFrame(fd, pending);
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= rounds / 10)  // the first tenth warms up
            samples.push_back(micros);
    }
    return {percentile(samples, 0.50), percentile(samples, 0.99)};
}

// Keeps `depth` requests in flight on each connection, from `threads` client
// threads, for `seconds`; returns replies per second.
double measureThroughput(const std::vector<int>& fds, const ByteVector& request, std::size_t replySize, int depth,
                         double seconds, int threads)
{
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const int epoll = ::epoll_create1(0);
            std::vector<int> mine;
            for (std::size_t i = static_cast<std::size_t>(t); i < fds.size(); i += static_cast<std::size_t>(threads))
                mine.push_back(fds[i]);
            std::vector<std::size_t> buffered(65536, 0);
            ByteVector burst;
            for (int d = 0; d < depth; ++d)
                burst.insert(burst.end(), request.begin(), request.end());
            for (int fd : mine) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = fd;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
                writeAll(fd, burst.data(), burst.size());
            }
            long count = 0;
            epoll_event events[64];
            char data[65536];
            ByteVector refill;
            std::vector<long> outstanding(65536, depth);
            while (!stop) {
                const int n = ::epoll_wait(epoll, events, 64, 50);
                for (int i = 0; i < n; ++i) {
                    const int fd = events[i].data.fd;
                    const ssize_t got = ::recv(fd, data, sizeof(data), 0);
                    if (got <= 0)
                        continue;
                    std::size_t& have = buffered[static_cast<std::size_t>(fd)];
                    have += static_cast<std::size_t>(got);
                    const std::size_t replies = have / replySize;
                    have %= replySize;
                    count += static_cast<long>(replies);
                    refill.clear();
                    for (std::size_t r = 0; r < replies; ++r)
                        refill.insert(refill.end(), request.begin(), request.end());
                    if (!refill.empty())
                        writeAll(fd, refill.data(), refill.size());
                }
            }
            total += count;
            ::close(epoll);
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total.load()) / elapsed;
}

void latencyRun(const char* title, const std::function<int()>& connect, const ByteVector& request, int rounds)
{
    const int fd = connect();
    ByteVector pending;
    writeAll(fd, request.data(), request.size());
    const std::size_t replySize = readFrame(fd, pending).size();
    EchoServer echo(replySize, 0);
    const int echoFd = connectTo(echo.port());

    // Interleaved in four slices, so drift of the machine hits both alike.
    Latency s{}, e{};
    std::vector<double> s50, s99, e50, e99;
    for (int slice = 0; slice < 4; ++slice) {
        const Latency a = measureLatency(fd, request, rounds / 4);
        const Latency b = measureLatency(echoFd, request, rounds / 4);
        s50.push_back(a.p50);
        s99.push_back(a.p99);
        e50.push_back(b.p50);
        e99.push_back(b.p99);
    }
    s = {percentile(s50, 0.5), percentile(s99, 0.5)};
    e = {percentile(e50, 0.5), percentile(e99, 0.5)};
    std::printf("%-34s server p50 %7.1f us  p99 %7.1f us | echo p50 %7.1f us  p99 %7.1f us | ratio p50 %.2fx (goal <= 1.5)  p99 %.2fx (goal <= 2)\n",
                title, s.p50, s.p99, e.p50, e.p99, s.p50 / e.p50, s.p99 / e.p99);
    ::close(fd);
    ::close(echoFd);
}

// Throughput of the server against the echo, 64 clients x 16 in flight each, in
// four interleaved slices on fresh connections, so that drift of the machine hits
// all alike. The echo runs twice: with one thread, and with as many I/O threads as
// the server has client reactors plus an accepting thread.
void throughputRun(const char* title, const std::function<int()>& connect, const ByteVector& request,
                   double seconds)
{
    const int clients = 64;
    const int depth = 16;
    const int threads = 4;
    const int slices = 4;
    const std::size_t reactors = TCPInterfaceBase::clientThreadCount();
    const int probe = connect();
    ByteVector pending;
    writeAll(probe, request.data(), request.size());
    const std::size_t replySize = readFrame(probe, pending).size();
    ::close(probe);
    EchoServer oneThread(replySize, 0);
    EchoServer likeServer(replySize, reactors);
    double rates[3] = {0, 0, 0};  // server, one-thread echo, echo with the server's threads
    for (int slice = 0; slice < slices; ++slice) {
        for (int subject = 0; subject < 3; ++subject) {
            std::vector<int> fds;
            for (int i = 0; i < clients; ++i)
                fds.push_back(subject == 0 ? connect() : connectTo((subject == 1 ? oneThread : likeServer).port()));
            rates[subject] += measureThroughput(fds, request, replySize, depth, seconds / slices, threads) / slices;
            for (int fd : fds)
                ::close(fd);
        }
    }
    std::printf("%-34s server %9.0f replies/s | echo, 1 thread %9.0f: ratio %.2fx (goal >= 0.8) | echo, %zu+1 threads "
                "%9.0f: ratio %.2fx; server: %zu client reactor threads + 1 accepting\n",
                title, rates[0], rates[1], rates[0] / rates[1], reactors, rates[2], rates[0] / rates[2], reactors);
}

} // namespace

int main(int argc, char** argv)
{
    std::string binary = ZR_SERVER_BINARY;
    double seconds = 3;
    int idle = 1000;
    int rounds = 20000;
    bool logging = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-log") {
            logging = false;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (option == "--server")
            binary = argv[i + 1];
        else if (option == "--seconds")
            seconds = std::stod(argv[i + 1]);
        else if (option == "--idle")
            idle = std::stoi(argv[i + 1]);
        else if (option == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        ++i;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction interrupt = {};
    interrupt.sa_handler = onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signalNumber, &interrupt, nullptr);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    try {
        {
            ServerUnderTest server(binary, false, logging);
            latencyRun("round trip, sync hash, plain:", [&] { return server.authenticatedConnection(); },
                       server.request(), rounds);

            throughputRun("throughput, 64 clients x 16:", [&] { return server.authenticatedConnection(); },
                          server.request(), seconds);

            // Idle authenticated connections: what the server's resident size grows by.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long before = residentKiB(server.pid());
            std::vector<int> idleFds;
            for (int i = 0; i < idle; ++i)
                idleFds.push_back(server.authenticatedConnection());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long after = residentKiB(server.pid());
            std::printf("%-34s %d connections: resident %ld KiB -> %ld KiB, %.0f bytes each (goal < 4096)\n",
                        "memory per idle connection:", idle, before, after,
                        1024.0 * static_cast<double>(after - before) / idle);
            for (int fd : idleFds)
                ::close(fd);
        }
        {
            ServerUnderTest server(binary, true, logging);
            latencyRun("round trip, sync hash, encrypted:", [&] { return server.authenticatedConnection(); },
                       server.request(), rounds);
        }
        {
            Engine engine;
            engine.config().load();
            engine.config().set("interfaces.tcp.port", freeTcpPort());
            Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
            BareHost host;
            TCPInterface tcp(host);
            tcp.start();
            Packet packet;
            packet.setAction(10).setSource("bench");
            const auto connect = [&] { return connectTo(tcp.boundPort()); };
            latencyRun("interface alone, round trip:", connect, frameOf(packet, ""), rounds);
            throughputRun("interface alone, throughput:", connect, frameOf(packet, ""), seconds);
            tcp.stop();
        }
    } catch (std::exception& e) {
        std::fprintf(stderr, "net_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
