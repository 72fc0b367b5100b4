#include "Libs/LibGPIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "Util/StringUtils.h"

namespace {

// One row of the pin table; -1 where revision 1 has no such pin.
struct PinRow
{
    const char* name;
    int header;
    int index;
    int revision1;
    int revision2;
};

const PinRow kPins[] = {
    {"sda", 3, 8, 0, 2},        {"scl", 5, 9, 1, 3},        {"gpio4", 7, 7, 4, 4},
    {"ce1", 26, 11, 7, 7},      {"ce2", 24, 10, 8, 8},      {"miso", 21, 13, 9, 9},
    {"mosi", 19, 12, 10, 10},   {"sclk", 23, 14, 11, 11},   {"txd", 8, 15, 14, 14},
    {"rxd", 10, 16, 15, 15},    {"gpio17", 11, 0, 17, 17},  {"gpio18", 12, 1, 18, 18},
    {"gpio21/27", 13, 2, 21, 27}, {"gpio22", 15, 3, 22, 22}, {"gpio23", 16, 4, 23, 23},
    {"gpio24", 18, 5, 24, 24},  {"gpio25", 22, 6, 25, 25},  {"gpio28", 33, 17, -1, 28},
    {"gpio29", 34, 18, -1, 29}, {"gpio30", 35, 19, -1, 30}, {"gpio31", 36, 20, -1, 31},
};

std::string asciiLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

void writeGpioFile(const std::string& path, const std::string& value)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw Poco::Exception("gpio write failed: " + path);
    // The kernel refuses a value in the write (an invalid direction, a pin that
    // cannot be exported) or, for buffered writes, in the close: both are reported.
    const ssize_t written = ::write(fd, value.data(), value.size());
    const int writeError = errno;
    const int closed = ::close(fd);
    if (written != static_cast<ssize_t>(value.size()))
        throw Poco::Exception("gpio write failed: " + path + ": "
                              + (written < 0 ? Poco::Error::getMessage(writeError) : std::string("short write")));
    if (closed != 0)
        throw Poco::Exception("gpio write failed: " + path + ": " + Poco::Error::getMessage(errno));
}

void writeGpioFile(const std::string& path, int value)
{
    writeGpioFile(path, std::to_string(value));
}

bool readCpuInfoRevision(const std::string& cpuInfoPath, std::string& revision)
{
    std::FILE* file = std::fopen(cpuInfoPath.c_str(), "re");
    if (file == nullptr)
        return false;
    // Lines are read in pieces of at most 1023 bytes and matched as formatted
    // input: white space in the pattern matches any run of it, the value is a word.
    char line[1024];
    char word[1024];
    std::string hardware;
    bool supported = false;
    revision.clear();
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::sscanf(line, "Hardware : %1023s", word) == 1)
            hardware = word;
        if (std::sscanf(line, "Revision : %1023s", word) == 1)
            revision = word;
        if (hardware == "BCM2708")
            supported = true;
    }
    std::fclose(file);
    return supported;
}

LibGPIO::LibGPIO(ScriptHost* owner, const std::string& sysfsRoot, const std::string& cpuInfoPath)
    : Lib(owner), _logger(Poco::Logger::get("LibGPIO")), _sysfsRoot(sysfsRoot), _cpuInfoPath(cpuInfoPath)
{
}

LibGPIO::~LibGPIO()
{
    // The end of the instance must complete: a pin that cannot be released is
    // logged and the others are still given back.
    for (int pin : _captured) {
        try {
            writeGpioFile(_sysfsRoot + "/unexport", pin);
        } catch (Poco::Exception& e) {
            _logger.warning("could not release pin %d: %s", pin, e.message());
        }
    }
}

void LibGPIO::setPaths(const std::string& sysfsRoot, const std::string& cpuInfoPath)
{
    _sysfsRoot = sysfsRoot;
    _cpuInfoPath = cpuInfoPath;
}

void LibGPIO::map(const std::string& board)
{
    _names.clear();
    _indexes.clear();
    _headers.clear();
    if (!iequals(board, "pi") && !iequals(board, "rpi") && !iequals(board, "raspberrypi"))
        return;
    const int revision = boardRevision();
    if (revision < 0)
        return;
    for (const PinRow& row : kPins) {
        const int pin = revision == 1 ? row.revision1 : row.revision2;
        if (pin < 0)
            continue;
        _names[row.name] = pin;
        _indexes[row.index] = pin;
        _headers[row.header] = pin;
    }
}

int LibGPIO::pinByName(const std::string& name) const
{
    auto it = _names.find(asciiLower(name));
    if (it == _names.end())
        throw Poco::Exception("no pin mapped for name: " + name);
    return it->second;
}

int LibGPIO::pinByIndex(int index) const
{
    auto it = _indexes.find(index);
    if (it == _indexes.end())
        throw Poco::Exception(Poco::format("no pin mapped for index: %d", index));
    return it->second;
}

int LibGPIO::pinByHeader(int position) const
{
    auto it = _headers.find(position);
    if (it == _headers.end())
        throw Poco::Exception(Poco::format("no pin mapped for header: %d", position));
    return it->second;
}

// The list is checked before the kernel is asked: a second export of a pin is
// refused by the kernel, and unexporting a pin this instance does not hold would
// take it from whoever does.
void LibGPIO::capture(int pin)
{
    if (std::find(_captured.begin(), _captured.end(), pin) != _captured.end())
        throw Poco::Exception(Poco::format("pin %d is already captured", pin));
    writeGpioFile(_sysfsRoot + "/export", pin);
    _captured.push_back(pin);
}

void LibGPIO::release(int pin)
{
    auto it = std::find(_captured.begin(), _captured.end(), pin);
    if (it == _captured.end())
        throw Poco::Exception(Poco::format("pin %d is already released", pin));
    writeGpioFile(_sysfsRoot + "/unexport", pin);
    _captured.erase(it);
}

void LibGPIO::releaseAll()
{
    while (!_captured.empty())
        release(_captured.front());
}

std::string LibGPIO::pinFile(int pin, const char* name) const
{
    return _sysfsRoot + "/gpio" + std::to_string(pin) + "/" + name;
}

void LibGPIO::setDirection(int pin, const std::string& direction)
{
    writeGpioFile(pinFile(pin, "direction"), direction);
}

void LibGPIO::write(int pin, bool value)
{
    writeGpioFile(pinFile(pin, "value"), value ? "1" : "0");
}

bool LibGPIO::read(int pin) const
{
    const std::string path = pinFile(pin, "value");
    std::ifstream in(path);
    if (!in)
        throw Poco::Exception("gpio read failed: " + path);
    std::string word;
    in >> word;
    return word != "0";
}

int LibGPIO::boardRevision() const
{
    std::string revision;
    if (!readCpuInfoRevision(_cpuInfoPath, revision))
        return -1;
    if (revision == "0002" || revision == "0003" || revision == "1000002" || revision == "1000003")
        return 1;
    return 2;
}
