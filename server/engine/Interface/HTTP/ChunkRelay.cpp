#include "Interface/HTTP/ChunkRelay.h"

#include <algorithm>
#include <cstring>

#include <Poco/Format.h>
#include <Poco/NumberFormatter.h>

#include "Interface/HTTP/BodyPace.h"

POCO_IMPLEMENT_EXCEPTION(ChunkedBodyException, Poco::DataFormatException, "Malformed chunked body")

namespace {

// Read from the connection at a time; each read is decoded before the next, so what is
// kept stays within one read and a chunk-size line.
const int kReadBytes = 16 * 1024;

void appendChunk(std::string& out, const std::string& data)
{
    if (data.empty())
        return;
    out += Poco::NumberFormatter::formatHex(static_cast<Poco::UInt64>(data.size()));
    out += "\r\n";
    out += data;
    out += "\r\n";
}

} // namespace

ChunkRelay::ChunkRelay(RequestFraming framing, std::string rest) : _framing(std::move(framing)), _raw(std::move(rest))
{
    appendChunk(_out, _framing.takeDecoded());
}

std::size_t ChunkRelay::next(char* buffer, std::size_t length, const Source& source)
{
    if (length == 0)
        return 0;
    while (_outAt == _out.size() && !_finished)
    {
        _out.clear();
        _outAt = 0;
        if (decode())
            continue;
        int n = 0;
        char block[kReadBytes];
        try
        {
            n = source(block, kReadBytes);
        }
        catch (const BodyTooSlowException&)
        {
            throw;  // answered 408, not as a malformed body
        }
        catch (const BodyGaveWayException&)
        {
            throw;  // answered 503
        }
        catch (const Poco::Exception& e)
        {
            throw ChunkedBodyException("read failed", e);
        }
        if (n <= 0)
            throw ChunkedBodyException("the connection ended before the last chunk");
        _raw.append(block, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(length, _out.size() - _outAt);
    std::memcpy(buffer, _out.data() + _outAt, n);
    _outAt += n;
    if (_outAt == _out.size())
    {
        _out.clear();
        _outAt = 0;
    }
    return n;
}

bool ChunkRelay::decode()
{
    const RequestFraming::Step step = _framing.advance(_raw);
    if (step == RequestFraming::Step::Refused)
        throw ChunkedBodyException(Poco::format("refused with %d", _framing.refusal()));
    appendChunk(_out, _framing.takeDecoded());
    if (step == RequestFraming::Step::Complete)
    {
        _out += "0\r\n\r\n";
        _finished = true;
    }
    return !_out.empty();
}
