#include "Libs/HttpText.h"

#include <Poco/NumberParser.h>
#include <Poco/URI.h>
#include <Poco/UTF8Encoding.h>

namespace {

void appendEntity(std::string& out, const std::string& name, bool numeric, bool hexadecimal)
{
    if (numeric) {
        int decimal = 0;
        unsigned hex = 0;
        int codePoint = -1;
        if (hexadecimal) {
            if (Poco::NumberParser::tryParseHex(name, hex) && hex <= 0x10FFFF) codePoint = static_cast<int>(hex);
        } else if (Poco::NumberParser::tryParse(name, decimal, ',')) {
            codePoint = decimal;
        }
        if (codePoint < 0 || codePoint > 0x10FFFF) return;
        unsigned char bytes[4];
        Poco::UTF8Encoding encoding;
        const int length = encoding.convert(codePoint, bytes, sizeof bytes);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        return;
    }
    if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
}

} // namespace

std::string htmlEncode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string htmlDecode(const std::string& text)
{
    std::string out;
    std::string name;
    bool inEntity = false;
    bool numeric = false;
    bool hexadecimal = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inEntity) {
            if (c != '&') {
                out += c;
                continue;
            }
            inEntity = true;
            name.clear();
            numeric = hexadecimal = false;
            if (i + 1 < text.size() && text[i + 1] == '#') {
                numeric = true;
                ++i;
                if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                    hexadecimal = true;
                    ++i;
                }
            }
        } else if (c == ';') {
            appendEntity(out, name, numeric, hexadecimal);
            inEntity = false;
        } else {
            name += c;
        }
    }
    return out;
}

std::string urlEncode(const std::string& text)
{
    std::string out;
    Poco::URI::encode(text, "", out);
    return out;
}

std::string urlComponentEncode(const std::string& text)
{
    std::string out;
    Poco::URI::encode(text, "?#/=&:", out);
    return out;
}

std::string urlDecode(const std::string& text)
{
    std::string out;
    Poco::URI::decode(text, out, true);
    return out;
}
