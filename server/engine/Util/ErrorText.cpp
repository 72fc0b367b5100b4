#include "Util/ErrorText.h"

#include <string.h>

std::string systemErrorText(int error)
{
    char buffer[256];
    // The GNU form: the result may be a static text rather than the buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

std::string systemErrorText(const std::string& what, int error)
{
    return what + ": " + systemErrorText(error);
}
