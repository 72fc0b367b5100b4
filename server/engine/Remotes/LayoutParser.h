#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Poco/Path.h>
#include <Poco/Timespan.h>

#include "Model/Records.h"

namespace Poco { class Logger; }

// The shared vocabulary of layouts: which attribute names exist, which field of a
// Layout or Control each sets, and how its text value converts (numbers, booleans,
// code words, themes, actions, images). XMLLayoutParser and LuaLayoutParser walk
// their own syntax and apply every attribute through it. One object serves one parse
// on one thread; objects share nothing.
class LayoutParser
{
public:
    // Bounds of one image resource: at most maxBytes, and for http/https at most
    // `timeout` for the whole fetch.
    struct ResourceLimits
    {
        std::size_t maxBytes = 4 * 1024 * 1024;
        Poco::Timespan timeout = Poco::Timespan(10, 0);
    };

    // `dir` is the remote's folder in directory form; a path with a file name fails
    // with Poco::AssertionViolationException.
    explicit LayoutParser(const Poco::Path& dir);
    virtual ~LayoutParser();

    // Applies one layout (control) attribute; names and code words ignore case, an
    // unknown name is ignored. A local image that cannot be read throws.
    void setLayoutProperty(Layout& layout, const std::string& name, const std::string& value,
                           const std::string& help);
    void setControlProperty(Control& control, const std::string& name, const std::string& value,
                            const std::string& help);

    // Code lookups; an unknown word gives 129.
    static char iconCode(const std::string& name);
    static char scrollCode(const std::string& name);
    static char typeCode(const std::string& name);
    // The icon code, or -1 for a name outside the icon list.
    static int findIconCode(const std::string& name);

    // Every action toAction built, in order.
    const std::vector<Action>& actions() const { return _actions; }

    void setResourceLimits(const ResourceLimits& limits) { _limits = limits; }

    virtual char toByte(const std::string& text);
    virtual std::int32_t toInt(const std::string& text);
    virtual bool toBool(const std::string& text);
    virtual bool isValidId(const std::string& text);
    virtual std::string generateId(const std::string& name);
    virtual Action toAction(const std::string& value, const std::string& help);
    virtual std::string toText(const std::string& text);
    // The image of an `image` value into `data`; false leaves the control without
    // an image (a fetch that failed, timed out or went past the size bound).
    virtual bool toResource(const std::string& text, ByteVector& data);
    virtual ByteVector toData(const std::string& text);
    virtual bool loadResource(const std::string& text, ByteVector& data);
    virtual Theme toTheme(const std::string& text);
    virtual char toWeight(const std::string& text);

protected:
    const Poco::Path& dir() const { return _dir; }

private:
    Poco::Logger& _logger;
    std::vector<Action> _actions;
    std::int32_t _idCounter = 0;
    Poco::Path _dir;
    ResourceLimits _limits;
};
