#pragma once

#include <cstddef>
#include <string>

// A screen's size in pixels, as the configuration and the system write it. Any thread.
struct ScreenSize
{
    int width = 0;
    int height = 0;

    // "<width>x<height>".
    std::string toString() const;
};

// Reads "<width>x<height>" (each 1 to 5 decimal digits, from 1 to 65535) at `at` of
// `text`; `at` then ends after the height, and whatever follows is left unread. False,
// with `size` untouched, when no size starts there.
bool readScreenSize(const std::string& text, std::size_t& at, ScreenSize& size);

// Reads a text that is one "<width>x<height>" and nothing else into `size`; false, and
// `size` untouched, for any other text.
bool parseScreenSize(const std::string& text, ScreenSize& size);
