#include "App/Config2.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include "Model/JsonText.h"
#include "Model/Utf8Text.h"
#include "Util/AtomicFile.h"

POCO_IMPLEMENT_EXCEPTION(ConfigConflictException, Poco::FileException, "Configuration file conflict")

const std::string Config2::passwordPlaceholder = "c4f1a2b8-5e3d-4a7c-9b6e-0d2f8a1c3e57";

namespace
{

// A configuration file is small; anything larger is not ours: it does not load, and is
// not written over.
const std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// The secret members of a web-service account ("connect".<service>), protected like
// "password" members.
bool isAccountSecret(const std::string& name)
{
    return name == "consumer_secret" || name == "token" || name == "token_secret" || name == "access_token"
        || name == "refresh_token";
}

enum class Scope
{
    Plain,
    Connect,  // the root's "connect" object: its members are accounts
    Account   // one account object
};

// The handler gets the object, the member's name and the member's path for messages
// ("security.users[0].password").
using SecretHandler = std::function<void(Json::Value& object, const std::string& name, const std::string& path)>;

std::string memberPath(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "." + name;
}

// Visits every secret member below value: "password" at any depth, and the account
// secrets directly inside each account of the root's "connect" member.
void walkSecrets(Json::Value& value, const SecretHandler& handle, Scope scope, bool root, const std::string& path)
{
    if (!value.isObject())
        return;
    for (const std::string& name : value.getMemberNames())
    {
        Json::Value& member = value[name];
        const std::string here = memberPath(path, name);
        if (member.isObject())
        {
            Scope next = Scope::Plain;
            if (root && name == "connect")
                next = Scope::Connect;
            else if (scope == Scope::Connect)
                next = Scope::Account;
            walkSecrets(member, handle, next, false, here);
        }
        else if (member.isArray())
        {
            for (Json::ArrayIndex i = 0; i < member.size(); ++i)
                walkSecrets(member[i], handle, Scope::Plain, false, here + "[" + std::to_string(i) + "]");
        }
        else if (name == "password" || (scope == Scope::Account && isAccountSecret(name)))
        {
            handle(value, name, here);
        }
    }
}

void walkSecrets(Json::Value& tree, const SecretHandler& handle)
{
    walkSecrets(tree, handle, Scope::Plain, true, std::string());
}

// A setting's key as a message shows it: a zero byte as its JSON escape, malformed UTF-8
// replaced, so that a log line can carry it.
std::string shownKey(const std::string& key)
{
    std::string shown;
    for (char c : key)
        shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return sanitizeUtf8(shown);
}

// Notes every text of a document read from the file that the next save would write
// differently: the writer replaces malformed UTF-8 by U+FFFD. Secrets are stored as
// Base64 and are left to the decryption.
void findLossyValues(const Json::Value& value, const std::string& path, Scope scope, bool root,
                     std::vector<std::string>& warnings)
{
    const auto note = [&warnings](const std::string& where, const char* why) {
        warnings.push_back("setting \"" + shownKey(where) + "\" will change when the configuration is saved: " + why);
    };
    if (value.isString())
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        if (begin != nullptr && !isWellFormedUtf8(begin, static_cast<std::size_t>(end - begin)))
            note(path, "its text is not well-formed UTF-8");
        return;
    }
    if (value.isArray())
    {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            findLossyValues(value[i], path + "[" + std::to_string(i) + "]", Scope::Plain, false, warnings);
        return;
    }
    if (!value.isObject())
        return;
    for (const std::string& name : value.getMemberNames())
    {
        const std::string here = memberPath(path, name);
        if (!isWellFormedUtf8(name.data(), name.size()))
            note(here, "its name is not well-formed UTF-8");
        const Json::Value& member = value[name];
        const bool secret = name == "password" || (scope == Scope::Account && isAccountSecret(name));
        if (secret && !member.isObject() && !member.isArray())
            continue;
        Scope next = Scope::Plain;
        if (root && name == "connect")
            next = Scope::Connect;
        else if (scope == Scope::Connect)
            next = Scope::Account;
        findLossyValues(member, here, next, false, warnings);
    }
}

// The first member name below value that holds a zero byte: the writer cuts a name
// there ("security\u0000" would be saved as "security", a setting of another meaning).
bool findZeroByteName(const Json::Value& value, const std::string& path, SettingFault& fault)
{
    if (value.isArray())
    {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            if (findZeroByteName(value[i], path + "[" + std::to_string(i) + "]", fault))
                return true;
        return false;
    }
    if (!value.isObject())
        return false;
    for (const std::string& name : value.getMemberNames())
    {
        const std::string here = memberPath(path, name);
        if (name.find('\0') != std::string::npos)
        {
            fault = SettingFault{shownKey(here), "a name holding a zero byte", "a name without one"};
            return true;
        }
        if (findZeroByteName(value[name], here, fault))
            return true;
    }
    return false;
}

// A leaf as text: strings unchanged, numbers and booleans as their JSON text, null empty.
std::string leafText(const Json::Value& value)
{
    return value.asString();
}

std::vector<std::string> splitKey(const std::string& key)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        std::string::size_type dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

const Json::Value* findKey(const Json::Value& tree, const std::string& key)
{
    const Json::Value* node = &tree;
    if (key.empty())
        return node;
    for (const std::string& part : splitKey(key))
    {
        if (!node->isObject())
            return nullptr;
        node = node->find(part.data(), part.data() + part.size());
        if (!node)
            return nullptr;
    }
    return node;
}

void setKey(Json::Value& tree, const std::string& key, const Json::Value& value)
{
    if (key.empty())
    {
        tree = value;
        return;
    }
    Json::Value* node = &tree;
    for (const std::string& part : splitKey(key))
    {
        if (!node->isObject())
            *node = Json::Value(Json::objectValue);
        node = &(*node)[part];
    }
    *node = value;
}

// The reader's first error as "line L, column C: message" (both counted from 1, the
// column in bytes), the position it reports as an offset into text.
std::string parseErrorText(const std::string& text, const Json::Reader& reader)
{
    const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
    if (errors.empty())
        return "not valid JSON";
    const std::size_t offset =
        std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, errors.front().offset_start)));
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i)
    {
        if (text[i] == '\n')
        {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1) + ": "
        + errors.front().message;
}

// jsoncpp's Reader stops after the first value and drops whatever follows, so a second
// document or stray text in the file would vanish at the next save. Its strict
// sibling, run on a text the Reader took, finds that rest: "line L, column C: message",
// or empty when there is none.
std::string textAfterValue(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value ignored;
    std::string errors;
    try
    {
        if (reader->parse(text.data(), text.data() + text.size(), &ignored, &errors))
            return std::string();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    // Its errors read "* Line 2, Column 1\n  Extra non-whitespace after JSON value.\n".
    unsigned long line = 0;
    unsigned long column = 0;
    const std::string::size_type message = errors.find("\n  ");
    if (std::sscanf(errors.c_str(), "* Line %lu, Column %lu", &line, &column) != 2 || message == std::string::npos)
        return "text after the end of the document";
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": "
        + errors.substr(message + 3, errors.find('\n', message + 3) - message - 3);
}

// The text of the configuration file at path: false when there is no such file. A file
// that is there but is not a regular file, or cannot be read whole, throws a
// Poco::FileException kind: taking the defaults in its place would turn security off,
// and the next save would write over every setting in it. A FIFO is refused before any
// read, which would wait for a writer that never comes.
bool readConfigText(const std::string& path, std::string& text)
{
    if (readWholeFile(path, text, kMaxConfigFileSize))
        return true;
    Poco::File file(path);
    if (!file.exists())
        return false;
    if (!file.isFile())
        throw Poco::OpenFileException("the configuration file is not a regular file", path);
    throw Poco::OpenFileException("cannot read the configuration file whole (a file of at most "
                                      + std::to_string(kMaxConfigFileSize / (1024 * 1024)) + " MiB)",
                                  path);
}

// Carries the changes from base to mine over to theirs: a member mine changed or added
// replaces theirs, one mine removed is removed, and an object changed on both sides is
// merged member by member; where both changed one value, mine wins.
void applyChanges(const Json::Value& base, const Json::Value& mine, Json::Value& theirs)
{
    if (base == mine)
        return;
    if (!base.isObject() || !mine.isObject() || !theirs.isObject())
    {
        theirs = mine;
        return;
    }
    for (const std::string& name : mine.getMemberNames())
    {
        const Json::Value* was = base.find(name.data(), name.data() + name.size());
        const Json::Value& now = mine[name];
        if (was && *was == now)
            continue;
        if (was)
            applyChanges(*was, now, theirs[name]);
        else
            theirs[name] = now;
    }
    for (const std::string& name : base.getMemberNames())
        if (!mine.isMember(name))
            theirs.removeMember(name);
}

bool isSecretMember(const std::string& name, Scope scope)
{
    return name == "password" || (scope == Scope::Account && isAccountSecret(name));
}

// A copy of value without its secrets: entries of a list compared apart from them.
Json::Value withoutSecrets(const Json::Value& value)
{
    Json::Value copy = value;
    walkSecrets(copy, [](Json::Value& object, const std::string& name, const std::string&) {
        object.removeMember(name);
    }, Scope::Plain, false, std::string());
    return copy;
}

// The stored entry that posted entry i of a list was shown for: the one at i when it
// is the same apart from its secrets, else the first such one; null when none is.
const Json::Value* shownEntry(const Json::Value& stored, Json::ArrayIndex i, const Json::Value& entry)
{
    const Json::Value bare = withoutSecrets(entry);
    if (i < stored.size() && withoutSecrets(stored[i]) == bare)
        return &stored[i];
    for (const Json::Value& candidate : stored)
        if (withoutSecrets(candidate) == bare)
            return &candidate;
    return nullptr;
}

// Puts the stored secret in place of each placeholder of posted: stored is what the
// dump was made from, walked alongside (entries of a list matched by shownEntry). A
// placeholder that stands for no stored secret is removed, which keeps what there is.
void restoreMasked(Json::Value& posted, const Json::Value* stored, Scope scope, bool root)
{
    if (posted.isArray())
    {
        for (Json::ArrayIndex i = 0; i < posted.size(); ++i)
        {
            const Json::Value* shown = stored && stored->isArray() ? shownEntry(*stored, i, posted[i]) : nullptr;
            restoreMasked(posted[i], shown, Scope::Plain, false);
        }
        return;
    }
    if (!posted.isObject())
        return;
    for (const std::string& name : posted.getMemberNames())
    {
        Json::Value& member = posted[name];
        const Json::Value* was =
            stored && stored->isObject() ? stored->find(name.data(), name.data() + name.size()) : nullptr;
        if (member.isObject() || member.isArray())
        {
            Scope next = Scope::Plain;
            if (member.isObject() && root && name == "connect")
                next = Scope::Connect;
            else if (member.isObject() && scope == Scope::Connect)
                next = Scope::Account;
            restoreMasked(member, was, next, false);
        }
        else if (isSecretMember(name, scope) && leafText(member) == Config2::passwordPlaceholder)
        {
            if (was && !was->isObject() && !was->isArray())
                member = *was;
            else
                posted.removeMember(name);
        }
    }
}

} // namespace

void mergeJson(Json::Value& target, const Json::Value& source)
{
    if (!source.isObject())
        return;
    if (!target.isObject())
        target = Json::Value(Json::objectValue);
    for (const std::string& name : source.getMemberNames())
    {
        const Json::Value& from = source[name];
        Json::Value& to = target[name];
        if (to.isObject())
            mergeJson(to, from);
        else
            to = from;
    }
}

Json::Value diffJson(const Json::Value& base, const Json::Value& other)
{
    Json::Value result;
    if (!other.isObject())
        return result;
    static const Json::Value kNull;
    for (const std::string& name : other.getMemberNames())
    {
        const Json::Value& theirs = other[name];
        const Json::Value* ours = base.isObject() ? base.find(name.data(), name.data() + name.size()) : nullptr;
        const Json::Value& mine = ours ? *ours : kNull;
        if (theirs == mine)
            continue;
        if (mine.isObject())
            result[name] = diffJson(mine, theirs);
        else
            result[name] = theirs;
    }
    return result;
}

bool parseJson(const std::string& text, Json::Value& out, std::string* error)
{
    Json::Value document;
    Json::Reader reader;
    try
    {
        // Comments are allowed but not kept: they must not travel into the saved file.
        if (!reader.parse(text, document, false))
        {
            if (error)
                *error = parseErrorText(text, reader);
            return false;
        }
    }
    catch (const std::exception& e)
    {
        // The reader throws past its nesting limit instead of failing the parse.
        if (error)
            *error = e.what();
        return false;
    }
    out.swap(document);
    return true;
}

std::string parseConfiguration(const std::string& text, Json::Value& document, bool nullAllowed)
{
    Json::Value parsed;
    std::string error;
    if (!parseJson(text, parsed, &error) || !(error = textAfterValue(text)).empty())
        return error;
    if (!parsed.isObject() && !(nullAllowed && parsed.isNull()))
        return "the document is " + jsonTypeName(parsed) + ": the configuration must be a JSON object";
    document.swap(parsed);
    return std::string();
}

std::string jsonTypeName(const Json::Value& value)
{
    switch (value.type())
    {
    case Json::booleanValue: return "a boolean";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return "a number";
    case Json::stringValue: return "a string";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    case Json::nullValue: break;
    }
    return "null";
}

std::string styledJson(const Json::Value& tree)
{
    return styledJsonText(tree);
}

Config2::Config2() = default;

Config2::~Config2() = default;

void Config2::setPassphrase(const std::string& passphrase)
{
    Poco::Crypto::CipherKey key("aes-256-cbc", passphrase, "", 2000, "md5");
    Poco::Crypto::Cipher::Ptr cipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(key);
    Poco::Mutex::ScopedLock lock(_mutex);
    _cipher = cipher;
}

void Config2::setPath(const Poco::Path& path)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _path = path;
}

Poco::Path Config2::getPath() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _path;
}

Json::Value Config2::readDocument(const std::string& path, const std::string& text,
                                  std::vector<std::string>& warnings) const
{
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    // A byte-order mark, which some editors write, is skipped; a file of blanks, or
    // "null" (what a save writes when nothing differs from the defaults), holds no settings.
    const std::string::size_type start = text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0
        ? kByteOrderMark.size()
        : 0;
    Json::Value document;
    if (text.find_first_not_of(" \t\r\n", start) == std::string::npos)
        return document;
    const std::string error = parseConfiguration(text.substr(start), document, true);
    if (!error.empty())
        throw Poco::SyntaxException(path + ", " + error);
    SettingFault fault;
    if (findFault(document, true, fault, &warnings, nullptr))
        throw Poco::DataFormatException(path + ", setting \"" + fault.key + "\" is " + fault.given + ": expected "
                                        + fault.expected);
    findLossyValues(document, std::string(), Scope::Plain, true, warnings);
    return document;
}

Json::Value Config2::valuesOf(const Json::Value& document, std::vector<std::string>& warnings)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Json::Value values = _defaults;
    mergeJson(values, document);
    std::vector<std::string> unreadable;
    decryptPasswords(_cipher.get(), values, &unreadable);
    for (const std::string& path : unreadable)
    {
        // The call that stores it encrypted: a web-service account's own, else the
        // configuration's (the README's "Turning security on" shows it).
        const std::string::size_type service = path.rfind("connect.", 0) == 0 ? path.find('.', 8) : std::string::npos;
        const std::string call = service != std::string::npos
            ? "POST /system/connect/" + path.substr(8, service - 8)
            : std::string("POST /system/config");
        warnings.push_back("setting \"" + path + "\" could not be read and is left empty: passwords and "
                           "secrets are stored encrypted, set it again through the system API (" + call + ")");
    }
    SettingFault fault;
    if (findValuesFault(values, fault))
        throw Poco::DataFormatException(_path.toString() + ", setting \"" + fault.key + "\" is " + fault.given
                                        + ": expected " + fault.expected);
    return values;
}

void Config2::load()
{
    // Read and parse before the lock is taken: a file on a hung mount must not hold every
    // reader of the configuration, and so the stop, with it.
    const std::string path = getPath().toString();
    std::string text;
    bool present = false;
    Json::Value document;
    std::vector<std::string> warnings;
    Json::Value values;
    try
    {
        present = !path.empty() && readConfigText(path, text);
        if (present)
            document = readDocument(path, text, warnings);
        values = valuesOf(document, warnings);
    }
    catch (const Poco::Exception&)
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _fileUnread = true;
        throw;
    }
    Poco::Mutex::ScopedLock lock(_mutex);
    _values.swap(values);
    _loadWarnings.swap(warnings);
    _fileUnread = false;
    _fileKnown = true;
    _filePresent = present;
    _fileText.swap(text);
    _savedValues = _values;
}

std::vector<std::string> Config2::loadWarnings() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _loadWarnings;
}

void Config2::logLoadWarnings() const
{
    Poco::Logger& alerts = Poco::Logger::get("Alerts");
    for (const std::string& warning : loadWarnings())
        alerts.warning(warning);
}

void Config2::save()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const std::string path = _path.toString();
    if (path.empty())
        throw Poco::FileException("configuration file path not set");
    Json::Value values = _values;
    std::vector<std::string> warnings;
    bool reread = false;
    std::string text;
    try
    {
        const bool present = readConfigText(path, text);
        // A file removed since holds nothing to keep: the values are written whole.
        if (present && !(_fileKnown && _filePresent && text == _fileText))
        {
            // Changed on disk since it was read (edited by hand): read again, with what
            // changed in memory since applied on top, so that neither is lost.
            values = valuesOf(readDocument(path, text, warnings), warnings);
            applyChanges(_savedValues, _values, values);
            reread = true;
        }
    }
    catch (const Poco::Exception& e)
    {
        throw ConfigConflictException("not written over: the configuration file did not load (" + e.displayText()
                                      + "); mend it, then save again");
    }
    Json::Value differences = diffJson(_defaults, values);
    encryptPasswords(_cipher.get(), differences);
    std::string written = styledJson(differences);
    writeFileAtomically(path, written, 0600);
    _values.swap(values);
    _savedValues = _values;
    _fileKnown = true;
    _filePresent = true;
    _fileText.swap(written);
    _fileUnread = false;
    if (reread)
    {
        _loadWarnings.swap(warnings);
        logLoadWarnings();
    }
}

std::string Config2::dump() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Json::Value tree = _defaults;
    mergeJson(tree, _values);
    maskPasswords(tree);
    return styledJson(tree);
}

void Config2::setJson(const std::string& text)
{
    Json::Value document;
    if (!parseJson(text, document))
        return;
    Poco::Mutex::ScopedLock lock(_mutex);
    // Applied, the change would take effect while the save that follows refuses: a
    // failure reported for a change that went through.
    refuseUnreadFile();
    restoreMaskedPasswords(document);
    Json::Value differences = diffJson(_values, document);
    mergeJson(_values, differences);
    changed(differences);
}

void Config2::changed(const Json::Value&)
{
}

void Config2::refuseUnreadFile() const
{
    if (_fileUnread)
        throw ConfigConflictException("not written over: the configuration file did not load (mend it, then load it)",
                                  _path.toString());
}

Json::Value Config2::get(const std::string& key) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Json::Value* node = findKey(_values, key);
    return node ? *node : Json::Value();
}

std::string Config2::getString(const std::string& key) const
{
    return get(key).asString();
}

int Config2::getInt(const std::string& key) const
{
    return get(key).asInt();
}

std::int64_t Config2::getInt64(const std::string& key) const
{
    return get(key).asInt64();
}

bool Config2::getBool(const std::string& key) const
{
    return get(key).asBool();
}

bool Config2::has(const std::string& key) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return findKey(_values, key) != nullptr;
}

void Config2::set(const std::string& key, const Json::Value& value)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    setKey(_values, key, value);
}

void Config2::remove(const std::string& key)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::string::size_type dot = key.rfind('.');
    std::string parentKey = dot == std::string::npos ? std::string() : key.substr(0, dot);
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    Json::Value* parent = const_cast<Json::Value*>(findKey(_values, parentKey));
    if (parent && parent->isObject())
        parent->removeMember(name);
}

Json::Value Config2::getDefault(const std::string& key) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Json::Value* node = findKey(_defaults, key);
    return node ? *node : Json::Value();
}

void Config2::setDefault(const std::string& key, const Json::Value& value)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    setKey(_defaults, key, value);
}

std::string Config2::wrongType(const Json::Value& document) const
{
    SettingFault fault;
    if (!findFault(document, false, fault, nullptr, nullptr))
        return std::string();
    return "setting \"" + fault.key + "\" must be " + fault.expected + ", not " + fault.given;
}

bool Config2::findFault(const Json::Value& document, bool, SettingFault& fault, std::vector<std::string>*,
                        std::vector<std::string>*) const
{
    return findZeroByteName(document, std::string(), fault);
}

bool Config2::findValuesFault(const Json::Value&, SettingFault&) const
{
    return false;
}

std::string Config2::refusal(const Json::Value& document) const
{
    const std::string wrong = wrongType(document);
    if (!wrong.empty())
        return wrong;
    // Only what the document would change: a dump posted back still holds the names
    // that a hand edit put in the file, which its load warned about.
    Json::Value posted = document;
    Json::Value differences;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        restoreMaskedPasswords(posted);
        differences = diffJson(_values, posted);
    }
    SettingFault fault;
    std::vector<std::string> unknown;
    findFault(differences, true, fault, nullptr, &unknown);
    if (!unknown.empty())
        return "setting \"" + unknown.front() + "\" is not a setting of this server (misspelt?): nothing was applied";
    return std::string();
}

void Config2::restoreMaskedPasswords(Json::Value& document) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    restoreMasked(document, &_values, Scope::Plain, true);
}

Json::Value Config2::values() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _values;
}

Json::Value Config2::defaults() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _defaults;
}

void Config2::encryptPasswords(Poco::Crypto::Cipher* cipher, Json::Value& tree)
{
    walkSecrets(tree, [cipher](Json::Value& object, const std::string& name, const std::string&) {
        std::string text = leafText(object[name]);
        if (text.empty())
            return;
        // Without a passphrase the secret would be written in clear or lost: refuse.
        if (!cipher)
            throw Poco::IllegalStateException("no passphrase for the configuration's passwords");
        try
        {
            object[name] = cipher->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
        }
        catch (const Poco::Exception&)
        {
            object[name] = "";
        }
    });
}

void Config2::decryptPasswords(Poco::Crypto::Cipher* cipher, Json::Value& tree, std::vector<std::string>* unreadable)
{
    walkSecrets(tree, [cipher, unreadable](Json::Value& object, const std::string& name, const std::string& path) {
        std::string text = leafText(object[name]);
        if (text.empty())
            return;
        try
        {
            if (!cipher)
                throw Poco::IllegalStateException("no passphrase");
            object[name] = cipher->decryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
        }
        catch (const std::exception&)
        {
            object[name] = "";
            if (unreadable)
                unreadable->push_back(path);
        }
    });
}

void Config2::maskPasswords(Json::Value& tree)
{
    walkSecrets(tree, [](Json::Value& object, const std::string& name, const std::string&) {
        if (!leafText(object[name]).empty())
            object[name] = passwordPlaceholder;
    });
}

void Config2::dropMaskedPasswords(Json::Value& tree)
{
    walkSecrets(tree, [](Json::Value& object, const std::string& name, const std::string&) {
        if (leafText(object[name]) == passwordPlaceholder)
            object.removeMember(name);
    });
}
