#include "Interface/HTTP/RequestFraming.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Frames `input` as the gate does, reading any body, whole or one byte at a time;
// returns the rewritten bytes, or "refused <status>", or "incomplete".
std::string frame(const std::string& input, bool byteByByte, std::size_t maxBody = 1024)
{
    RequestFraming framing;
    std::string bytes;
    std::size_t given = 0;
    while (given < input.size())
    {
        const std::size_t n = byteByByte ? 1 : input.size();
        bytes.append(input, given, n);
        given += n;
        RequestFraming::Step step = framing.advance(bytes);
        if (step == RequestFraming::Step::HeadComplete)
        {
            framing.readBody(maxBody);
            step = framing.advance(bytes);
        }
        if (step == RequestFraming::Step::Refused)
            return "refused " + std::to_string(framing.refusal());
        if (step == RequestFraming::Step::Complete)
        {
            bytes.append(input, given, std::string::npos);
            framing.rewrite(bytes);
            return bytes;
        }
    }
    return "incomplete";
}

struct Case
{
    const char* name;
    std::string input;
    std::string rewritten;
};

TEST(RequestFraming, RewritesWhatItAcceptsIntoOneLengthAndAPlainBody)
{
    const Case cases[] = {
        {"empty lines before, no body", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
        {"a length repeated is that length; the next request stays",
         "POST /a HTTP/1.1\r\nContent-Length: 2, 2\r\ncontent-length:2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n",
         "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n"},
        {"chunks with extensions and a trailer; Expect dropped",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nExpect: 100-continue\r\nX: 1\r\n\r\n"
         "3;name=\"v\"\r\nabc\r\nA ; x\r\n0123456789\r\n000\r\nT: 1\r\n\r\nNEXT",
         "POST /a HTTP/1.1\r\nX: 1\r\nContent-Length: 13\r\n\r\nabc0123456789NEXT"},
        {"HTTP/1.0, value bytes above 0x7F kept", "GET / HTTP/1.0\r\nX: caf\xc3\xa9\t \r\n\r\n",
         "GET / HTTP/1.0\r\nX: caf\xc3\xa9\t \r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases)
        for (bool byteByByte : {false, true})
            EXPECT_EQ(c.rewritten, frame(c.input, byteByByte)) << c.name << (byteByByte ? ", byte by byte" : "");
}

TEST(RequestFraming, RefusesAtTheFirstByteThatShowsTheFault)
{
    // Bare line feeds and stray CRs are refused without waiting for more.
    EXPECT_EQ("refused 400", frame("GE\n", true));
    EXPECT_EQ("refused 400", frame("GET / HTTP/1.1\r\nX: a\rb", true));
    EXPECT_EQ("refused 400", frame("\n", true));
    // Chunks over the bound: the client may send them with a length instead.
    EXPECT_EQ("refused 411", frame("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", false, 1024));
    EXPECT_EQ("refused 411", frame("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                                       std::string(1024, 'a') + "\r\n1\r\n",
                                   false, 1024));
    EXPECT_EQ("refused 413", frame("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false));
    EXPECT_EQ("incomplete", frame("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      std::string(RequestFraming::kMaxChunkLineBytes, '0'),
                                  false));
    EXPECT_EQ("refused 400", frame("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       std::string(RequestFraming::kMaxChunkLineBytes + 1, '0'),
                                   false));
}

TEST(RequestFraming, ALargeBodyLeftToAWorkerKeepsItsBytesAndItsExpect)
{
    RequestFraming framing;
    std::string bytes = "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\nab";
    ASSERT_EQ(RequestFraming::Step::HeadComplete, framing.advance(bytes));
    EXPECT_EQ(RequestFraming::Body::Length, framing.body());
    EXPECT_EQ(5000u, framing.length());
    EXPECT_TRUE(framing.expectsContinue());
    framing.rewrite(bytes);
    EXPECT_EQ("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\nab", bytes);
}

} // namespace
