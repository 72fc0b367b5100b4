#pragma once

#include <string>

// A screen's size in pixels, and the three places the uinput back end learns it from.
// Called on the thread that starts the server; nothing is kept between calls.
struct ScreenSize
{
    int width = 0;
    int height = 0;

    // "<width>x<height>".
    std::string toString() const;
};

// Reads "<width>x<height>" (decimal digits, both at least 1 and at most 65535) into
// `size`; false, and `size` untouched, for any other text.
bool parseScreenSize(const std::string& text, ScreenSize& size);

// The default screen of the X display that DISPLAY names, through the X11 library
// `library` loaded for the call; false when the library or one of its entry points is
// missing, or no display opens. Never throws.
bool xDisplaySize(const std::string& library, ScreenSize& size);

// The largest mode (by area) listed in "modes" by the outputs under `drmRoot` (the
// system's "/sys/class/drm") whose "status" reads "connected"; `output` names the
// output's folder. False when there is none. Never throws.
bool largestConnectedMode(const std::string& drmRoot, ScreenSize& size, std::string& output);
