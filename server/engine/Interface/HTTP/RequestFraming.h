#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Reads where one request begins and ends in the bytes read ahead on a connection, by
// HTTP/1.1's message syntax and nothing looser: head lines end with CR LF or a bare LF
// (a lone CR is refused); a request line of method, target and version (HTTP/1.x, a
// minor version above 1 read as 1.1); field names that are tokens with the colon right
// after; field values without control bytes or 0xFF; one Host (HTTP/1.0 may have
// none); at most one body length (a list of one value repeated counts as that value);
// Transfer-Encoding only alone, only in HTTP/1.1 and with chunked as its one coding,
// whose chunks are read as strictly (CR LF line ends, extensions of a token name and a token or quoted value).
//
// What it accepts it rewrites into one form that Poco's more lenient reader cannot take
// two ways (rewrite): the head without leading empty lines, Transfer-Encoding and
// Content-Length, with CR LF line ends and version 1.1 or 1.0, plus one "Content-Length"
// of the body, and the body de-chunked. A chunked body too large to hold goes on
// chunked (handOverChunks), its chunks decoded here and encoded anew by ChunkRelay.
//
// One request at a time; reset for the next. Used by one thread at a time (the gate's).
class RequestFraming
{
public:
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    // A chunk-size line or a trailer section longer than this is refused.
    static constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
    // A chunk size past this is refused with 413 before its number can overflow; no
    // body is anywhere near it.
    static constexpr std::uint64_t kMaxChunkSize = std::uint64_t(1) << 48;

    enum class Step
    {
        More,          // the bytes end before the head (or the body being read) does
        HeadComplete,  // the head is whole and valid and a body follows: readBody or rewrite
        Complete,      // the whole request is there
        Refused,       // refusal() is the status to answer with, then close
        Large,         // a chunked body outgrew readBody's bound: handOverChunks
    };
    enum class Body
    {
        None,
        Length,
        Chunked,
    };

    // Looks at the bytes read ahead so far (a chunked body's consumed bytes are taken
    // out of them); call again when more came. Once the head is complete with a body it
    // answers HeadComplete until readBody is called, then reads the body.
    Step advance(std::string& bytes);
    // Reads the body in the next calls of advance, which answer Large once a chunked one
    // comes to more than `maxBytes`.
    void readBody(std::size_t maxBytes);
    // Rewrites the request in `bytes` (after HeadComplete or Complete) into the one form
    // above. After HeadComplete only the head is rewritten: the body stays to be read
    // by its length, and so stays an "Expect" field, which is dropped otherwise.
    void rewrite(std::string& bytes) const;
    // For a chunked body read elsewhere (after HeadComplete or Large): rewrites the head
    // in `bytes` as rewrite does but with "Transfer-Encoding: chunked" and nothing after
    // it, and returns the bytes after the head not decoded yet. Then advance reads
    // chunks from the start of the bytes it is given, without a bound on their sum,
    // decoding them for takeDecoded; what is left after Complete follows the body.
    std::string handOverChunks(std::string& bytes);
    // What was decoded of a chunked body and not taken yet.
    std::string takeDecoded();
    void reset() { *this = RequestFraming(); }

    int refusal() const { return _refusal; }
    Body body() const { return _body; }
    // The body's length when it has one (Body::Length).
    std::uint64_t length() const { return _length; }
    // Where the body begins in the bytes (from HeadComplete until rewrite or
    // handOverChunks; a chunked body's reading leaves the head where it is).
    std::size_t headEnd() const { return _headEnd; }
    // Whether the head came whole and valid: from HeadComplete (or a Complete without a
    // body) until reset, a refusal of the body included.
    bool headRead() const { return _phase != Phase::Head; }
    // Whether the client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return _expectContinue; }
    // Whether a request began: any byte but the empty lines before one.
    static bool begun(const std::string& bytes);

private:
    enum class Phase
    {
        Head,
        HeadRead,
        Body,
        Done,
    };
    enum class Chunk
    {
        Size,
        Data,
        DataEnd,
        Trailer,
    };

    Step refuse(int status);
    Step readHead(const std::string& bytes);
    Step parseHead(const std::string& bytes);
    Step readChunks(std::string& bytes);
    // The kept head lines in their one form, without the framing fields and end line.
    std::string keptHead(const std::string& bytes) const;

    Phase _phase = Phase::Head;
    int _refusal = 0;
    std::size_t _start = 0;    // the request line's first byte
    std::size_t _scanned = 0;  // bytes of the head looked at
    std::size_t _lineStart = 0;  // of the head line being scanned
    std::size_t _headEnd = 0;  // one past the empty line
    std::vector<std::pair<std::size_t, std::size_t>> _lines;  // [begin, end) of each, no line end
    bool _http10 = false;
    std::size_t _versionAt = 0;  // of a version read as 1.1, or 0
    Body _body = Body::None;
    std::uint64_t _length = 0;
    bool _expectContinue = false;
    // The head lines rewrite keeps: [begin, end) without their line end.
    struct Line
    {
        std::size_t begin;
        std::size_t end;
        bool expect;  // an "Expect" field
    };
    std::vector<Line> _kept;

    // Chunked body: read from _headEnd on; what was read is decoded into _decoded and
    // erased from the bytes.
    std::uint64_t _maxBody = 0;
    Chunk _chunk = Chunk::Size;
    std::uint64_t _chunkLeft = 0;
    std::size_t _trailerBytes = 0;
    std::string _decoded;
};
