#include "Util/VectorOutputStream.h"

VectorStreamBuf::VectorStreamBuf(ByteVector& target)
    : _target(target)
{
}

int VectorStreamBuf::writeToDevice(char c)
{
    _target.push_back(c);
    return static_cast<unsigned char>(c);
}

std::streamsize VectorStreamBuf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    _target.insert(_target.end(), s, s + n);
    return n;
}

VectorIOS::VectorIOS(ByteVector& target)
    : _buf(target)
{
    init(&_buf);
}

VectorStreamBuf* VectorIOS::rdbuf()
{
    return &_buf;
}

VectorOutputStream::VectorOutputStream(ByteVector& target)
    : VectorIOS(target)
    , std::ostream(&_buf)
{
}
