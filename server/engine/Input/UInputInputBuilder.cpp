#include "Input/UInputInputBuilder.h"

#include <cstring>

#include <Poco/Logger.h>

#include "Input/UInput.h"
#include "Input/UInputNames.h"

namespace {

struct CharacterKey
{
    const char* name;  // key name, null when the character has no key
    bool shift;
};

// The key of a printable ASCII character, a tab or a line end on a US keyboard.
CharacterKey characterKey(int c)
{
    static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const kLetters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                           "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    if (c >= 'a' && c <= 'z')
        return {kLetters[c - 'a'], false};
    if (c >= 'A' && c <= 'Z')
        return {kLetters[c - 'A'], true};
    if (c >= '0' && c <= '9')
        return {kDigits[c - '0'], false};
    switch (c) {
    case ' ': return {"space", false};
    case '\t': return {"tab", false};
    case '\n': return {"enter", false};
    case '-': return {"minus", false};
    case '_': return {"minus", true};
    case '=': return {"equal", false};
    case '+': return {"equal", true};
    case '[': return {"leftbrace", false};
    case '{': return {"leftbrace", true};
    case ']': return {"rightbrace", false};
    case '}': return {"rightbrace", true};
    case ';': return {"semicolon", false};
    case ':': return {"semicolon", true};
    case '\'': return {"apostrophe", false};
    case '"': return {"apostrophe", true};
    case '`': return {"grave", false};
    case '~': return {"grave", true};
    case '\\': return {"backslash", false};
    case '|': return {"backslash", true};
    case ',': return {"comma", false};
    case '<': return {"comma", true};
    case '.': return {"dot", false};
    case '>': return {"dot", true};
    case '/': return {"slash", false};
    case '?': return {"slash", true};
    case '!': return {"1", true};
    case '@': return {"2", true};
    case '#': return {"3", true};
    case '$': return {"4", true};
    case '%': return {"5", true};
    case '^': return {"6", true};
    case '&': return {"7", true};
    case '*': return {"8", true};
    case '(': return {"9", true};
    case ')': return {"0", true};
    default: return {nullptr, false};
    }
}

}  // namespace

UInputInputBuilder::UInputInputBuilder(UInput& device)
    : _logger(Poco::Logger::get("UInputInputBuilder")), _device(device)
{
}

int UInputInputBuilder::keyCode(const std::string& name)
{
    return uinputKeyCode(name);
}

int UInputInputBuilder::buttonCode(const std::string& name)
{
    return uinputButtonCode(name);
}

bool UInputInputBuilder::isModifier(const std::string& name)
{
    return uinputIsModifier(name);
}

void UInputInputBuilder::queue(int type, int code, int value)
{
    input_event event;
    std::memset(&event, 0, sizeof event);
    event.type = static_cast<__u16>(type);
    // An unknown name (-1) becomes 65535, a code no device declares: the kernel drops it.
    event.code = static_cast<__u16>(code);
    event.value = value;
    _queue.push_back(event);
}

InputBuilder& UInputInputBuilder::keyDown(const std::string& name)
{
    queue(EV_KEY, keyCode(name), 1);
    return *this;
}

InputBuilder& UInputInputBuilder::keyUp(const std::string& name)
{
    queue(EV_KEY, keyCode(name), 0);
    return *this;
}

InputBuilder& UInputInputBuilder::character(int codePoint)
{
    // Typing byte by byte would press another key for most characters (U+0141 is not
    // "a"): a character without a key of its own is skipped.
    const CharacterKey key = characterKey(codePoint);
    if (!key.name) {
        _logger.debug("no key types the character U+%04X; skipped", static_cast<unsigned>(codePoint));
        return *this;
    }
    if (key.shift)
        keyDown("shift");
    keyPress(key.name);
    if (key.shift)
        keyUp("shift");
    return *this;
}

InputBuilder& UInputInputBuilder::moveBy(int dx, int dy)
{
    queue(EV_REL, REL_X, dx);
    queue(EV_REL, REL_Y, dy);
    return *this;
}

InputBuilder& UInputInputBuilder::moveTo(int x, int y, int)
{
    if (!_device.hasPointer() && !_warnedAbsolute) {
        _warnedAbsolute = true;
        _logger.warning("moves to a position are not supported: the uinput pointer device is missing");
    }
    queue(EV_ABS, ABS_X, x);
    queue(EV_ABS, ABS_Y, y);
    return *this;
}

InputBuilder& UInputInputBuilder::buttonDown(const std::string& name)
{
    queue(EV_KEY, buttonCode(name), 1);
    return *this;
}

InputBuilder& UInputInputBuilder::buttonUp(const std::string& name)
{
    queue(EV_KEY, buttonCode(name), 0);
    return *this;
}

InputBuilder& UInputInputBuilder::verticalScroll(int amount)
{
    queue(EV_REL, REL_WHEEL, amount);
    return *this;
}

InputBuilder& UInputInputBuilder::horizontalScroll(int amount)
{
    queue(EV_REL, REL_HWHEEL, amount);
    return *this;
}

InputBuilder& UInputInputBuilder::dragBegin()
{
    return *this;
}

InputBuilder& UInputInputBuilder::dragEnd()
{
    return *this;
}

std::int64_t UInputInputBuilder::position(int)
{
    return 0;
}

void UInputInputBuilder::flush()
{
    input_event sync;
    std::memset(&sync, 0, sizeof sync);
    sync.type = EV_SYN;
    sync.code = SYN_REPORT;
    // Absolute moves go to the pointer device. Each device's events are closed with a
    // SYN_REPORT before the other device's events follow, so that a click queued
    // after a move lands where the move went.
    bool pointerPending = false;
    bool keyboardPending = false;
    const bool pointer = _device.hasPointer();
    for (const input_event& event : _queue) {
        if (pointer && event.type == EV_ABS) {
            if (keyboardPending) {
                _device.write(sync);
                keyboardPending = false;
            }
            _device.writePointer(event);
            pointerPending = true;
        } else {
            if (pointerPending) {
                _device.writePointer(sync);
                pointerPending = false;
            }
            _device.write(event);
            keyboardPending = true;
        }
    }
    if (pointerPending)
        _device.writePointer(sync);
    _device.write(sync);
    _queue.clear();
}
