#pragma once

#include <string>

#include "Util/ScreenSizeText.h"

// The places other than the configuration that the uinput back end learns the screen's
// size from. Called on the thread that starts the server; nothing is kept between calls.

// The default screen of the X display that DISPLAY names, through the X11 library
// `library` loaded for the call; false when the library or one of its entry points is
// missing, or no display opens. Never throws.
bool xDisplaySize(const std::string& library, ScreenSize& size);

// The largest mode (by area) listed in "modes" by the outputs under `drmRoot` (the
// system's "/sys/class/drm") whose "status" reads "connected"; `output` names the
// output's folder. False when there is none. Never throws.
bool largestConnectedMode(const std::string& drmRoot, ScreenSize& size, std::string& output);
