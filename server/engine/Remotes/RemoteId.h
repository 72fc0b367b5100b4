#pragma once

#include <string>

// Remote ids: letters and digits of ASCII, "-", "." and "_". Any thread.

// Returns when the id is well-formed. Throws Poco::InvalidArgumentException
// "id cannot be empty", or Poco::Exception "id may not contain spaces" / "id may
// only contain alpha-numeric characters and: - . _" for the first bad character
// (every byte above 127, so every text that is not ASCII, is a bad character).
void validateRemoteId(const std::string& id);

// The same test: true and an empty message, or false and the exception's display text.
bool validateRemoteId(const std::string& id, std::string& message);

// The two built-in ids accepted although they hold a space.
bool isBuiltInRemoteId(const std::string& id);
