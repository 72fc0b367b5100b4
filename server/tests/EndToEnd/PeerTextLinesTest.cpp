// What a peer's bytes make the real binary write, before it authenticated and after: a
// frame of every payload mode, naming its own connection or one the server does not
// know, over TCP and UDP, stays within the peers' throttle; and a Source of any bytes
// reaches every line that names the peer only as a short text without a control or
// direction character, in mode "none" as with security on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/UUID.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/HttpCall.h"
#include "Interface/PeerLog.h"
#include "NotingServer.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kPassword = "correct horse";

// Reads and forgets the replies the server has sent so far, without waiting, in step
// with its frames: a reply of a long Source comes in several reads.
void skipReplies(Phone& phone)
{
    try {
        phone.skipReceived();
    } catch (Poco::Exception&) {
        // Closed: the next send finds out.
    }
}

// The log's lines since `from` bytes, split at line ends.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Why `line` is not a clean line of the log ("" when it is): it starts with a time stamp
// of this century, is valid UTF-8 without a control character (C0, DEL, C1), a line or
// paragraph separator or a direction control, and holds at most 400 bytes.
std::string flawOf(const std::string& line)
{
    static const std::regex stamp("^20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\(");
    if (!std::regex_search(line, stamp))
        return "no time stamp of its own";
    if (line.size() > 400)
        return "longer than 400 bytes";
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char lead = static_cast<unsigned char>(line[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > line.size())
            return "malformed UTF-8 at " + std::to_string(i);
        unsigned int code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(line[i + k]);
            if ((next & 0xC0) != 0x80)
                return "malformed UTF-8 at " + std::to_string(i);
            code = (code << 6) | (next & 0x3F);
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029
            || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
            return "character U+" + std::to_string(code) + " at " + std::to_string(i);
        i += length;
    }
    return std::string();
}

class PeerTextLinesTest : public NotingServerTest
{
protected:
    void secure()
    {
        const std::string body = std::string("{\"security\": {\"mode\": \"anonymous\", \"password\": \"") + kPassword + "\"}}";
        ASSERT_EQ(200, httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}}, body).status);
    }

    void mark()
    {
        _logSize = 0;
        _logSize = settled().size();
        _start = std::chrono::steady_clock::now();
    }

    // The windows of the peers' throttle begun since mark, one more for a window under
    // way at the mark.
    std::size_t windows() const
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - _start);
        return static_cast<std::size_t>(seconds.count()) / 10 + 2;
    }

    std::string since() const { return readFile(server.logFile()).substr(_logSize); }

    // What the log got since mark, once it stopped growing (its lines reach the file
    // within a tenth of a second).
    std::string settled() const
    {
        std::string text = since();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::string later = since();
            if (later.size() == text.size())
                return later;
            text = std::move(later);
        }
        return text;
    }

    // A phone of `from` after its handshake, and its authentication when `authenticated`.
    std::unique_ptr<Phone> connect(const std::string& from, bool authenticated)
    {
        auto phone = std::make_unique<Phone>(server.tcpPort(), from);
        phone->handshake();
        if (authenticated) {
            phone->send(phone->authentication(phone->answer(kPassword)));
            phone->receiveFrame();
        }
        return phone;
    }

private:
    std::chrono::steady_clock::time_point _start;
    std::size_t _logSize = 0;
};

// The frame of a keep-alive under `key`, its mode byte set to `mode`; a mode other than
// the plain and the password's carries `id` after it, as a connection's frames do.
ByteVector modeFrame(int mode, const Poco::UUID& id)
{
    ByteVector frame = client_frames::frameOf(Packet().setKeepAlive(true).setSource("phone"), mode == 0 ? "" : kPassword);
    frame[4] = static_cast<char>(mode);
    if (mode >= 2) {
        char raw[16];
        id.copyTo(raw);
        frame.insert(frame.begin() + 5, raw, raw + 16);
        client_frames::setFrameLength(frame, static_cast<std::uint32_t>(frame.size() - 4));
    }
    return frame;
}

} // namespace

// Every payload mode byte (0-255), naming the connection's own id and one the server
// does not know, over TCP and over UDP, before authentication and after, 200 frames a
// row: the log grows by at most the throttle's bytes per window (the one line of each
// login that authenticated aside).
TEST_F(PeerTextLinesTest, FramesOfEveryPayloadModeStayWithinTheThrottlesBytes)
{
    secure();
    mark();
    const Poco::UUID stranger("5f0e3c2a-9b1d-4e6f-8a7c-0d1e2f3a4b5c");
    const int kFrames = 200;
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.24.1", 0));
    const Poco::Net::SocketAddress udpTarget("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    int logins = 0;
    for (bool authenticated : {false, true}) {
        std::unique_ptr<Phone> phone = connect("127.0.24.1", authenticated);
        logins += authenticated ? 1 : 0;
        for (bool overUdp : {false, true})
            for (int mode = 0; mode < 256; ++mode)
                for (bool known : {true, false}) {
                    const ByteVector frame = modeFrame(mode, known ? phone->session() : stranger);
                    if (overUdp) {
                        // Ten frames a datagram.
                        ByteVector datagram;
                        for (int i = 0; i < 10; ++i)
                            datagram.insert(datagram.end(), frame.begin(), frame.end());
                        for (int i = 0; i < kFrames / 10; ++i)
                            udp.sendTo(datagram.data(), static_cast<int>(datagram.size()), udpTarget);
                        continue;
                    }
                    ByteVector all;
                    for (int i = 0; i < kFrames; ++i)
                        all.insert(all.end(), frame.begin(), frame.end());
                    try {
                        phone->socket().sendBytes(all.data(), static_cast<int>(all.size()));
                        skipReplies(*phone);
                    } catch (Poco::Exception&) {
                        // Closed by the server: the next rows go on a new connection.
                        phone = connect("127.0.24.1", authenticated);
                        logins += authenticated ? 1 : 0;
                    }
                }
    }
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::string sample;
    for (const std::string& line : linesOf(settled()))
        if (line.find(": authenticated ") == std::string::npos) {
            bytes += line.size() + 1;
            if (++count < 20)
                sample += line.substr(0, 200) + "\n";
        }
    EXPECT_LE(bytes, windows() * PeerLog::kWindowBytes) << count << " lines after " << logins << " logins, such as:\n" << sample;
}

// As measured: one TCP connection sending 21-byte frames (a length, the mode byte 2 and
// the id of a connection the server does not know), then one UDP sender of the same
// frames, 2 s each, in mode "none": the log grows by at most the throttle's bytes.
TEST_F(PeerTextLinesTest, FramesNamingAnUnknownConnectionStayWithinTheThrottle)
{
    mark();
    const Poco::UUID stranger("5f0e3c2a-9b1d-4e6f-8a7c-0d1e2f3a4b5c");
    ByteVector frame = {0, 0, 0, 17, 2};
    char raw[16];
    stranger.copyTo(raw);
    frame.insert(frame.end(), raw, raw + 16);
    ByteVector batch;
    for (int i = 0; i < 100; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());
    std::size_t frames = 0;
    {
        Phone phone(server.tcpPort(), "127.0.26.1");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        try {
            while (std::chrono::steady_clock::now() < end) {
                phone.socket().sendBytes(batch.data(), static_cast<int>(batch.size()));
                frames += 100;
            }
        } catch (Poco::Exception&) {
            // Closed by the server: its frames are over.
        }
    }
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.26.2", 0));
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        udp.sendTo(batch.data(), static_cast<int>(batch.size()), target);
        frames += 100;
    }
    const std::string log = settled();
    EXPECT_LE(log.size(), windows() * PeerLog::kWindowBytes) << frames << " frames sent; "
                                                             << linesOf(log).size() << " lines";
}

// Sources of line breaks and a forged time stamp, NEL, U+2028, U+202E, ESC and BEL,
// malformed UTF-8, C1 controls as characters and as raw bytes, each sent by 3 phones
// making a few requests after their login (some naming the Source as a remote's id), and as measured 20 phones whose 60 000-character
// Source holds line breaks, a forged time stamp, ESC and BEL, each making 20 requests; and
// a web request whose Origin holds a Latin-1 byte and NEL: in mode "none" and with
// security on, every line the log gets starts with its own time stamp, holds no control or
// direction character, and is at most 400 bytes long.
TEST_F(PeerTextLinesTest, EveryLineNamingAPeersSourceIsCleanInEveryMode)
{
    std::string forging;
    while (forging.size() < 60000)
        forging += "s\n1999-12-31 23:59:59 (F) App: forged\x1B[2J\x07\r";
    forging.resize(60000);
    struct Row
    {
        const char* name;
        std::string source;
        int phones;
        int requests;
    };
    const std::vector<Row> rows = {
        {"line breaks and a forged time stamp", "phone\n1999-12-31 23:59:59 (F) App: forged\r\nmore", 3, 7},
        {"NEL", "phone\xC2\x85" "1999-12-31 23:59:59 (F) App: forged", 3, 3},
        {"line separator", "phone\xE2\x80\xA8next", 3, 3},
        {"right-to-left override", "phone\xE2\x80\xAE" "enohp", 3, 3},
        {"ESC and BEL", "phone\x1B[2J\x1B]0;title\x07", 3, 3},
        {"malformed UTF-8", "phone\xFF\xFE\xC3(\xE2\x82", 3, 3},
        {"C1 as characters and raw bytes", "phone\xC2\x9B" "31m\x9B" "31m\x85", 3, 3},
        {"60 000 characters", forging, 20, 20},
    };
    for (bool security : {false, true}) {
        if (security)
            secure();
        mark();
        int row = 0;
        for (const Row& r : rows) {
            ++row;
            for (int p = 0; p < r.phones; ++p) {
                Phone phone(server.tcpPort(), "127.0.25." + std::to_string(row * 20 + p));
                phone.send(Packet().setAction(0).setVersion(10).setSource(r.source).setPassword("nonce"));
                const Packet hello = Phone::decode(phone.receiveFrame());
                const std::string answer =
                    security ? client_frames::sha256Hex(hello.getPassword() + kPassword + "nonce") : std::string();
                Packet auth = phone.authentication(answer);
                auth.setSource(r.source);
                phone.send(auth);
                phone.receiveFrame();
                // Ids are the peer's text too: a remote that is there and one of the Source's.
                const std::vector<Packet> requests = {Packet().setAction(2).setSource(r.source),
                                                      Packet().setAction(3).setID(kNotingRemoteId).setSource(r.source),
                                                      Packet().setAction(100).setSource(r.source),
                                                      Packet().setAction(3).setID(r.source).setSource(r.source),
                                                      Packet().setAction(8).setID(r.source).setSource(r.source),
                                                      Phone::action(r.source, "mark", {"x"}).setSource(r.source),
                                                      Packet().setAction(4).setID(r.source).setSource(r.source)};
                for (int i = 0; i < r.requests; ++i) {
                    phone.send(requests[i % requests.size()]);
                    skipReplies(phone);
                }
                phone.send(Packet().setAction(1).setSource(r.source));
                phone.receiveFrame();
            }
        }
        httpCall(server.httpPort(), "/system/status", {{"Origin", "http://caf\xE9\xC2\x85.example"}});
        const std::vector<std::string> lines = linesOf(settled());
        EXPECT_FALSE(lines.empty());
        std::size_t flawed = 0;
        std::string sample;
        std::string previous;
        for (const std::string& line : lines) {
            const std::string flaw = flawOf(line);
            if (!flaw.empty() && ++flawed <= 10)
                sample += flaw + ": " + line.substr(0, 120) + " (after: " + previous.substr(0, 100) + ")" + "\n";
            previous = line;
        }
        EXPECT_EQ(0u, flawed) << (security ? "security on: " : "mode none: ") << "of " << lines.size() << " lines, "
                              << flawed << " flawed, such as:\n" << sample;
    }
}
