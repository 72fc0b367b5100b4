#include "Interface/HTTP/RequestFraming.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Frames `input` as the gate does, reading any body, whole or one byte at a time;
// returns the rewritten bytes, or "refused <status>", "large" (a chunked body over
// `maxBody`), or "incomplete".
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
        if (step == RequestFraming::Step::Large)
            return "large";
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
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\ncontent-length:2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabGET /b HTTP/1.1\r\n\r\n"},
        {"chunks with extensions and a trailer; Expect dropped",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nExpect: 100-continue\r\nX: 1\r\n\r\n"
         "3;name=\"v\"\r\nabc\r\nA ; x\r\n0123456789\r\n000\r\nT: 1\r\n\r\nNEXT",
         "POST /a HTTP/1.1\r\nHost: x\r\nX: 1\r\nContent-Length: 13\r\n\r\nabc0123456789NEXT"},
        {"HTTP/1.0 without a host, value bytes above 0x7F kept", "GET / HTTP/1.0\r\nX: caf\xc3\xa9\t \r\n\r\n",
         "GET / HTTP/1.0\r\nX: caf\xc3\xa9\t \r\nContent-Length: 0\r\n\r\n"},
        {"bare line feeds end head lines; the body's are its bytes",
         "\nPOST /a HTTP/1.1\nHost: x\r\nContent-Length: 2\n\na\nGET",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na\nGET"},
        {"a later minor version is read as 1.1", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
        {"chunk extensions: token or quoted values, white space around ; and =",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2 ; a = b;c;d=\"x\\\"; y\"\r\nab\r\n0;e\r\n\r\n",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"},
    };
    for (const Case& c : cases)
        for (bool byteByByte : {false, true})
            EXPECT_EQ(c.rewritten, frame(c.input, byteByByte)) << c.name << (byteByByte ? ", byte by byte" : "");
}

TEST(RequestFraming, RefusesAtTheFirstByteThatShowsTheFault)
{
    const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Refusal
    {
        const char* name;
        std::string input;
        std::string result;
    };
    const Refusal cases[] = {
        // Stray CRs are refused without waiting for more; a bare LF ends a line.
        {"a lone CR in a value", "GET / HTTP/1.1\r\nX: a\rb", "refused 400"},
        {"a lone CR after the request line", "GET / HTTP/1.1\rX", "refused 400"},
        {"a CR before the line's CR LF", "GET / HTTP/1.1\r\nX: a\r\r\n", "refused 400"},
        {"a lone CR before the request line", "\r\n\rGET", "refused 400"},
        {"empty lines only", "\n\r\n\n", "incomplete"},
        {"a request line without a version", "GE\n\n", "refused 400"},
        // Bytes outside the token characters in a method or a field name: a NUL would
        // hide a length from one reader and not from another.
        {"NUL in a method", "GE\0T / HTTP/1.1\r\n\r\n"s, "refused 400"},
        {"NUL in a field name", "POST / HTTP/1.1\r\nContent-Length\0: 26\r\n\r\n"s, "refused 400"},
        {"a separator in a field name", "GET / HTTP/1.1\r\nX(a): 1\r\n\r\n", "refused 400"},
        {"a byte above 0x7F in a field name", "GET / HTTP/1.1\r\nX\x80: 1\r\n\r\n", "refused 400"},
        // An HTTP/1.1 request (a later 1.x read as one) names one host; 1.0 may name none.
        {"two hosts, even the same", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "refused 400"},
        {"no host in HTTP/1.1", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", "refused 400"},
        {"no host in HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", "refused 400"},
        {"no host, with a body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "refused 400"},
        {"a host field name that only begins so", "GET / HTTP/1.1\r\nHosts: a\r\n\r\n", "refused 400"},
        {"version 2", "GET / HTTP/2.0\r\n\r\n", "refused 505"},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "refused 505"},
        {"a two-digit minor version", "GET / HTTP/1.10\r\n\r\n", "refused 400"},
        // Chunk extensions need a token name; a value, when "=" comes, a token or a
        // quoted string.
        {"an extension without a name", chunked + "5;\r\n", "refused 400"},
        {"an extension of only a value", chunked + "0; =\r\n", "refused 400"},
        {"an extension without its value", chunked + "5;a=\r\n", "refused 400"},
        {"an unended quoted value", chunked + "5;a=\"x\r\n", "refused 400"},
        {"two names", chunked + "5;a b\r\n", "refused 400"},
        {"white space after the size only", chunked + "5 \r\n", "refused 400"},
        {"a bare LF after a chunk size", chunked + "1\na\r\n0\r\n\r\n", "refused 400"},
        // Chunks over the bound go on elsewhere; a size no body reaches is refused.
        {"a chunk over the bound", chunked + "401\r\n", "large"},
        {"chunks over the bound", chunked + "400\r\n" + std::string(1024, 'a') + "\r\n1\r\n", "large"},
        {"a chunk size past any body", chunked + "fffffffffffffffff\r\n", "refused 413"},
        {"a length past any body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "refused 413"},
        {"a chunk-size line at its bound", chunked + std::string(RequestFraming::kMaxChunkLineBytes, '0'),
         "incomplete"},
        {"a chunk-size line over its bound", chunked + std::string(RequestFraming::kMaxChunkLineBytes + 1, '0'),
         "refused 400"},
    };
    for (const Refusal& c : cases)
        for (bool byteByByte : {false, true})
            EXPECT_EQ(c.result, frame(c.input, byteByByte)) << c.name << (byteByByte ? ", byte by byte" : "");
}

TEST(RequestFraming, ALargeBodyLeftToAWorkerKeepsItsBytesAndItsExpect)
{
    RequestFraming framing;
    std::string bytes = "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\nab";
    ASSERT_EQ(RequestFraming::Step::HeadComplete, framing.advance(bytes));
    EXPECT_EQ(RequestFraming::Body::Length, framing.body());
    EXPECT_EQ(5000u, framing.length());
    EXPECT_TRUE(framing.expectsContinue());
    framing.rewrite(bytes);
    EXPECT_EQ("POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\nab", bytes);
}

} // namespace
