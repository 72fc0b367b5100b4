#include "Input/ScreenSize.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include <X11/Xlib.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>

namespace {

// The first line of a small sysfs file, trailing blanks dropped; empty when unreadable.
std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

template <typename Function>
Function entryPoint(Poco::SharedLibrary& library, const char* name)
{
    return library.hasSymbol(name) ? reinterpret_cast<Function>(library.getSymbol(name)) : nullptr;
}

}  // namespace

bool xDisplaySize(const std::string& library, ScreenSize& size)
{
    // Only the declarations of Xlib are used: the library is loaded for the call, as
    // the X11 back end does, so the server never links X11.
    Poco::SharedLibrary x11;
    try {
        x11.load(library);
    } catch (const Poco::Exception&) {
        return false;
    }
    const auto openDisplay = entryPoint<decltype(&::XOpenDisplay)>(x11, "XOpenDisplay");
    const auto closeDisplay = entryPoint<decltype(&::XCloseDisplay)>(x11, "XCloseDisplay");
    const auto defaultScreen = entryPoint<decltype(&::XDefaultScreen)>(x11, "XDefaultScreen");
    const auto displayWidth = entryPoint<decltype(&::XDisplayWidth)>(x11, "XDisplayWidth");
    const auto displayHeight = entryPoint<decltype(&::XDisplayHeight)>(x11, "XDisplayHeight");
    bool found = false;
    if (openDisplay && closeDisplay && defaultScreen && displayWidth && displayHeight) {
        if (Display* display = openDisplay(nullptr)) {
            const int screen = defaultScreen(display);
            const int width = displayWidth(display, screen);
            const int height = displayHeight(display, screen);
            closeDisplay(display);
            if (width > 0 && height > 0) {
                size.width = width;
                size.height = height;
                found = true;
            }
        }
    }
    x11.unload();
    return found;
}

bool largestConnectedMode(const std::string& drmRoot, ScreenSize& size, std::string& output)
{
    bool found = false;
    long long largest = 0;
    try {
        Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(drmRoot); it != end; ++it) {
            // Connectors ("card0-HDMI-A-1") have a status; cards and render nodes do not.
            const std::string folder = Poco::Path(it.path()).toString();
            if (firstLine(folder + "/status") != "connected")
                continue;
            std::ifstream modes(folder + "/modes");
            std::string line;
            while (std::getline(modes, line)) {
                // "1920x1080", or with a suffix such as "i" for an interlaced mode.
                std::size_t at = 0;
                ScreenSize mode;
                if (!readScreenSize(line, at, mode))
                    continue;
                const long long area = static_cast<long long>(mode.width) * mode.height;
                if (area > largest) {
                    largest = area;
                    size = mode;
                    output = folder;
                    found = true;
                }
            }
        }
    } catch (const Poco::Exception&) {
        // No DRM folder (no graphics driver, a container): no size from here.
    }
    return found;
}
