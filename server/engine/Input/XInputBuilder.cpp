#include "Input/XInputBuilder.h"

#include <cstdint>
#include <cstdlib>

#include <Poco/Logger.h>
#include <Poco/Thread.h>
#include <Poco/Unicode.h>

#include "Input/UnicodeKeysyms.h"
#include "Input/X11Names.h"
#include "Input/XLibraryCalls.h"

namespace {

constexpr XCalls::KeySym kShiftL = 0xFFE1;

}  // namespace

XInputBuilder::XInputBuilder(Poco::SharedLibrary& x11, Poco::SharedLibrary& xtest)
    : XInputBuilder(std::unique_ptr<XCalls>(new XLibraryCalls(x11, xtest)))
{
}

XInputBuilder::XInputBuilder(std::unique_ptr<XCalls> calls)
    : _logger(Poco::Logger::get("XInputBuilder")), _calls(std::move(calls))
{
    _display = _calls->openDisplay();
    _logger.trace("xdisplay: %s", std::to_string(reinterpret_cast<std::uintptr_t>(_display)));
    if (!_display)
        return;
    // Xlib's default handler ends the whole process on any protocol error.
    _calls->installErrorHandler();
    // A keycode that carries a real key would stay rebound to the last typed character.
    _typingKeycode = _calls->freeKeycode(_display);
    if (_typingKeycode)
        _logger.debug("typing characters on the free keycode %u", _typingKeycode);
}

XInputBuilder::~XInputBuilder()
{
    if (_display) {
        if (_boundKeysym) {
            _calls->changeKeyboardMapping(_display, static_cast<int>(_typingKeycode), 0);
            _calls->flush(_display);
        }
        _calls->closeDisplay(_display);
    }
    _calls->restoreErrorHandler();
}

int XInputBuilder::keyCode(const std::string& name)
{
    return x11KeySym(name);
}

int XInputBuilder::buttonCode(const std::string& name)
{
    return x11ButtonCode(name);
}

bool XInputBuilder::isModifier(const std::string& name)
{
    return x11IsModifier(name);
}

void XInputBuilder::key(const std::string& name, bool press)
{
    if (!_display)
        return;
    const int keysym = keyCode(name);
    // Keycode 0 would draw a BadValue error from the X server.
    const unsigned keycode =
        keysym == -1 ? 0 : _calls->keysymToKeycode(_display, static_cast<XCalls::KeySym>(static_cast<long>(keysym)));
    if (keycode == 0) {
        _logger.warning("no key for the key name \"%s\" on this display; skipped", name);
        return;
    }
    _calls->fakeKeyEvent(_display, keycode, press);
}

void XInputBuilder::button(const std::string& name, bool press)
{
    if (!_display)
        return;
    const int number = buttonCode(name);
    if (number < 1 || number > 255) {
        _logger.warning("no pointer button for the button name \"%s\"; skipped", name);
        return;
    }
    _calls->fakeButtonEvent(_display, static_cast<unsigned>(number), press);
}

InputBuilder& XInputBuilder::keyDown(const std::string& name)
{
    key(name, true);
    return *this;
}

InputBuilder& XInputBuilder::keyUp(const std::string& name)
{
    key(name, false);
    return *this;
}

InputBuilder& XInputBuilder::character(int codePoint)
{
    if (!_display)
        return *this;
    const int keysym = unicodeToKeysym(codePoint);
    if (keysym == 0)
        return *this;
    if (!_typingKeycode) {
        if (!_warnedNoTypingKeycode)
            _logger.warning("the keyboard map has no free keycode: characters cannot be typed");
        _warnedNoTypingKeycode = true;
        return *this;
    }
    const auto wanted = static_cast<XCalls::KeySym>(keysym);
    if (_boundKeysym != wanted) {
        _calls->changeKeyboardMapping(_display, static_cast<int>(_typingKeycode), wanted);
        _boundKeysym = wanted;
    }
    const unsigned shift = Poco::Unicode::isUpper(codePoint) ? _calls->keysymToKeycode(_display, kShiftL) : 0;
    if (shift)
        _calls->fakeKeyEvent(_display, shift, true);
    _calls->fakeKeyEvent(_display, _typingKeycode, true);
    _calls->fakeKeyEvent(_display, _typingKeycode, false);
    if (shift)
        _calls->fakeKeyEvent(_display, shift, false);
    _calls->flush(_display);
    if (_characterDelay > 0)
        Poco::Thread::sleep(_characterDelay / 1000);
    return *this;
}

InputBuilder& XInputBuilder::moveBy(int dx, int dy)
{
    if (_display)
        _calls->fakeRelativeMotionEvent(_display, dx, dy);
    return *this;
}

InputBuilder& XInputBuilder::moveTo(int x, int y, int)
{
    if (_display)
        _calls->fakeMotionEvent(_display, -1, x, y);
    return *this;
}

InputBuilder& XInputBuilder::buttonDown(const std::string& name)
{
    button(name, true);
    return *this;
}

InputBuilder& XInputBuilder::buttonUp(const std::string& name)
{
    button(name, false);
    return *this;
}

void XInputBuilder::scroll(int amount, unsigned positiveButton, unsigned negativeButton)
{
    if (!_display || amount == 0)
        return;
    // The magnitude of INT_MIN does not fit an int, and 2^31 presses would hold the
    // event loop for hours.
    std::int64_t steps = std::llabs(static_cast<long long>(amount));
    if (steps > kMaxScrollSteps) {
        _logger.warning("scroll amount %d limited to %d steps", amount, kMaxScrollSteps);
        steps = kMaxScrollSteps;
    }
    const unsigned wheel = amount > 0 ? positiveButton : negativeButton;
    for (std::int64_t i = 0; i < steps; ++i) {
        _calls->fakeButtonEvent(_display, wheel, true);
        _calls->fakeButtonEvent(_display, wheel, false);
    }
}

InputBuilder& XInputBuilder::verticalScroll(int amount)
{
    scroll(amount, 4, 5);
    return *this;
}

InputBuilder& XInputBuilder::horizontalScroll(int amount)
{
    scroll(amount, 7, 6);
    return *this;
}

InputBuilder& XInputBuilder::dragBegin()
{
    return *this;
}

InputBuilder& XInputBuilder::dragEnd()
{
    return *this;
}

std::int64_t XInputBuilder::position(int)
{
    return 0;
}

void XInputBuilder::flush()
{
    if (_display)
        _calls->flush(_display);
}
