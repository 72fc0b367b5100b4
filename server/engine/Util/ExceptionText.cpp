#include "Util/ExceptionText.h"

#include <exception>

#include <Poco/Exception.h>

std::string currentExceptionText(const char* unknown)
{
    try {
        throw;
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}
