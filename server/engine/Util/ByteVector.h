#pragma once

#include <vector>

// Bytes of records, payloads and frames.
using ByteVector = std::vector<char>;
