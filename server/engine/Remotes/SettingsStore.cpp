#include "Remotes/SettingsStore.h"

#include <istream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/LineEndingConverter.h>
#include <Poco/NumberParser.h>
#include <Poco/NumberFormatter.h>

#include "Util/AtomicFile.h"
#include "Util/StringUtils.h"

namespace {

bool isSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool inPart(const std::string& candidate, const std::string& key)
{
    if (key.empty())
        return true;
    if (candidate.size() < key.size() || candidate.compare(0, key.size(), key) != 0)
        return false;
    return candidate.size() == key.size() || candidate[key.size()] == '.';
}

} // namespace

SettingsStore::SettingsStore(const SettingsStore& other)
{
    Poco::Mutex::ScopedLock lock(other._mutex);
    _values = other._values;
}

SettingsStore& SettingsStore::operator=(const SettingsStore& other)
{
    if (this == &other)
        return *this;
    Map copy = other.getAll();
    Poco::Mutex::ScopedLock lock(_mutex);
    _values.swap(copy);
    return *this;
}

SettingsStore::SettingsStore(const SettingsStore& other, const std::string& key)
{
    Poco::Mutex::ScopedLock lock(other._mutex);
    for (const auto& pair : other._values)
    {
        if (inPart(pair.first, key))
            _values.insert(pair);
    }
}

void SettingsStore::load(const std::string& path)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    if (!in.good())
        throw Poco::OpenFileException(path);
    read(in);
}

void SettingsStore::save(const std::string& path) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::ostringstream text;
    Poco::OutputLineEndingConverter out(text, "\n");
    write(out);
    out.flush();
    // Written whole or not at all: a crash during the save leaves the old file.
    writeFileAtomically(path, text.str(), kKeepFileMode);
}

void SettingsStore::read(std::istream& in)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _values.clear();
    while (parseLine(in))
    {
    }
}

void SettingsStore::parse(const std::string& text)
{
    std::istringstream in(text);
    read(in);
}

bool SettingsStore::parseLine(std::istream& in)
{
    int c = in.get();
    while (c != EOF && isSpace(c))
        c = in.get();
    if (c == EOF)
        return false;
    if (c == '#' || c == '!')
    {
        do
            c = in.get();
        while (c != EOF && c != '\n' && c != '\r');
        return c != EOF;
    }
    std::string key;
    while (c != EOF && c != '=' && c != ':' && c != '\r' && c != '\n')
    {
        key += static_cast<char>(c);
        c = in.get();
    }
    std::string value;
    if (c == '=' || c == ':')
    {
        for (int v = readChar(in); v >= 0; v = readChar(in))
            value += static_cast<char>(v);
    }
    _values[trim(key)] = trim(value);
    // A read error ends the load with what was read so far, never a loop.
    return !in.bad() && !in.eof();
}

int SettingsStore::readChar(std::istream& in)
{
    for (;;)
    {
        int c = in.get();
        if (c == EOF || c == '\n' || c == '\r' || c == 0)
            return -1;
        if (c != '\\')
            return c;
        c = in.get();
        switch (c)
        {
        case EOF:
            return -1;
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'n':
            return '\n';
        case 'f':
            return '\f';
        case '\r':
            if (in.peek() == '\n')
                in.get();
            continue;
        case '\n':
            continue;
        default:
            return c;
        }
    }
}

std::string SettingsStore::escape(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
    {
        switch (c)
        {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

void SettingsStore::write(std::ostream& out) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (const auto& pair : _values)
        out << pair.first << ": " << escape(pair.second) << '\n';
}

std::string SettingsStore::toString() const
{
    std::ostringstream out;
    write(out);
    return out.str();
}

bool SettingsStore::getRaw(const std::string& key, std::string& value) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _values.find(key);
    if (it == _values.end())
        return false;
    value = it->second;
    return true;
}

bool SettingsStore::has(const std::string& key) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _values.count(key) != 0;
}

std::string SettingsStore::getString(const std::string& key, const std::string& defaultValue) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _values.find(key);
    return it == _values.end() ? defaultValue : it->second;
}

int SettingsStore::getInt(const std::string& key, int defaultValue) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _values.find(key);
    int value = 0;
    if (it != _values.end() && Poco::NumberParser::tryParse(it->second, value, ','))
        return value;
    return defaultValue;
}

bool SettingsStore::getBool(const std::string& key, bool defaultValue) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _values.find(key);
    if (it == _values.end())
        return defaultValue;
    const std::string& text = it->second;
    int number = 0;
    if (Poco::NumberParser::tryParse(text, number, ','))
        return number != 0;
    if (iequals(text, "true") || iequals(text, "yes") || iequals(text, "on"))
        return true;
    // Reading "false" as the default made a stored false worthless for a true default.
    if (iequals(text, "false") || iequals(text, "no") || iequals(text, "off"))
        return false;
    return defaultValue;
}

void SettingsStore::set(const std::string& key, const std::string& value)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _values[key] = value;
}

void SettingsStore::setInt(const std::string& key, int value)
{
    set(key, Poco::NumberFormatter::format(value));
}

void SettingsStore::setBool(const std::string& key, bool value)
{
    set(key, value ? "true" : "false");
}

void SettingsStore::remove(const std::string& key)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto it = _values.lower_bound(key); it != _values.end();)
    {
        if (it->first.compare(0, key.size(), key) != 0)
            break;
        if (inPart(it->first, key))
            it = _values.erase(it);
        else
            ++it;
    }
}

void SettingsStore::clear()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _values.clear();
}

SettingsStore::Map SettingsStore::getAll() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _values;
}

std::string SettingsStore::reloadAndGet(const std::string& path, const std::string& key,
                                        const std::string& defaultValue)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!path.empty() && Poco::File(path).exists() && Poco::File(path).isFile())
        load(path);
    return getString(key, defaultValue);
}

void SettingsStore::setAndSave(const std::string& key, const std::string& value, const std::string& path)
{
    setAndSave({{key, value}}, path);
}

void SettingsStore::setAndSave(const std::vector<std::pair<std::string, std::string>>& pairs,
                               const std::string& path)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (const auto& pair : pairs)
        set(pair.first, pair.second);
    save(path);
}
