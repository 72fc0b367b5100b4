#include "Interface/HTTP/RequestFraming.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

const int kBadRequest = 400;
const int kContentTooLarge = 413;
const int kHeadTooLarge = 431;
const int kNotImplemented = 501;
const int kVersionNotSupported = 505;

using Range = std::pair<std::size_t, std::size_t>;

bool isTokenChar(unsigned char c)
{
    // Not strchr alone: it finds a NUL too, as the end of its list.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& bytes, std::size_t begin, std::size_t end)
{
    if (begin >= end)
        return false;
    for (std::size_t i = begin; i < end; ++i)
        if (!isTokenChar(static_cast<unsigned char>(bytes[i])))
            return false;
    return true;
}

// A byte a field value may hold: visible ASCII, space, tab and the bytes above 0x7F,
// except 0xFF (which Poco's reader drops).
bool isValueByte(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c < 0x7F) || (c >= 0x80 && c < 0xFF);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

Range trimmed(const std::string& bytes, std::size_t begin, std::size_t end)
{
    while (begin < end && isSpace(bytes[begin]))
        ++begin;
    while (end > begin && isSpace(bytes[end - 1]))
        --end;
    return {begin, end};
}

bool equalsIgnoringCase(const std::string& bytes, Range range, const char* word)
{
    const std::size_t length = std::strlen(word);
    if (range.second - range.first != length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
    {
        char c = bytes[range.first + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// Splits a field line [begin, end) into its name and trimmed value; false when it is
// not one (no token before the colon, white space before it, a byte no value holds).
bool splitField(const std::string& bytes, std::size_t begin, std::size_t end, Range& name, Range& value)
{
    const std::size_t colon = bytes.find(':', begin);
    if (colon == std::string::npos || colon >= end || !isToken(bytes, begin, colon))
        return false;
    for (std::size_t i = colon + 1; i < end; ++i)
        if (!isValueByte(static_cast<unsigned char>(bytes[i])))
            return false;
    name = {begin, colon};
    value = trimmed(bytes, colon + 1, end);
    return true;
}

// The elements of the comma-separated lists in `values`, each trimmed (empty ones too).
std::vector<Range> listElements(const std::string& bytes, const std::vector<Range>& values)
{
    std::vector<Range> elements;
    for (const Range& value : values)
    {
        std::size_t begin = value.first;
        while (true)
        {
            const std::size_t comma = std::min(bytes.find(',', begin), value.second);
            elements.push_back(trimmed(bytes, begin, comma));
            if (comma >= value.second)
                break;
            begin = comma + 1;
        }
    }
    return elements;
}

bool isQuotedStringByte(unsigned char c)
{
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// Whether [begin, end) is a list of chunk extensions: each a ";" and a token name, with
// "=" and a token or quoted string after it or not, white space around the ";" and "=".
bool chunkExtensions(const std::string& bytes, std::size_t begin, std::size_t end)
{
    std::size_t i = begin;
    const auto skipSpace = [&] {
        while (i < end && isSpace(bytes[i]))
            ++i;
    };
    const auto token = [&] {
        const std::size_t first = i;
        while (i < end && isTokenChar(static_cast<unsigned char>(bytes[i])))
            ++i;
        return i > first;
    };
    while (i < end)
    {
        skipSpace();
        if (i == end || bytes[i] != ';')
            return false;
        ++i;
        skipSpace();
        if (!token())
            return false;
        const std::size_t afterName = i;
        skipSpace();
        if (i == end || bytes[i] != '=')
        {
            i = afterName;
            continue;
        }
        ++i;
        skipSpace();
        if (i < end && bytes[i] == '"')
        {
            for (++i; i < end && bytes[i] != '"'; ++i)
            {
                unsigned char c = static_cast<unsigned char>(bytes[i]);
                if (c == '\\')
                {
                    if (++i == end)
                        return false;
                    c = static_cast<unsigned char>(bytes[i]);
                    if (c != '\t' && (c < 0x20 || c == 0x7F))
                        return false;
                }
                else if (!isQuotedStringByte(c))
                    return false;
            }
            if (i == end)
                return false;
            ++i;
        }
        else if (!token())
            return false;
    }
    return true;
}

} // namespace

bool RequestFraming::begun(const std::string& bytes)
{
    return bytes.find_first_not_of("\r\n") != std::string::npos;
}

RequestFraming::Step RequestFraming::refuse(int status)
{
    _refusal = status;
    return Step::Refused;
}

RequestFraming::Step RequestFraming::advance(std::string& bytes)
{
    if (_refusal != 0)
        return Step::Refused;
    switch (_phase)
    {
    case Phase::Head:
        return readHead(bytes);
    case Phase::HeadRead:
        return Step::HeadComplete;
    case Phase::Body:
        if (_body == Body::Chunked)
            return readChunks(bytes);
        if (bytes.size() - _headEnd < _length)
            return Step::More;
        _phase = Phase::Done;
        return Step::Complete;
    case Phase::Done:
        break;
    }
    return Step::Complete;
}

void RequestFraming::readBody(std::size_t maxBytes)
{
    _maxBody = maxBytes;
    _phase = Phase::Body;
}

RequestFraming::Step RequestFraming::readHead(const std::string& bytes)
{
    const std::size_t size = bytes.size();
    // Empty lines before a request line are skipped, as a server should.
    while (_scanned == _start && _start < size && (bytes[_start] == '\r' || bytes[_start] == '\n'))
    {
        if (bytes[_start] == '\r')
        {
            if (_start + 1 == size)
                return Step::More;
            if (bytes[_start + 1] != '\n')
                return refuse(kBadRequest);
            ++_start;
        }
        ++_start;
        _scanned = _lineStart = _start;
    }
    for (std::size_t i = _scanned; i < size; ++i)
    {
        if (bytes[i] == '\r')
        {
            // A CR ends a line only with the LF after it: alone, readers disagree on it.
            if (i + 1 < size && bytes[i + 1] != '\n')
                return refuse(kBadRequest);
            continue;
        }
        if (bytes[i] != '\n')
            continue;
        // A bare LF ends a line as CR LF does; the rewrite hands on CR LF only, so the
        // worker's reader sees the lines read here.
        const std::size_t end = i > _lineStart && bytes[i - 1] == '\r' ? i - 1 : i;
        if (end > _lineStart)
        {
            _lines.emplace_back(_lineStart, end);
            _lineStart = i + 1;
            continue;
        }
        _headEnd = i + 1;
        if (_headEnd > kMaxHeadBytes)
            return refuse(kHeadTooLarge);
        return parseHead(bytes);
    }
    // A last CR is looked at again with the byte after it.
    _scanned = size > _start && bytes[size - 1] == '\r' ? size - 1 : size;
    if (size > kMaxHeadBytes)
        return refuse(kHeadTooLarge);
    return Step::More;
}

RequestFraming::Step RequestFraming::parseHead(const std::string& bytes)
{
    const std::size_t lineEnd = _lines.front().second;
    const std::size_t firstSpace = bytes.find(' ', _start);
    if (firstSpace >= lineEnd || !isToken(bytes, _start, firstSpace))
        return refuse(kBadRequest);
    const std::size_t secondSpace = bytes.find(' ', firstSpace + 1);
    if (secondSpace >= lineEnd || secondSpace == firstSpace + 1)
        return refuse(kBadRequest);
    for (std::size_t i = firstSpace + 1; i < secondSpace; ++i)
        if (bytes[i] < 0x21 || bytes[i] > 0x7E)
            return refuse(kBadRequest);
    const std::string version = bytes.substr(secondSpace + 1, lineEnd - secondSpace - 1);
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !isDigit(version[5]) || version[6] != '.' ||
        !isDigit(version[7]))
        return refuse(kBadRequest);
    if (version[5] != '1')
        return refuse(kVersionNotSupported);
    _http10 = version[7] == '0';
    // A later minor version is read as the highest this server speaks.
    if (version[7] > '1')
        _versionAt = secondSpace + 1;
    _kept.push_back({_start, lineEnd, false});

    std::vector<Range> lengths;
    std::vector<Range> encodings;
    int hosts = 0;
    for (std::size_t line = 1; line < _lines.size(); ++line)
    {
        const std::size_t begin = _lines[line].first;
        const std::size_t end = _lines[line].second;
        Range name;
        Range value;
        // A line that begins with white space (a folded value) has no name.
        if (!splitField(bytes, begin, end, name, value))
            return refuse(kBadRequest);
        if (equalsIgnoringCase(bytes, name, "content-length"))
            lengths.push_back(value);
        else if (equalsIgnoringCase(bytes, name, "transfer-encoding"))
            encodings.push_back(value);
        else
        {
            // Two hosts: which one a reader takes decides where the request goes.
            if (equalsIgnoringCase(bytes, name, "host") && ++hosts > 1)
                return refuse(kBadRequest);
            const bool expect = equalsIgnoringCase(bytes, name, "expect");
            if (expect && equalsIgnoringCase(bytes, value, "100-continue"))
                _expectContinue = !_http10;
            _kept.push_back({begin, end, expect});
        }
    }
    // An HTTP/1.1 request names its host: a server must refuse one that does not.
    if (!_http10 && hosts == 0)
        return refuse(kBadRequest);

    if (!encodings.empty())
    {
        // Both framings at once, or chunks a 1.0 peer cannot mean: a smuggling attempt.
        if (_http10 || !lengths.empty())
            return refuse(kBadRequest);
        std::vector<Range> codings = listElements(bytes, encodings);
        const auto empty = [](const Range& r) { return r.first == r.second; };
        codings.erase(std::remove_if(codings.begin(), codings.end(), empty), codings.end());
        if (codings.empty() || !equalsIgnoringCase(bytes, codings.back(), "chunked"))
            return refuse(kBadRequest);
        if (codings.size() > 1)
        {
            const bool twice = std::any_of(codings.begin(), codings.end() - 1,
                                           [&](const Range& r) { return equalsIgnoringCase(bytes, r, "chunked"); });
            return refuse(twice ? kBadRequest : kNotImplemented);
        }
        _body = Body::Chunked;
    }
    else if (!lengths.empty())
    {
        // Several values are one length only when they are all the same.
        bool first = true;
        for (const Range& element : listElements(bytes, lengths))
        {
            if (element.first == element.second)
                return refuse(kBadRequest);
            std::uint64_t number = 0;
            for (std::size_t i = element.first; i < element.second; ++i)
            {
                if (!isDigit(bytes[i]))
                    return refuse(kBadRequest);
                if (number > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
                    return refuse(kContentTooLarge);
                number = number * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
            }
            if (!first && number != _length)
                return refuse(kBadRequest);
            _length = number;
            first = false;
        }
        if (_length > 0)
            _body = Body::Length;
    }
    _phase = _body == Body::None ? Phase::Done : Phase::HeadRead;
    return _body == Body::None ? Step::Complete : Step::HeadComplete;
}

RequestFraming::Step RequestFraming::readChunks(std::string& bytes)
{
    const std::size_t size = bytes.size();
    std::size_t pos = _headEnd;
    Step step = Step::More;
    while (step == Step::More)
    {
        if (_chunk == Chunk::Data)
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(_chunkLeft, size - pos));
            _decoded.append(bytes, pos, n);
            pos += n;
            _chunkLeft -= n;
            if (_chunkLeft > 0)
                break;
            _chunk = Chunk::DataEnd;
            continue;
        }
        if (_chunk == Chunk::DataEnd)
        {
            if (size - pos < 2)
            {
                if (size > pos && bytes[pos] != '\r')
                    return refuse(kBadRequest);
                break;
            }
            if (bytes[pos] != '\r' || bytes[pos + 1] != '\n')
                return refuse(kBadRequest);
            pos += 2;
            _chunk = Chunk::Size;
            continue;
        }
        // A chunk-size line or a trailer line: ended by CR LF, no other CR or LF in it.
        const std::size_t lf = bytes.find('\n', pos);
        const std::size_t cr = bytes.find('\r', pos);
        if (lf == std::string::npos)
        {
            if (size - pos > kMaxChunkLineBytes || (cr != std::string::npos && cr + 1 < size))
                return refuse(kBadRequest);
            break;
        }
        if (lf == pos || cr != lf - 1 || lf - pos > kMaxChunkLineBytes)
            return refuse(kBadRequest);
        if (_chunk == Chunk::Trailer)
        {
            Range name;
            Range value;
            _trailerBytes += lf + 1 - pos;
            if (cr == pos)
                step = Step::Complete;
            else if (_trailerBytes > kMaxChunkLineBytes || !splitField(bytes, pos, cr, name, value))
                return refuse(kBadRequest);
            pos = lf + 1;
            continue;
        }
        std::size_t i = pos;
        std::uint64_t chunkSize = 0;
        for (; i < cr && std::isxdigit(static_cast<unsigned char>(bytes[i])); ++i)
        {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[i])));
            if (chunkSize > kMaxChunkSize / 16)
                return refuse(kContentTooLarge);
            chunkSize = chunkSize * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (i == pos || !chunkExtensions(bytes, i, cr))
            return refuse(kBadRequest);
        pos = lf + 1;
        _chunkLeft = chunkSize;
        _chunk = chunkSize == 0 ? Chunk::Trailer : Chunk::Data;
        if (_decoded.size() + chunkSize > _maxBody)
            step = Step::Large;
    }
    bytes.erase(_headEnd, pos - _headEnd);
    if (step == Step::Complete)
        _phase = Phase::Done;
    return step;
}

void RequestFraming::rewrite(std::string& bytes) const
{
    std::string head = keptHead(bytes);
    const std::uint64_t length = _body == Body::Chunked ? _decoded.size() : _length;
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    if (_body == Body::Chunked)
        head += _decoded;
    bytes.replace(0, _headEnd, head);
}

std::string RequestFraming::handOverChunks(std::string& bytes)
{
    std::string head = keptHead(bytes);
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string rest = bytes.substr(_headEnd);
    bytes = head;
    _headEnd = 0;
    _maxBody = std::numeric_limits<std::uint64_t>::max();
    _phase = Phase::Body;
    return rest;
}

std::string RequestFraming::takeDecoded()
{
    std::string decoded;
    decoded.swap(_decoded);
    return decoded;
}

std::string RequestFraming::keptHead(const std::string& bytes) const
{
    std::string head;
    head.reserve(_headEnd + 32);
    for (const Line& line : _kept)
    {
        // The gate sent "100 Continue" or the body is there: the worker must not again.
        if (line.expect && _phase != Phase::HeadRead)
            continue;
        if (&line == &_kept.front() && _versionAt != 0)
            head.append(bytes, line.begin, _versionAt - line.begin).append("HTTP/1.1");
        else
            head.append(bytes, line.begin, line.end - line.begin);
        head += "\r\n";
    }
    return head;
}
