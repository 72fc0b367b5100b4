#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Input/UInputNames.h"
#include "Input/UnicodeKeysyms.h"
#include "Input/X11Names.h"

namespace {

struct Case
{
    const char* name;
    int code;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The KEY_ and BTN_ constants of the installed kernel header, resolved through the
// constants they are defined by (KEY_HANGUEL is KEY_HANGEUL, KEY_CNT is KEY_MAX+1).
std::map<std::string, long> linuxCodes()
{
    std::map<std::string, std::string> defines;
    const std::regex define(R"(#define\s+((?:KEY|BTN)_\w+)\s+([^/\n]+?)\s*(?:/\*.*)?\n)");
    const std::string text = readFile("/usr/include/linux/input-event-codes.h");
    for (std::sregex_iterator it(text.begin(), text.end(), define), end; it != end; ++it)
        defines[(*it)[1]] = (*it)[2];
    std::map<std::string, long> codes;
    std::function<long(const std::string&)> resolve = [&](const std::string& name) -> long {
        std::string value = defines.at(name);
        long offset = 0;
        const std::regex sum(R"(\((\w+)\s*\+\s*(\d+)\))");
        std::smatch match;
        if (std::regex_match(value, match, sum)) {
            value = match[1];
            offset = std::stol(match[2]);
        }
        if (defines.count(value))
            return resolve(value) + offset;
        return std::stol(value, nullptr, 0) + offset;
    };
    for (const auto& define : defines)
        codes[define.first] = resolve(define.first);
    return codes;
}

// The keysyms of the installed X11 headers by lower-case name, with and without the
// name's underscores: every value a name may stand for.
std::map<std::string, std::set<long>> x11Keysyms()
{
    std::map<std::string, std::set<long>> keysyms;
    const std::regex define(R"(#define\s+(?:XK|XF86XK)_(\w+)\s+0x([0-9A-Fa-f]+))");
    for (const char* path : {"/usr/include/X11/keysymdef.h", "/usr/include/X11/XF86keysym.h"}) {
        const std::string text = readFile(path);
        for (std::sregex_iterator it(text.begin(), text.end(), define), end; it != end; ++it) {
            std::string name = (*it)[1];
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const long value = std::stol((*it)[2], nullptr, 16);
            keysyms[name].insert(value);
            std::string bare;
            for (char c : name)
                if (c != '_')
                    bare += c;
            keysyms[bare].insert(value);
        }
    }
    return keysyms;
}

std::string upper(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

TEST(InputNames, TablesHoldTheirCountsAndNone)
{
    EXPECT_EQ(559u, uinputKeyCodes.size);
    EXPECT_EQ(70u, uinputButtonCodes.size);
    EXPECT_EQ(410u, x11KeySyms.size);
    EXPECT_EQ(7u, x11ButtonCodes.size);
    for (const NameTable* table : {&uinputKeyCodes, &uinputButtonCodes, &x11KeySyms, &x11ButtonCodes}) {
        ASSERT_NE(nullptr, findNameCode(*table, "none"));
        EXPECT_EQ(-1, findNameCode(*table, "none")->code);
        for (const NameCode& row : *table)
            EXPECT_TRUE(std::regex_match(row.name, std::regex("[a-z0-9_]+"))) << row.name;
    }
}

TEST(InputNames, UInputNamedCases)
{
    const Case keys[] = {
        {"a", 30}, {"q", 16}, {"z", 44}, {"0", 11}, {"d0", 11}, {"digit0", 11}, {"1", 2}, {"d5", 6}, {"digit5", 6},
        {"kp0", 82}, {"num0", 82}, {"numpad0", 82}, {"keypad0", 82}, {"num7", 71}, {"kpequals", 117},
        {"numpadequals", 117}, {"kpenter", 96}, {"enter", 28}, {"prior", 104}, {"pageup", 104}, {"pgup", 104},
        {"pagedown", 109}, {"pgdown", 109}, {"next", 407}, {"option", 357}, {"alt", 56}, {"leftoption", 56},
        {"loption", 56}, {"menu", 56}, {"rctrl", 97}, {"rcontrol", 97}, {"rightctrl", 97}, {"leftctrl", 29},
        {"lctrl", 29}, {"lcontrol", 29}, {"meta", 125}, {"cmd", 125}, {"win", 125}, {"rmeta", 126}, {"rwin", 126},
        {"blank", 57}, {"space", 57}, {"back", 14}, {"browser_back", 158}, {"left", 105}, {"right", 106},
        {"max", 767}, {"cnt", 768}, {"hanguel", 122}, {"screenlock", 152}, {"direction", 153}, {"dashboard", 204},
        {"brightness_zero", 244}, {"wimax", 246}, {"zoom", 372}, {"screen", 375}, {"min_interesting", 113},
        {"f13", 183}, {"102nd", 86}, {"brl_dot1", 497}, {"mediaplaypause", 164}, {"volume_mute", 113},
    };
    for (const Case& c : keys)
        EXPECT_EQ(c.code, uinputKeyCode(c.name)) << c.name;
    const Case buttons[] = {{"0", 256}, {"back", 278}, {"center", 274}, {"middle", 274}, {"left", 272},
                            {"right", 273}, {"tool_pen", 320}, {"a", 304}, {"b", 305}, {"x", 307}, {"y", 308}};
    for (const Case& c : buttons)
        EXPECT_EQ(c.code, uinputButtonCode(c.name)) << c.name;
    for (const char* absent : {"super", "hyper", "f25", "kphome", "kpequal", "nextsong", "playpause", "rfkill",
                               "micmute", "tool_quinttap", "dpad_up", "trigger_happy1", "!", " ", "."})
        EXPECT_EQ(nullptr, findNameCode(uinputKeyCodes, absent)) << absent;
}

TEST(InputNames, X11NamedCases)
{
    const Case keys[] = {
        {"a", 0x41}, {"z", 0x5A}, {"0", 0x30}, {"d0", 0x30}, {"digit0", 0x30}, {"kp0", 0xFFB0}, {"num0", 0xFFB0},
        {"numpad0", 0xFFB0}, {"keypad0", 0xFFB0}, {"kpequals", 0xFFBD}, {"numpadequals", 0xFFBD},
        {"kpenter", 0xFF8D}, {"enter", 0xFF0D}, {"prior", 0xFF55}, {"pageup", 0xFF55}, {"pgup", 0xFF55},
        {"next", 0xFF56}, {"pagedown", 0xFF56}, {"pgdown", 0xFF56}, {"rctrl", 0xFFE4}, {"rcontrol", 0xFFE4},
        {"rightctrl", 0xFFE4}, {"leftctrl", 0xFFE3}, {"lctrl", 0xFFE3}, {"lcontrol", 0xFFE3}, {"menu", 0xFFE9},
        {"option", 0xFFE9}, {"alt", 0xFFE9}, {"meta", 0xFFE7}, {"cmd", 0xFFEB}, {"win", 0xFFEB},
        {"super", 0xFFEB}, {"rmeta", 0xFFE8}, {"rwin", 0xFFEC}, {"blank", 0x20}, {"space", 0x20},
        {"back", 0xFF08}, {"henkan_mode", 0xFF23}, {"henkan", 0xFF23}, {"kanjibangou", 0xFF37},
        {"codeinput", 0xFF37}, {"zenkoho", 0xFF3D}, {"maekoho", 0xFF3E}, {"f13", 0xFFCA}, {"f35", 0xFFE0},
        {"volume_mute", 0x1008FF12}, {"volumemute", 0x1008FF12}, {"mediaplaypause", 0x1008FF14},
    };
    for (const Case& c : keys)
        EXPECT_EQ(c.code, x11KeySym(c.name)) << c.name;
    for (const NameCode& row : x11KeySyms)
        EXPECT_NE(0xFF67, row.code) << row.name;  // no name gives XK_Menu
    const Case buttons[] = {{"left", 1}, {"center", 2}, {"middle", 2}, {"right", 3}, {"back", 8}, {"forward", 9}};
    for (const Case& c : buttons)
        EXPECT_EQ(c.code, x11ButtonCode(c.name)) << c.name;
    for (const char* absent : {"henkanmode", "hiragana_katakana", "zoom", "sleep", "browser_back", "kpjpcomma"})
        EXPECT_EQ(nullptr, findNameCode(x11KeySyms, absent)) << absent;
    EXPECT_EQ(nullptr, findNameCode(x11ButtonCodes, "0"));
    EXPECT_EQ(nullptr, findNameCode(x11ButtonCodes, "tool_pen"));
}

TEST(InputNames, LookUpFoldsCapitalsThenReadsNumbersThenGivesNone)
{
    EXPECT_EQ(42, uinputKeyCode("Shift"));
    EXPECT_EQ(0xFFE1, x11KeySym("SHIFT"));
    EXPECT_EQ(30, uinputKeyCode("30"));        // no name: a code
    EXPECT_EQ(1000, uinputKeyCode("1,000"));   // thousands separator
    EXPECT_EQ(5, x11ButtonCode("5"));          // the wheel buttons have no names
    EXPECT_EQ(-1, uinputKeyCode("nonsense"));
    EXPECT_EQ(-1, x11ButtonCode(""));
    EXPECT_EQ(-1, uinputKeyCode(std::string("a\0b", 3)));
    EXPECT_TRUE(uinputIsModifier("RightMeta"));
    EXPECT_FALSE(uinputIsModifier("capslock"));
    EXPECT_TRUE(x11IsModifier("hyper"));
    EXPECT_FALSE(x11IsModifier("capslock"));
    EXPECT_FALSE(x11IsModifier("65510"));  // Shift_Lock by number
    EXPECT_TRUE(x11IsModifier("65505"));   // Shift_L by number
}

// Every name that the kernel header also defines (KEY_ or BTN_ and the name in
// capitals) has that constant's code, except the aliases that stand for another key.
TEST(InputNames, UInputNamesByTheRuleMatchTheKernelHeader)
{
    const std::map<std::string, long> codes = linuxCodes();
    ASSERT_GT(codes.size(), 500u) << "linux/input-event-codes.h not readable";
    const std::set<std::string> keyAliases = {"back", "menu"};
    int checked = 0;
    for (const NameCode& row : uinputKeyCodes) {
        const auto it = codes.find("KEY_" + upper(row.name));
        if (it == codes.end() || keyAliases.count(row.name))
            continue;
        EXPECT_EQ(it->second, row.code) << row.name;
        ++checked;
    }
    EXPECT_GT(checked, 370);
    for (const NameCode& row : uinputButtonCodes) {
        const auto it = codes.find("BTN_" + upper(row.name));
        if (row.code == -1 || std::string(row.name) == "center")
            continue;
        ASSERT_NE(codes.end(), it) << row.name;
        EXPECT_EQ(it->second, row.code) << row.name;
    }
}

// Every name that is also a keysym name of the installed X11 headers (underscores
// kept or dropped) has that keysym, except the four the table gives another key.
TEST(InputNames, X11NamesByTheRuleMatchTheKeysymHeaders)
{
    const std::map<std::string, std::set<long>> keysyms = x11Keysyms();
    ASSERT_GT(keysyms.size(), 1000u) << "X11 keysym headers not readable";
    const std::set<std::string> otherKey = {"blank", "back", "menu", "option"};
    int checked = 0;
    for (const NameCode& row : x11KeySyms) {
        const auto it = keysyms.find(row.name);
        if (it == keysyms.end() || otherKey.count(row.name))
            continue;
        EXPECT_EQ(1u, it->second.count(row.code)) << row.name;
        ++checked;
    }
    EXPECT_GT(checked, 100);
    for (const char* name : {"blank", "back", "menu", "option"})
        EXPECT_EQ(0u, keysyms.at(name).count(x11KeySym(name))) << name;
}

TEST(InputNames, CharactersGiveTheirLegacyKeysyms)
{
    const Case rows[] = {
        {"U+0041", 0x41}, {"U+00E9", 0xE9}, {"U+00FF", 0xFF}, {"U+0104", 0x1A1}, {"U+0401", 0x6B3},
        {"U+05D0", 0xCE0}, {"U+0E01", 0xDA1}, {"U+2026", 0xAAE}, {"U+2190", 0x8FB}, {"U+3001", 0x4A4},
        {"U+3131", 0xEA1}, {"U+318E", 0xEF7}, {"U+0531", 0x14B2}, {"U+10D0", 0x15D0}, {"U+018F", 0x16C6},
        {"U+0259", 0x16F6}, {"U+01A0", 0x1EFA}, {"U+0492", 0x680}, {"U+0493", 0x690}, {"U+20A9", 0xEFF},
        {"U+20AC", 0x20AC}, {"U+1EF2", 0x12AC}, {"U+1EF3", 0x12BC}, {"U+1EA0", 0x1EA0}, {"U+0300", 0xFE50},
        {"U+0309", 0xFE61}, {"U+0345", 0xFE5D}, {"U+3099", 0xFE5E}, {"U+309A", 0xFE5F}, {"U+22A2", 0xBDC},
        {"U+22A3", 0xBFC}, {"U+22A4", 0xBCE}, {"U+22A5", 0xBC2}, {"U+2500", 0x8A3}, {"U+2502", 0x8A6},
        {"U+250C", 0x8A2}, {"U+25CB", 0xACE}, {"U+2030", 0}, {"U+4E2D", 0}, {"U+0000", 0}, {"U+007F", 0},
        {"U+0085", 0}, {"U+318F", 0},
    };
    for (const Case& row : rows)
        EXPECT_EQ(row.code, unicodeToKeysym(std::stoi(row.name + 2, nullptr, 16))) << row.name;
    EXPECT_EQ(0, unicodeToKeysym(-1));
    EXPECT_EQ(1295, unicodeKeysymCount());
    for (int c = 0x20; c <= 0xFF; ++c)
        EXPECT_EQ(c < 0x7F || c >= 0xA0 ? c : 0, unicodeToKeysym(c)) << c;
}
