#include "Remotes/RemoteId.h"

#include <Poco/Exception.h>

namespace {

bool isIdByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

void validateRemoteId(const std::string& id)
{
    if (id.empty())
        throw Poco::InvalidArgumentException("id cannot be empty");
    // A byte walk finds the same first offender as a code-point walk: a whitespace
    // byte never occurs inside a multi-byte sequence, and every byte above 127
    // (valid UTF-8 or not) is refused anyway. Nothing past the text is read.
    for (unsigned char c : id)
    {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            throw Poco::Exception("id may not contain spaces");
        if (!isIdByte(c))
            throw Poco::Exception("id may only contain alpha-numeric characters and: - . _");
    }
}

bool validateRemoteId(const std::string& id, std::string& message)
{
    try
    {
        validateRemoteId(id);
        message.clear();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        message = e.displayText();
        return false;
    }
}

bool isBuiltInRemoteId(const std::string& id)
{
    return id == "Quastor.Basic Input" || id == "Quastor.Basic Input Multitouch";
}
