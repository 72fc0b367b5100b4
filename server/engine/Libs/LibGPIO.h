#pragma once

#include <map>
#include <string>
#include <vector>

#include <lua.hpp>

#include "Libs/Lib.h"

namespace Poco { class Logger; }

// The GPIO pins of one running instance: translates pin names, header positions
// and indexes of the Raspberry Pi into the pin numbers of the Linux GPIO files,
// captures (exports) and releases (unexports) pins, and sets and reads their
// direction and level through the files under the sysfs root.
//
// Threads: the instance's event-loop thread only (the gpio module); no lock.
class LibGPIO : public Lib
{
public:
    static constexpr const char* kSysfsRoot = "/sys/class/gpio";
    static constexpr const char* kCpuInfoPath = "/proc/cpuinfo";

    // `sysfsRoot` holds "export", "unexport" and the "gpio<N>" folders; the board
    // is detected from `cpuInfoPath`.
    explicit LibGPIO(ScriptHost* owner, const std::string& sysfsRoot = kSysfsRoot,
                     const std::string& cpuInfoPath = kCpuInfoPath);
    // Releases the pins still captured, first captured first; logs a failure and
    // goes on with the next pin. Never throws.
    ~LibGPIO();

    LibGPIO(const LibGPIO&) = delete;
    LibGPIO& operator=(const LibGPIO&) = delete;

    // Points the state at other files (tests); the maps and pins are kept.
    void setPaths(const std::string& sysfsRoot, const std::string& cpuInfoPath);

    // Rebuilds the maps for `board` ("pi", "rpi" or "raspberrypi", any case) and the
    // detected revision; any other board, or no supported board detected, leaves
    // them empty. Never throws.
    void map(const std::string& board);

    // The pin number of a name (ASCII case ignored), an index or a header position;
    // throws Poco::Exception "no pin mapped for ..." when it is not mapped.
    int pinByName(const std::string& name) const;
    int pinByIndex(int index) const;
    int pinByHeader(int position) const;

    // Exports the pin and adds it to the captured list. Throws Poco::Exception
    // "pin N is already captured" (nothing written) or the file's write error.
    void capture(int pin);
    // Unexports a captured pin and removes it from the list. Throws Poco::Exception
    // "pin N is already released" for a pin this instance does not hold (nothing
    // written) or the file's write error (the pin stays captured).
    void release(int pin);
    // Releases every captured pin in capture order; the first error stops it.
    void releaseAll();

    // Writes the direction text, unchanged ("in", "out" or the script's own).
    void setDirection(int pin, const std::string& direction);
    // Writes "1" or "0" to the pin's value file.
    void write(int pin, bool value);
    // False when the value file's first word is exactly "0", true otherwise. Throws
    // Poco::Exception "gpio read failed: <path>" when it cannot be opened.
    bool read(int pin) const;

    // 1 or 2 for a supported board (by its revision), -1 when none is detected.
    // Reads the cpuinfo file at every call.
    int boardRevision() const;

    // The pins captured, in capture order.
    const std::vector<int>& captured() const { return _captured; }

private:
    std::string pinFile(int pin, const char* name) const;

    Poco::Logger& _logger;
    std::string _sysfsRoot;
    std::string _cpuInfoPath;
    std::map<std::string, int> _names;
    std::map<int, int> _indexes;
    std::map<int, int> _headers;
    std::vector<int> _captured;
};

// Writes `value` to one GPIO file (truncating it). Throws Poco::Exception
// "gpio write failed: <path>" when the file cannot be opened, and the same text
// with the system's reason when the write or the close fails (a value the
// kernel refuses).
void writeGpioFile(const std::string& path, const std::string& value);
void writeGpioFile(const std::string& path, int value);

// The revision word of a supported board ("Hardware" BCM2708) from a cpuinfo file;
// false when the file cannot be read or names no supported board.
bool readCpuInfoRevision(const std::string& cpuInfoPath, std::string& revision);

// Opener of the `gpio` module (map, name, index, header, capture, release,
// releaseall, direction, in, out, get, set, high, low); defines no global.
int luaopen_gpio(lua_State* state);
