#include "Remotes/LayoutParser.h"

#include <cstring>

#include <Poco/Ascii.h>
#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include "Remotes/ResourceFetch.h"
#include "Util/StringUtils.h"

namespace {

struct Word
{
    const char* word;
    int code;
};

constexpr char kUnknown = static_cast<char>(129);

// A name compared ignoring case with many lower-case ASCII words in turn, as iequals
// compares: an ASCII name is lower-cased once and each word compared byte for byte;
// any other name goes through iequals for each word.
class FoldedName
{
public:
    explicit FoldedName(const std::string& name) : _name(name)
    {
        _folded.reserve(name.size());
        for (char c : name)
        {
            if (static_cast<unsigned char>(c) & 0x80)
            {
                _ascii = false;
                return;
            }
            _folded += Poco::Ascii::toLower(c);
        }
    }

    bool is(const char* word) const { return _ascii ? std::strcmp(_folded.c_str(), word) == 0 : iequals(_name, word); }

private:
    const std::string& _name;
    std::string _folded;
    bool _ascii = true;
};

template <std::size_t N>
char lookup(const Word (&table)[N], const std::string& text)
{
    const FoldedName folded(text);
    for (const Word& entry : table)
    {
        if (folded.is(entry.word))
            return static_cast<char>(entry.code);
    }
    return kUnknown;
}

const Word kTypes[] = {{"button", 3}, {"label", 4},  {"list", 5},    {"item", 6},   {"slider", 7}, {"action", 8},
                       {"message", 9}, {"dialog", 10}, {"input", 11},  {"image", 13}, {"text", 14},  {"toggle", 15},
                       {"touch", 17},  {"grid", 20},   {"row", 21},    {"tabs", 22},  {"space", 23}, {"area", 24},
                       {"dpad", 25},   {"tab", 20},    {"orb", 12},    {"torb", 16}};
const Word kTextAlign[] = {{"left", 3}, {"center", 17}, {"right", 5}};
const Word kVisibility[] = {{"visible", 0}, {"invisible", 4}, {"gone", 8}};
const Word kScale[] = {{"native", 0}, {"fill", 1}, {"fit", 2}, {"icon", 3}};
const Word kScroll[] = {{"none", 0}, {"vertical", 1}, {"horizontal", 2}, {"both", 3}, {"stretch", 4}};
const Word kOrientation[] = {{"landscape", 0}, {"portrait", 1}};

const char* const kIcons[] = {
    "left",       "right",      "up",         "down",        "play",       "pause",     "stop",     "next",
    "previous",   "ff",         "rwd",        "record",      "vup",        "vdown",     "vmute",    "back",
    "backspace",  "fullscreen", "home",       "camera",      "list",       "select",    "arrowup",  "more",
    "refresh",    "noicon",     "file",       "folder",      "computer",   "favorite",  "playpause", "rotateleft",
    "rotateright", "zoomin",    "zoomout",    "folderopen",  "docclose",   "docleft",   "docright", "zoomnormal",
    "window",     "docnew",     "docswitch",  "search",      "web",        "windows",   "thumbsup", "thumbsdown",
    "power",      "on",         "off",        "mic",         "config",     "unlock",    "eject",    "lock",
    "flash",      "sd",         "hd",         "arrowdown",   "arrowleft",  "arrowright", "repeat",  "shuffle"};

// Cuts at every separator, keeping empty pieces; an empty text gives none.
std::vector<std::string> cut(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t at = text.find(separator, start);
        if (at == std::string::npos)
        {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

enum class Handler
{
    Tap,
    Hold,
    Change,
    Down,
    Up,
    Flick,
    Done,
    DoubleTap,
    TouchStart,
    TouchDelta,
    TouchAbs,
    TouchEnd,
    TouchSize
};

struct HandlerName
{
    const char* name;
    Handler field;
};

// In the order the names are compared.
const HandlerName kHandlers[] = {
    {"onclick", Handler::Tap},           {"onitem", Handler::Tap},          {"onlong", Handler::Hold},
    {"onprogress", Handler::Change},     {"onstart", Handler::Down},        {"onstop", Handler::Up},
    {"onflick", Handler::Flick},         {"onchange", Handler::Change},     {"ondone", Handler::Done},
    {"onup", Handler::Up},               {"ondown", Handler::Down},         {"ontap", Handler::Tap},
    {"ondoubletap", Handler::DoubleTap}, {"onhold", Handler::Hold},         {"ontouchstart", Handler::TouchStart},
    {"ontouchdelta", Handler::TouchDelta}, {"ontouchabs", Handler::TouchAbs}, {"ontouchend", Handler::TouchEnd},
    {"ontouchsize", Handler::TouchSize}};

void setHandler(Control& control, Handler field, Action&& action)
{
    switch (field)
    {
    case Handler::Tap: control.setOnTap(std::move(action)); break;
    case Handler::Hold: control.setOnHold(std::move(action)); break;
    case Handler::Change: control.setOnChange(std::move(action)); break;
    case Handler::Down: control.setOnDown(std::move(action)); break;
    case Handler::Up: control.setOnUp(std::move(action)); break;
    case Handler::Flick: control.setOnFlick(std::move(action)); break;
    case Handler::Done: control.setOnDone(std::move(action)); break;
    case Handler::DoubleTap: control.setOnDoubleTap(std::move(action)); break;
    case Handler::TouchStart: control.setOnTouchStart(std::move(action)); break;
    case Handler::TouchDelta: control.setOnTouchDelta(std::move(action)); break;
    case Handler::TouchAbs: control.setOnTouchAbs(std::move(action)); break;
    case Handler::TouchEnd: control.setOnTouchEnd(std::move(action)); break;
    case Handler::TouchSize: control.setOnTouchSize(std::move(action)); break;
    }
}

} // namespace

LayoutParser::LayoutParser(const Poco::Path& dir) : _logger(Poco::Logger::get("LayoutParser")), _dir(dir)
{
    poco_assert(dir.isDirectory());
}

LayoutParser::~LayoutParser() = default;

char LayoutParser::typeCode(const std::string& name)
{
    return lookup(kTypes, name);
}

char LayoutParser::scrollCode(const std::string& name)
{
    return lookup(kScroll, name);
}

int LayoutParser::findIconCode(const std::string& name)
{
    const FoldedName folded(name);
    for (std::size_t i = 0; i < sizeof(kIcons) / sizeof(kIcons[0]); ++i)
    {
        if (folded.is(kIcons[i]))
            return static_cast<int>(i);
    }
    return -1;
}

char LayoutParser::iconCode(const std::string& name)
{
    const int code = findIconCode(name);
    return code < 0 ? kUnknown : static_cast<char>(code);
}

char LayoutParser::toByte(const std::string& text)
{
    return static_cast<char>(toInt(text) & 0xFF);
}

std::int32_t LayoutParser::toInt(const std::string& text)
{
    int value = 0;
    if (text.empty() || !Poco::NumberParser::tryParse(text, value, ','))
        return 0;
    return value;
}

bool LayoutParser::toBool(const std::string& text)
{
    return iequals(text, "true");
}

bool LayoutParser::isValidId(const std::string& text)
{
    if (text.empty() || startsWith(text, "___") || (text[0] >= '0' && text[0] <= '9'))
        return false;
    for (unsigned char c : text)
    {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

std::string LayoutParser::generateId(const std::string& name)
{
    const std::int32_t n = _idCounter++;
    return "___" + std::to_string(n) + "_" + name;
}

Action LayoutParser::toAction(const std::string& value, const std::string& help)
{
    Action action;
    const std::vector<std::string> pieces = cut(value, ',');
    if (!pieces.empty())
    {
        const std::vector<std::string> names = cut(pieces[0], '.');
        if (names.size() == 1)
            action.setName(names[0]);
        else if (names.size() == 2)
            action.setTarget(names[0]).setName(names[1]);
        else if (names.size() == 3)
            action.setTarget(names[0] + "." + names[1]).setName(names[2]);
    }
    if (pieces.size() >= 2)
    {
        std::vector<Extra> values;
        values.reserve(pieces.size() - 1);
        for (std::size_t i = 1; i < pieces.size(); ++i)
            values.push_back(Extra().setValue(pieces[i]));
        Extras extras;
        extras.setValues(std::move(values));
        action.setExtras(std::move(extras));
    }
    if (action.hasName() && startsWith(action.getName(), "@") && !help.empty())
        action.setHelp(help);
    _actions.push_back(action);
    return action;
}

std::string LayoutParser::toText(const std::string& text)
{
    return text;
}

bool LayoutParser::toResource(const std::string& text, ByteVector& data)
{
    data.clear();
    if (text.empty())
        return true;
    try
    {
        Poco::URI uri(text);
    }
    catch (const Poco::SyntaxException&)
    {
        data = toData(text);
        return true;
    }
    return loadResource(text, data);
}

ByteVector LayoutParser::toData(const std::string& text)
{
    return ByteVector(text.begin(), text.end());
}

bool LayoutParser::loadResource(const std::string& text, ByteVector& data)
{
    const Poco::URI uri(text);
    if (uri.getScheme() == "http" || uri.getScheme() == "https")
    {
        std::string error;
        if (fetchResource(uri, _limits.maxBytes, _limits.timeout, data, error))
            return true;
        // A failed fetch leaves the control without the image; the layout still loads.
        _logger.warning(Poco::format("could not fetch image (%s): %s", text, error));
        data.clear();
        return false;
    }
    Poco::Path path(_dir);
    path.resolve(Poco::Path(text));
    const std::string file = path.toString();
    Poco::File(file).getSize();  // a missing file throws, naming the path, and fails the layout
    if (!readFileLimited(file, _limits.maxBytes, data))
    {
        _logger.warning(Poco::format("image too large or unreadable (%s)", file));
        data.clear();
        return false;
    }
    return true;
}

Theme LayoutParser::toTheme(const std::string& text)
{
    Theme theme;
    for (const std::string& piece : cut(text, ';'))
    {
        const std::vector<std::string> parts = cut(piece, ':');
        if (parts.size() != 2)
            continue;
        const std::string key = trim(parts[0]);
        const std::string value = trim(parts[1]);
        if (iequals(key, "normal"))
            theme.setNormal(value);
        else if (iequals(key, "focus"))
            theme.setFocus(value);
        else if (iequals(key, "active"))
            theme.setActive(value);
        else if (iequals(key, "color"))
            theme.setColor(value);
    }
    return theme;
}

char LayoutParser::toWeight(const std::string& text)
{
    if (iequals(text, "wrap"))
        return 0;
    return toByte(text);
}

void LayoutParser::setLayoutProperty(Layout& layout, const std::string& name, const std::string& value,
                                     const std::string& help)
{
    if (iequals(name, "config"))
        return;
    if (iequals(name, "orientation"))
        layout.setOrientation(lookup(kOrientation, value));
    else if (iequals(name, "light"))
        layout.setLight(toTheme(value));
    else if (iequals(name, "dark"))
        layout.setDark(toTheme(value));
    else if (iequals(name, "error"))
        layout.setError(toText(value));
    else if (iequals(name, "color"))
        layout.setColor(value);
    else if (iequals(name, "lightcolor"))
        layout.setLightColor(value);
    else if (iequals(name, "darkcolor"))
        layout.setDarkColor(value);
    else if (iequals(name, "scroll"))
        layout.mutableDefault().setScroll(scrollCode(value));
    else if (iequals(name, "onlaunch"))
        layout.setOnLaunch(toAction(value, help));
    else if (iequals(name, "onvolumedown"))
        layout.setOnVolumeDown(toAction(value, help));
    else if (iequals(name, "onvolumeup"))
        layout.setOnVolumeUp(toAction(value, help));
    else if (iequals(name, "onresume"))
        layout.setOnResume(toAction(value, help));
    else if (iequals(name, "onpause"))
        layout.setOnPause(toAction(value, help));
    else if (iequals(name, "onorientation"))
        layout.setOnOrientation(toAction(value, help));
    else if (iequals(name, "ongravity"))
        layout.setOnGravity(toAction(value, help));
}

void LayoutParser::setControlProperty(Control& control, const std::string& name, const std::string& value,
                                      const std::string& help)
{
    const FoldedName key(name);
    if (key.is("id"))
        control.setID(value);
    else if (key.is("type"))
        control.setType(typeCode(value));
    else if (key.is("weight"))
        control.setWeight(toWeight(value));
    else if (key.is("text"))
        control.setText(toText(value));
    else if (key.is("progress"))
        control.setProgress(toInt(value));
    else if (key.is("progressmax"))
        control.setProgressMax(toInt(value));
    else if (key.is("checked"))
        control.setChecked(toBool(value));
    else if (key.is("textalign"))
        control.setTextAlign(lookup(kTextAlign, value));
    else if (key.is("multiline"))
        control.setMultiLine(toBool(value));
    else if (key.is("visibility"))
        control.setVisibility(lookup(kVisibility, value));
    else if (key.is("scroll"))
        control.setScroll(scrollCode(value));
    else if (key.is("icon"))
        control.setIcon(iconCode(value));
    else if (key.is("image"))
    {
        ByteVector data;
        if (toResource(value, data))
            control.setImage(std::move(data));
    }
    else if (key.is("color"))
        control.setColor(value);
    else if (key.is("lightcolor"))
        control.setLightColor(value);
    else if (key.is("darkcolor"))
        control.setDarkColor(value);
    else if (key.is("index"))
        control.setIndex(toInt(value));
    else if (key.is("hint"))
        control.setHint(toText(value));
    else if (key.is("x"))
        control.setX(toInt(value));
    else if (key.is("y"))
        control.setY(toInt(value));
    else if (key.is("w"))
        control.setW(toInt(value));
    else if (key.is("h"))
        control.setH(toInt(value));
    else if (key.is("r"))
        control.setR(toInt(value));
    else if (key.is("light"))
        control.setLight(toTheme(value));
    else if (key.is("dark"))
        control.setDark(toTheme(value));
    else if (key.is("title"))
        control.setTitle(toText(value));
    else if (key.is("scale"))
        control.setScale(lookup(kScale, value));
    else
    {
        for (const HandlerName& handler : kHandlers)
        {
            if (key.is(handler.name))
            {
                setHandler(control, handler.field, toAction(value, help));
                return;
            }
        }
    }
}
