#pragma once

#include <cstdint>
#include <string>

// The input back end that the Lua input modules drive: key and button look-ups by
// name, key, button, pointer, scroll and text operations, and `flush`. Every
// operation but the look-ups and `position` returns the builder, so calls chain.
// Nothing is certain to reach the system before `flush` (the X11 back end's
// `character` flushes by itself). A builder has no lock: one thread at a time (the
// agent's event-loop thread) uses it.
class InputBuilder
{
public:
    virtual ~InputBuilder() = default;

    // The back end's code of a key name (Linux key code or X11 keysym); a name that is
    // no name of its table is read as a decimal number; -1 when neither.
    virtual int keyCode(const std::string& name) = 0;
    // The back end's code of a mouse button name (Linux button code or X11 button
    // number), with the same fallbacks as `keyCode`.
    virtual int buttonCode(const std::string& name) = 0;
    // True for the modifier keys of the back end's list (shift, control, alt, meta...).
    virtual bool isModifier(const std::string& name) = 0;

    virtual InputBuilder& keyDown(const std::string& name) = 0;
    virtual InputBuilder& keyUp(const std::string& name) = 0;
    // `keyDown` then `keyUp` of the same name.
    virtual InputBuilder& keyPress(const std::string& name);
    // Types one character (a Unicode code point); one without a key is skipped.
    virtual InputBuilder& character(int codePoint) = 0;
    // `character` of each code point of UTF-8 text in order; a malformed sequence
    // gives -1, which `character` skips.
    virtual InputBuilder& text(const std::string& text);
    // Relative move; the same as `moveBy`.
    virtual InputBuilder& moveRaw(int dx, int dy);
    virtual InputBuilder& moveBy(int dx, int dy) = 0;
    // Absolute move; the monitor is accepted and ignored.
    virtual InputBuilder& moveTo(int x, int y, int monitor) = 0;
    virtual InputBuilder& buttonDown(const std::string& name) = 0;
    virtual InputBuilder& buttonUp(const std::string& name) = 0;
    // `buttonDown` then `buttonUp`.
    virtual InputBuilder& click(const std::string& name);
    // `click` twice.
    virtual InputBuilder& doubleClick(const std::string& name);
    // Whole wheel steps; positive is up (away from the user).
    virtual InputBuilder& verticalScroll(int amount) = 0;
    // Whole steps sideways; positive is right.
    virtual InputBuilder& horizontalScroll(int amount) = 0;
    virtual InputBuilder& dragBegin() = 0;
    virtual InputBuilder& dragEnd() = 0;
    // The joystick and digitizer operations do nothing unless a back end says otherwise.
    virtual InputBuilder& joystickLook(int x, int y);
    virtual InputBuilder& joystickRotate(int x, int y);
    virtual InputBuilder& joystickThrottle(int value);
    virtual InputBuilder& digitizerStatus(const std::string& status);
    virtual InputBuilder& digitizerMoveTo(int x, int y);
    virtual InputBuilder& digitizerMoveBy(int dx, int dy);
    // Pointer position: x in the low 32 bits, y in the high 32 bits.
    virtual std::int64_t position(int monitor) = 0;
    // Delivers everything built since the last `flush`.
    virtual void flush() = 0;
};
