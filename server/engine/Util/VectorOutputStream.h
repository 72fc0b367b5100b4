#pragma once

#include <ios>
#include <ostream>

#include <Poco/UnbufferedStreamBuf.h>

#include "Util/ByteVector.h"

// Stream buffer that appends every character written to a caller's byte vector, which
// must outlive it. Nothing is buffered: a byte is in the vector when the write returns.
// The vector is appended to, never cleared. Offers no input.
class VectorStreamBuf : public Poco::BasicUnbufferedStreamBuf<char, std::char_traits<char>>
{
public:
    explicit VectorStreamBuf(ByteVector& target);
    VectorStreamBuf(const VectorStreamBuf&) = delete;
    VectorStreamBuf& operator=(const VectorStreamBuf&) = delete;

protected:
    int writeToDevice(char c) override;
    // Appends a whole block at once; the result is the same as character by character.
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    ByteVector& _target;
};

// Owns the VectorStreamBuf, so it is constructed before the stream that uses it.
class VectorIOS : public virtual std::ios
{
public:
    explicit VectorIOS(ByteVector& target);
    VectorStreamBuf* rdbuf();

protected:
    VectorStreamBuf _buf;
};

// An output stream that appends to a byte vector. Used by one thread at a time.
class VectorOutputStream : public VectorIOS, public std::ostream
{
public:
    explicit VectorOutputStream(ByteVector& target);
};
