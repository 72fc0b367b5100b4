#include "Interface/HTTP/ChunkRelay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Relays the chunked request `input` (head and body) as a worker reads it: the gate's
// framing holds at most `held` bytes of it, the rest comes from the connection `step`
// bytes at a time. Returns the relayed bytes then "|" and what follows the body, or
// "throws" when the relay refuses the body.
std::string relay(const std::string& input, std::size_t step, std::size_t held = 4)
{
    RequestFraming framing;
    std::string bytes = input.substr(0, input.find("\r\n\r\n") + 4);
    std::size_t given = bytes.size();
    RequestFraming::Step next = framing.advance(bytes);
    EXPECT_EQ(RequestFraming::Step::HeadComplete, next);
    framing.readBody(held);
    while (given < input.size() && (next = framing.advance(bytes)) == RequestFraming::Step::More)
        bytes += input[given++];
    if (next != RequestFraming::Step::Large && next != RequestFraming::Step::HeadComplete)
        return "not handed over";
    std::string rest = framing.handOverChunks(bytes);
    ChunkRelay chunks(framing, rest);
    const ChunkRelay::Source source = [&](char* into, int length) {
        const std::size_t n = std::min({step, static_cast<std::size_t>(length), input.size() - given});
        std::memcpy(into, input.data() + given, n);
        given += n;
        return static_cast<int>(n);
    };
    std::string out;
    char buffer[7];
    try
    {
        while (!chunks.done())
            out.append(buffer, chunks.next(buffer, sizeof(buffer), source));
    }
    catch (const ChunkedBodyException&)
    {
        return "throws";
    }
    return out + "|" + chunks.rest() + input.substr(given);
}

TEST(ChunkRelay, ReencodesTheChunksItReadsAndKeepsWhatFollows)
{
    const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string body;
        std::string relayed;
    };
    const Case cases[] = {
        {"extensions and a trailer dropped, what follows kept", "3;x=1\r\nabc\r\n5\r\n01234\r\n0\r\nT: 1\r\n\r\nGET",
         "3\r\nabc\r\n5\r\n01234\r\n0\r\n\r\n|GET"},
        {"a malformed chunk after the hand-over", "3\r\nabc\r\n5\r\n01234\r\n2;\r\nab\r\n0\r\n\r\n", "throws"},
        {"an end before the last chunk", "3\r\nabc\r\n5\r\n012", "throws"},
    };
    for (const Case& c : cases)
        for (std::size_t step : {std::size_t(1), std::size_t(1000)})
        {
            const std::string got = relay(head + c.body, step);
            // The decoded bytes may come in other pieces: compare them decoded.
            if (c.relayed == "throws")
                EXPECT_EQ("throws", got) << c.name << ", step " << step;
            else
            {
                RequestFraming again;
                std::string bytes = head + got.substr(0, got.find('|'));
                ASSERT_EQ(RequestFraming::Step::HeadComplete, again.advance(bytes)) << c.name;
                again.readBody(1 << 20);
                ASSERT_EQ(RequestFraming::Step::Complete, again.advance(bytes)) << c.name << ", step " << step;
                again.rewrite(bytes);
                EXPECT_EQ("abc01234", bytes.substr(bytes.find("\r\n\r\n") + 4)) << c.name;
                EXPECT_EQ(c.relayed.substr(c.relayed.find('|')), got.substr(got.find('|'))) << c.name;
                EXPECT_EQ(0u, got.find("3\r\nabc\r\n")) << c.name;  // the bytes the gate held come first
                EXPECT_EQ(got.find('|') - 5, got.find("0\r\n\r\n")) << c.name;
            }
        }
}

} // namespace
