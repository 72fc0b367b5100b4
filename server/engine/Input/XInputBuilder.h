#pragma once

#include <memory>

#include "Input/InputBuilder.h"
#include "Input/XCalls.h"

namespace Poco { class Logger; class SharedLibrary; }

// The X11 back end: XTest key, button and motion requests on a display connection
// of its own, which wait in Xlib's output buffer until `flush`. A character is typed
// by binding its keysym to a keycode that the keyboard map leaves free and pressing
// that; the binding is cleared when the builder goes. Keys and buttons that the
// display cannot press are skipped with a log line, and X protocol errors are logged
// instead of ending the process. Used by one thread at a time (the event loop).
class XInputBuilder : public InputBuilder
{
public:
    // A character waits this long after it is typed, so that clients have handled
    // the keyboard map change before the next character rebinds the key.
    static constexpr int kCharacterDelayMicroseconds = 100000;
    // Scrolling presses a wheel button once per step, at most this often per call.
    static constexpr int kMaxScrollSteps = 1000;

    // Takes the entry points from the two loaded libraries (not owned; they must stay
    // loaded while the builder lives) and opens the default display. Throws
    // Poco::NotFoundException naming a missing entry point.
    XInputBuilder(Poco::SharedLibrary& x11, Poco::SharedLibrary& xtest);
    // The same on any table of entry points (tests give a fake).
    explicit XInputBuilder(std::unique_ptr<XCalls> calls);
    // Clears the typing keycode, closes the display and puts back the X error handler.
    ~XInputBuilder() override;
    XInputBuilder(const XInputBuilder&) = delete;
    XInputBuilder& operator=(const XInputBuilder&) = delete;

    // True when the display opened.
    bool isAvailable() const { return _display != nullptr; }
    // The keycode that characters are typed on (0 when the keyboard map has none free).
    unsigned typingKeycode() const { return _typingKeycode; }
    // Tests shorten the wait after each character.
    void setCharacterDelay(int microseconds) { _characterDelay = microseconds; }

    int keyCode(const std::string& name) override;
    int buttonCode(const std::string& name) override;
    bool isModifier(const std::string& name) override;
    InputBuilder& keyDown(const std::string& name) override;
    InputBuilder& keyUp(const std::string& name) override;
    // Binds the character's keysym to the typing keycode, presses it (with Shift_L for
    // an upper-case letter), flushes and waits; characters without a keysym are skipped.
    InputBuilder& character(int codePoint) override;
    InputBuilder& moveBy(int dx, int dy) override;
    InputBuilder& moveTo(int x, int y, int monitor) override;
    InputBuilder& buttonDown(const std::string& name) override;
    InputBuilder& buttonUp(const std::string& name) override;
    InputBuilder& verticalScroll(int amount) override;
    InputBuilder& horizontalScroll(int amount) override;
    InputBuilder& dragBegin() override;
    InputBuilder& dragEnd() override;
    std::int64_t position(int monitor) override;
    void flush() override;

private:
    void key(const std::string& name, bool press);
    void button(const std::string& name, bool press);
    void scroll(int amount, unsigned positiveButton, unsigned negativeButton);

    Poco::Logger& _logger;
    std::unique_ptr<XCalls> _calls;
    XCalls::Display* _display = nullptr;
    unsigned _typingKeycode = 0;
    XCalls::KeySym _boundKeysym = 0;  // keysym on the typing keycode, 0 when clear
    int _characterDelay = kCharacterDelayMicroseconds;
    bool _warnedNoTypingKeycode = false;
};
