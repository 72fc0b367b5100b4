#pragma once

#include <string>

// The text of the exception being handled, for the catch-all barriers of thread
// bodies: a library exception's display text, a standard exception's message,
// else `unknown`. Call it only inside a catch block.
std::string currentExceptionText(const char* unknown = "unknown exception");
