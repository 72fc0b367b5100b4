#include "App/Config2.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include "App/DocumentWalk.h"
#include "Model/JsonText.h"
#include "Model/Utf8Text.h"
#include "Util/AtomicFile.h"

POCO_IMPLEMENT_EXCEPTION(ConfigConflictException, Poco::FileException, "Configuration file conflict")

const char* const kMendSetting =
    "; mend it in the configuration file, or set it through the system API (POST /system/config)";

const std::string Config2::passwordPlaceholder = "c4f1a2b8-5e3d-4a7c-9b6e-0d2f8a1c3e57";

namespace
{

// A configuration file is small; anything larger is not ours: it does not load, and is
// not written over.
const std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// The handler gets the object, the member's name and the member's path for messages
// ("security.users[0].password").
using SecretHandler = std::function<void(Json::Value& object, const std::string& name, const std::string& path)>;

// Hands every secret member below tree to handle: "password" at any depth, and the
// account secrets directly inside each account of the root's "connect" member.
void walkSecrets(Json::Value& tree, const SecretHandler& handle)
{
    walkDocument(tree, [&handle](const DocumentNode& node, Json::Value&, Json::Value& holder) {
        if (node.secret)
            handle(holder, node.name, node.path);
        return WalkStep::Into;
    });
}

// A setting's key as a message shows it: a zero byte as its JSON escape, each byte of
// malformed UTF-8 as "\xNN", so that a log line can carry it and two keys that differ
// only there are told apart.
std::string shownKey(const std::string& key)
{
    std::string shown;
    for (char c : key)
        shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return escapeMalformedUtf8(shown);
}

bool holdsZeroByte(const Json::Value& value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.isString() && value.getString(&begin, &end) && std::find(begin, end, '\0') != end;
}

bool wellFormedText(const Json::Value& value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    return !value.isString() || !value.getString(&begin, &end)
        || isWellFormedUtf8(begin, static_cast<std::size_t>(end - begin));
}

// Notes every text of a document read from the file that the next save would write
// differently: the writer replaces malformed UTF-8 by U+FFFD. Secrets are stored as
// Base64 and are left to the decryption.
void findLossyValues(const Json::Value& document, std::vector<std::string>& warnings)
{
    const auto note = [&warnings](const std::string& where, const char* why) {
        warnings.push_back("setting \"" + shownKey(where) + "\" will change when the configuration is saved: " + why);
    };
    walkDocument(document, [&](const DocumentNode& node, const Json::Value& value, const Json::Value&) {
        if (!node.item && !isWellFormedUtf8(node.name.data(), node.name.size()))
            note(node.path, "its name is not well-formed UTF-8");
        if (!node.secret && !wellFormedText(value))
            note(node.path, "its text is not well-formed UTF-8");
        return WalkStep::Into;
    });
}

// The first two member names of `object` that the writer would write as one: two whose
// malformed UTF-8, replaced, gives the same name (one member would be lost).
bool findMergedNames(const Json::Value& object, const std::string& path, SettingFault& fault)
{
    if (!object.isObject())
        return false;
    std::map<std::string, std::string> written;
    for (const std::string& name : object.getMemberNames())
    {
        const auto added = written.emplace(replaceMalformedUtf8(name), name);
        if (added.second)
            continue;
        const std::string where = path.empty() ? std::string() : path + ".";
        fault = SettingFault{shownKey(where + added.first->second),
                             "a name written alike with \"" + shownKey(where + name)
                                 + "\" (malformed UTF-8 is written as U+FFFD)",
                             "a name that differs once written"};
        return true;
    }
    return false;
}

// The first place below document that the file cannot hold as it is: a member name
// holding a zero byte (the writer cuts a name there: "security\u0000" would be saved
// as "security", a setting of another meaning), a text holding one (a reader of a path
// or a name would cut it there), or two names written alike.
// `texts` false looks at the names only, which the writer alone would get wrong.
bool findUnwritable(const Json::Value& document, bool texts, SettingFault& fault)
{
    if (findMergedNames(document, std::string(), fault))
        return true;
    return !walkDocument(document, [&](const DocumentNode& node, const Json::Value& value, const Json::Value&) {
        if (!node.item && node.name.find('\0') != std::string::npos)
            fault = SettingFault{shownKey(node.path), "a name holding a zero byte", "a name without one"};
        else if (texts && holdsZeroByte(value))
            fault = SettingFault{shownKey(node.path), "a text holding a zero byte", "a text without one"};
        else if (!findMergedNames(value, node.path, fault))
            return WalkStep::Into;
        return WalkStep::Stop;
    });
}

// At a start, the member names findUnwritable refuses are left out of document, each
// said in `notes`: the writer would cut such a name, or write it as another one's.
void leaveOutUnwritableNames(Json::Value& document, std::vector<std::string>* notes)
{
    const auto leaveOut = [notes](Json::Value& object, const std::string& path) {
        if (!object.isObject())
            return;
        std::map<std::string, std::string> written;
        for (const std::string& name : object.getMemberNames())
        {
            const std::string where = path.empty() ? name : path + "." + name;
            std::string why;
            if (name.find('\0') != std::string::npos)
                why = "a name holding a zero byte";
            else
            {
                const auto added = written.emplace(replaceMalformedUtf8(name), name);
                if (!added.second)
                    why = "a name written alike with \""
                        + shownKey(path.empty() ? added.first->second : path + "." + added.first->second)
                        + "\" (malformed UTF-8 is written as U+FFFD)";
            }
            if (why.empty())
                continue;
            if (notes)
                notes->push_back("setting \"" + shownKey(where) + "\" is " + why + ": it is left out" + kMendSetting);
            object.removeMember(name.data(), name.data() + name.size(), nullptr);
        }
    };
    leaveOut(document, std::string());
    walkDocument(document, [&](const DocumentNode& node, Json::Value& value, Json::Value&) {
        leaveOut(value, node.path);
        return WalkStep::Into;
    });
}

// The first key at which `read` differs from `written`: a member left out or changed.
// Empty when they are equal.
std::string firstDifference(const Json::Value& written, const Json::Value& read, const std::string& path)
{
    if (written == read)
        return std::string();
    if (!written.isObject() || !read.isObject())
        return path;
    for (const std::string& name : written.getMemberNames())
    {
        const std::string here = path.empty() ? name : path + "." + name;
        const Json::Value* member = written.find(name.data(), name.data() + name.size());
        const Json::Value* other = read.find(name.data(), name.data() + name.size());
        if (!other)
            return here;
        const std::string inner = firstDifference(*member, *other, here);
        if (!inner.empty())
            return inner;
    }
    return path;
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

// Carries the changes from base to mine (values, secrets in clear) into document (the
// file's document as written): a member changed or added is written as `secured` (mine
// with its secrets encrypted) holds it, or removed when it is back to its built-in value;
// one mine removed is removed; objects are carried member by member. Every member no
// change touches stays as the file held it, read or not.
void carryChanges(const Json::Value& base, const Json::Value& mine, const Json::Value& secured,
                  const Json::Value& defaults, Json::Value& document)
{
    static const Json::Value kNone(Json::objectValue);
    if (!document.isObject())
        document = Json::Value(Json::objectValue);
    for (const std::string& name : mine.getMemberNames())
    {
        const char* begin = name.data();
        const char* end = begin + name.size();
        const Json::Value* was = base.isObject() ? base.find(begin, end) : nullptr;
        const Json::Value& now = *mine.find(begin, end);
        if (was && *was == now)
            continue;
        const Json::Value* builtIn = defaults.isObject() ? defaults.find(begin, end) : nullptr;
        if (now.isObject())
        {
            const Json::Value* held = document.find(begin, end);
            Json::Value into = held && held->isObject() ? *held : Json::Value(Json::objectValue);
            const Json::Value& from = was && was->isObject() ? *was : builtIn && builtIn->isObject() ? *builtIn : kNone;
            carryChanges(from, now, *secured.find(begin, end), builtIn ? *builtIn : Json::Value(), into);
            // A section the change emptied goes, as the values would write it.
            if (into.empty())
                document.removeMember(begin, end, nullptr);
            else
                document[name] = into;
            continue;
        }
        if (builtIn && *builtIn == now)
            document.removeMember(begin, end, nullptr);
        else
            document[name] = *secured.find(begin, end);
    }
    if (base.isObject())
        for (const std::string& name : base.getMemberNames())
            if (!mine.isMember(name))
                document.removeMember(name.data(), name.data() + name.size(), nullptr);
}

// A copy of value without its secrets: entries of a list compared apart from them.
Json::Value withoutSecrets(const Json::Value& value)
{
    Json::Value copy = value;
    walkSecrets(copy, [](Json::Value& object, const std::string& name, const std::string&) {
        object.removeMember(name);
    });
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
// placeholder that stands for no stored secret is removed, which keeps what there is,
// and its path appended to `orphans` when given.
void restoreMasked(Json::Value& posted, const Json::Value& stored, std::vector<std::string>* orphans)
{
    // What each object or list of posted was shown for, found before what it holds.
    std::map<const Json::Value*, const Json::Value*> shownFor{{&posted, &stored}};
    walkDocument(posted, [&](const DocumentNode& node, Json::Value& value, Json::Value& holder) {
        const auto found = shownFor.find(&holder);
        const Json::Value* was = found == shownFor.end() ? nullptr : found->second;
        if (was && node.item)
            was = was->isArray() ? shownEntry(*was, node.index, value) : nullptr;
        else if (was)
            was = was->isObject() ? was->find(node.name.data(), node.name.data() + node.name.size()) : nullptr;
        if (value.isObject() || value.isArray())
        {
            shownFor[&value] = was;
            return WalkStep::Into;
        }
        if (!node.secret || leafText(value) != Config2::passwordPlaceholder)
            return WalkStep::Over;
        if (was && !was->isObject() && !was->isArray() && !leafText(*was).empty())
            value = *was;
        else
        {
            if (orphans)
                orphans->push_back(node.path);
            holder.removeMember(node.name);
        }
        return WalkStep::Over;
    });
}

} // namespace

bool isSecretMember(const std::string& name, DocumentScope scope)
{
    // The secrets of a web-service account ("connect".<service>).
    static const char* const kAccountSecrets[] = {"consumer_secret", "token", "token_secret", "access_token",
                                                  "refresh_token"};
    if (name == "password")
        return true;
    if (scope != DocumentScope::Account)
        return false;
    for (const char* secret : kAccountSecrets)
        if (name == secret)
            return true;
    return false;
}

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
                                  std::vector<std::string>& warnings, Json::Value& written) const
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
    // A name the file cannot hold as it is (the writer would cut it, or write it as
    // another one's) cannot be written back either.
    written = document;
    leaveOutUnwritableNames(written, nullptr);
    SettingFault fault;
    if (findFault(document, Reading::Start, fault, &warnings, nullptr))
        throw Poco::DataFormatException(path + ", setting \"" + fault.key + "\" is " + fault.given + ": expected "
                                        + fault.expected);
    findLossyValues(document, warnings);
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
    Json::Value written;
    std::vector<std::string> warnings;
    Json::Value values;
    try
    {
        present = !path.empty() && readConfigText(path, text);
        if (present)
            document = readDocument(path, text, warnings, written);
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
    _fileDocument.swap(written);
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
    // The file's document as written, which the save changes only where the values were
    // changed since it was read: what the start left out or read otherwise stays.
    Json::Value fileDocument = _fileDocument;
    bool keepFile = _fileKnown && _filePresent;
    try
    {
        const bool present = readConfigText(path, text);
        // A file removed since holds nothing to keep: the values are written whole.
        keepFile = keepFile && present;
        if (present && !(_fileKnown && _filePresent && text == _fileText))
        {
            // Changed on disk since it was read (edited by hand): read again, with what
            // changed in memory since applied on top, so that neither is lost.
            values = valuesOf(readDocument(path, text, warnings, fileDocument), warnings);
            applyChanges(_savedValues, _values, values);
            reread = true;
            keepFile = _fileKnown;
        }
    }
    catch (const Poco::Exception& e)
    {
        throw ConfigConflictException("not written over: the configuration file did not load (" + e.displayText()
                                      + "); mend it, then save again");
    }
    Json::Value differences = diffJson(_defaults, values);
    // Set by code (an account refreshed from a web service's reply, an update answer)
    // past the check of the system API: what the next start would refuse or leave out
    // (a name written as another one, a secret's with the secret in clear) is not written.
    const std::string unread = unreadAtStart(differences);
    if (!unread.empty())
        throw Poco::DataFormatException("configuration not written: " + unread);
    Json::Value document;
    if (keepFile)
    {
        Json::Value secured = _values;
        encryptPasswords(_cipher.get(), secured);
        carryChanges(_savedValues, _values, secured, _defaults, fileDocument);
        if (!fileDocument.isObject() || !fileDocument.empty())
            document = fileDocument;
    }
    else
    {
        encryptPasswords(_cipher.get(), differences);
        document = differences;
    }
    std::string written = styledJson(document);
    writeFileAtomically(path, written, 0600);
    _values.swap(values);
    _savedValues = _values;
    _fileKnown = true;
    _filePresent = true;
    _fileText.swap(written);
    _fileDocument.swap(document);
    _fileUnread = false;
    if (reread)
    {
        _loadWarnings.swap(warnings);
        logLoadWarnings();
    }
}

std::string Config2::unreadAtStart(const Json::Value& document) const
{
    Json::Value read = document;
    SettingFault fault;
    if (findFault(read, Reading::Start, fault, nullptr, nullptr))
        return "setting \"" + fault.key + "\" is " + fault.given + ": expected " + fault.expected;
    const std::string changed = firstDifference(document, read, std::string());
    if (changed.empty())
        return std::string();
    return "setting \"" + shownKey(changed) + "\" would not be read as written at the next start";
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
    secretsAsText(document);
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
    Json::Value posted = document;
    SettingFault fault;
    if (!findFault(posted, Reading::Posted, fault, nullptr, nullptr))
        return std::string();
    return "setting \"" + fault.key + "\" must be " + fault.expected + ", not " + fault.given;
}

bool Config2::findFault(Json::Value& document, Reading reading, SettingFault& fault, std::vector<std::string>* notes,
                        std::vector<std::string>*) const
{
    if (reading == Reading::Posted)
        return findUnwritable(document, true, fault);
    leaveOutUnwritableNames(document, notes);
    return false;
}

std::vector<std::string> Config2::valuesFaults(const Json::Value&) const
{
    return std::vector<std::string>();
}

// The first name where the posted document gives a value other than an object to a
// section the values hold: the merge would leave that section as it was, and the answer
// would say it was taken.
static std::string sectionGivenAsValue(const Json::Value& values, const Json::Value& posted, const std::string& where)
{
    if (!values.isObject() || !posted.isObject())
        return std::string();
    for (const std::string& name : posted.getMemberNames())
    {
        const Json::Value* section = values.find(name.data(), name.data() + name.size());
        if (!section || !section->isObject())
            continue;
        const std::string path = where.empty() ? name : where + "." + name;
        const Json::Value& given = posted[name];
        if (!given.isObject())
            return "setting \"" + shownKey(path) + "\" must be an object, not " + jsonTypeName(given);
        const std::string inner = sectionGivenAsValue(*section, given, path);
        if (!inner.empty())
            return inner;
    }
    return std::string();
}

std::string Config2::refusal(const Json::Value& document, std::vector<std::string>* standing) const
{
    // Judged as posted: a number where a secret is read is its decimal text only when
    // it is a whole number.
    const std::string wrong = wrongType(document);
    if (!wrong.empty())
        return wrong;
    Json::Value posted = document;
    secretsAsText(posted);
    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<std::string> orphans;
    restoreMaskedPasswords(posted, &orphans);
    if (!orphans.empty())
    {
        const std::string& secret = orphans.front();
        const std::string::size_type dot = secret.rfind('.');
        const std::string holder = dot == std::string::npos ? secret : secret.substr(0, dot);
        return "setting \"" + shownKey(holder) + "\" holds the placeholder of a stored secret (\""
            + shownKey(secret.substr(dot == std::string::npos ? 0 : dot + 1))
            + "\"), but no secret is stored for it (an entry renamed or added?): post the secret itself; nothing "
              "was applied";
    }
    const std::string notSection = sectionGivenAsValue(_values, posted, std::string());
    if (!notSection.empty())
        return notSection;
    Json::Value merged = _values;
    mergeJson(merged, posted);
    // Judged by what the document changes: a fault the values have already (a clash a
    // file of an earlier version holds) blocks no other change, and is named.
    const std::vector<std::string> before = valuesFaults(_values);
    std::vector<std::string> standingFaults;
    for (const std::string& fault : valuesFaults(merged))
    {
        if (std::find(before.begin(), before.end(), fault) == before.end())
            return fault + "; nothing was applied";
        standingFaults.push_back(fault);
    }
    // Only what the document would change: a dump posted back still holds the names
    // that a hand edit put in the file, which its load warned about.
    SettingFault ignored;
    std::vector<std::string> unknown;
    Json::Value changes = diffJson(_values, posted);
    findFault(changes, Reading::Start, ignored, nullptr, &unknown);
    if (!unknown.empty())
        return unknown.front() + ": nothing was applied";
    if (standing)
        standing->insert(standing->end(), standingFaults.begin(), standingFaults.end());
    return std::string();
}

void Config2::restoreMaskedPasswords(Json::Value& document, std::vector<std::string>* orphans) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    restoreMasked(document, _values, orphans);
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

void Config2::secretsAsText(Json::Value& tree)
{
    walkSecrets(tree, [](Json::Value& object, const std::string& name, const std::string&) {
        const Json::ValueType type = object[name].type();
        if (type == Json::intValue || type == Json::uintValue)
            object[name] = object[name].asString();
    });
}

void Config2::dropMaskedPasswords(Json::Value& tree)
{
    walkSecrets(tree, [](Json::Value& object, const std::string& name, const std::string&) {
        if (leafText(object[name]) == passwordPlaceholder)
            object.removeMember(name);
    });
}
