#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <Poco/Exception.h>

#include "Interface/HTTP/RequestFraming.h"

// A chunked body that is malformed or ends before its last chunk; a client's fault.
POCO_DECLARE_EXCEPTION(, ChunkedBodyException, Poco::DataFormatException)

// Carries on a chunked body that is too large for the gate to hold, for the worker that
// serves its request: the gate's framing goes on decoding the chunks as strictly as it
// began, and they are handed out encoded anew in one plain form (a size in hex, CR LF,
// the data, CR LF; a last "0" chunk with no extension or trailer) that Poco's lenient
// chunked reader cannot take two ways. What follows the body is kept for rest().
//
// One thread at a time: made by the gate, then used by the worker serving the request.
class ChunkRelay
{
public:
    // Reads up to `length` bytes of the connection into `buffer`: the count, 0 at its
    // end; may throw.
    using Source = std::function<int(char* buffer, int length)>;

    // `framing` after its handOverChunks, which returned `rest`.
    ChunkRelay(RequestFraming framing, std::string rest);

    // Puts up to `length` bytes of the encoded body into `buffer`, reading from `source`
    // as needed; their count, more than 0 unless length is 0. Throws ChunkedBodyException
    // when the body is malformed, the connection ends early, or a read fails; a read that
    // fell behind the body's pace throws its own BodyTooSlowException.
    std::size_t next(char* buffer, std::size_t length, const Source& source);
    // Whether the last chunk was handed out.
    bool done() const { return _finished && _out.empty(); }
    // The bytes read past the body's end, once done.
    std::string& rest() { return _raw; }

private:
    // Decodes what was read so far into _out; false when more must be read first.
    bool decode();

    RequestFraming _framing;
    std::string _raw;  // read from the connection and not decoded yet
    std::string _out;  // encoded and not handed out yet
    std::size_t _outAt = 0;
    bool _finished = false;  // the last chunk is in _out
};
