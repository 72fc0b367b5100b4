#pragma once

#include <cstdint>
#include <string_view>

// The string hash inside the record hash, which clients compare with their cached
// copies: it is part of the wire format and so kept here rather than taken from a
// library whose next version might change it. Each byte is taken as a signed char
// (sign-extended), whatever the platform's char, so the value is the same everywhere.
constexpr uint32_t wireStringHash(std::string_view text)
{
    uint32_t h = 0;
    for (char c : text)
        h = (h * 0xF4243u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}
