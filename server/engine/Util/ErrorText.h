#pragma once

#include <string>

// The system's text for the error number `error` (an errno value). Any thread: the
// text is made in a buffer of the caller's (std::strerror shares one between threads).
std::string systemErrorText(int error);

// "<what>: <the text for error>".
std::string systemErrorText(const std::string& what, int error);
