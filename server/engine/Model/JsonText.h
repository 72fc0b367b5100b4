#pragma once

#include <string>

#include <json/value.h>

// The styled text of a tree (jsoncpp's layout: three-space indentation, a line feed at
// the end) with every text and member name made well-formed UTF-8 first, as
// replaceMalformedUtf8 does: jsoncpp's writer would take a malformed sequence for one
// character and swallow the valid bytes after it. Any thread; the tree is not changed.
std::string styledJsonText(const Json::Value& tree);

// The tree with every text and member name made well-formed UTF-8 the same way, for a
// writer of another layout; a copy of it when nothing needs it.
Json::Value withWellFormedText(const Json::Value& tree);
