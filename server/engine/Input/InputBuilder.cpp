#include "Input/InputBuilder.h"

#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

InputBuilder& InputBuilder::keyPress(const std::string& name)
{
    keyDown(name);
    return keyUp(name);
}

InputBuilder& InputBuilder::text(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    const Poco::TextIterator end(text);
    for (; it != end; ++it)
        character(*it);
    return *this;
}

InputBuilder& InputBuilder::moveRaw(int dx, int dy)
{
    return moveBy(dx, dy);
}

InputBuilder& InputBuilder::click(const std::string& name)
{
    buttonDown(name);
    return buttonUp(name);
}

InputBuilder& InputBuilder::doubleClick(const std::string& name)
{
    click(name);
    return click(name);
}

InputBuilder& InputBuilder::joystickLook(int, int) { return *this; }
InputBuilder& InputBuilder::joystickRotate(int, int) { return *this; }
InputBuilder& InputBuilder::joystickThrottle(int) { return *this; }
InputBuilder& InputBuilder::digitizerStatus(const std::string&) { return *this; }
InputBuilder& InputBuilder::digitizerMoveTo(int, int) { return *this; }
InputBuilder& InputBuilder::digitizerMoveBy(int, int) { return *this; }
