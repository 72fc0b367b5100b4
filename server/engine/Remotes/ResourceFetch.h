#pragma once

#include <cstddef>
#include <string>

#include <Poco/Timespan.h>

#include "Util/ByteVector.h"

namespace Poco { class URI; }

// Bounded reads of the resources a remote names (icons, layout images). Any thread.

// GETs an http or https URI (following at most 5 redirects) into `data`: true with
// the body, or false with `error` set when the request fails, answers other than
// 200, sends more than maxBytes or takes longer than `timeout` in all. https checks
// the server's certificate and host name against the system's authorities.
bool fetchResource(const Poco::URI& uri, std::size_t maxBytes, const Poco::Timespan& timeout, ByteVector& data,
                   std::string& error);

// The whole file into `data`: false (and `data` emptied) when it cannot be opened
// or holds more than maxBytes.
bool readFileLimited(const std::string& path, std::size_t maxBytes, ByteVector& data);
