#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Mutex.h>
#include <Poco/Path.h>
#include <json/json.h>

// The configuration as two JSON trees: the built-in defaults and the current values
// (the defaults with the file merged over them). The file holds only what differs from
// the defaults; members named "password" and the secrets of the web-service accounts
// under "connect" are stored encrypted and shown as a placeholder in dumps.
//
// Every thread may call every operation: one recursive mutex guards both trees, the
// path and the cipher. Reads return copies, so a value never changes under a reader.
// Keys are written with dots ("interfaces.tcp.port"): nested members, never one name.
class Config2
{
public:
    // Stands for a stored secret in dumps; the same text posted back keeps the secret.
    static const std::string passwordPlaceholder;

    // Empty (null) trees, empty path, no cipher until setPassphrase.
    Config2();
    virtual ~Config2();
    Config2(const Config2&) = delete;
    Config2& operator=(const Config2&) = delete;

    // Builds the password cipher from the installation's passphrase. Must be called
    // before load and save; passwords written under one passphrase read only under it.
    void setPassphrase(const std::string& passphrase);

    void setPath(const Poco::Path& path);
    Poco::Path getPath() const;

    // Values := defaults, then the file merged over them and its secrets decrypted. A
    // missing file, or one of blanks or "null" (what save writes when nothing differs),
    // leaves the defaults; a UTF-8 byte-order mark is skipped. A file that is there but
    // cannot be read whole throws Poco::OpenFileException, one that does not parse
    // (nesting too deep included) Poco::SyntaxException with the path, line, column and
    // the reader's message, one whose document is not an object Poco::SyntaxException,
    // and one with a member whose default is an object but which is neither an object nor
    // null Poco::DataFormatException naming the setting ("security" as a string would be
    // dropped, and the next save would remove it from the file): the values stay as they
    // were, and save and setJson refuse until a load succeeds. Members the defaults lack,
    // and other values of an unexpected type, load as they are. A secret that does not decrypt (typed in clear)
    // loads as empty, and a value that the next save would write differently
    // (malformed UTF-8, a member name holding a zero byte) loads as it is: each gives
    // one warning, naming the setting, never the value (see loadWarnings).
    void load();

    // Reads and checks the file at path as load does against these defaults (the same
    // reader and the same exceptions) and keeps nothing: a missing file passes, as load
    // takes the defaults for it. For a check before the process changes so that the
    // error could no longer reach the user (a daemon's fork).
    void checkFile(const std::string& path) const;

    // The warnings of the last load, in the order found.
    std::vector<std::string> loadWarnings() const;
    // Logs the warnings of the last load on the logger "Alerts". Called once logging
    // is set up (the first load comes before it), and after each console reload.
    virtual void logLoadWarnings() const;

    // Writes what differs from the defaults (secrets encrypted), or "null" when nothing
    // does. Written to a temporary file in the same folder and renamed over the old one,
    // mode 0600. Throws Poco::FileException (or a kind of it) when that fails or when the
    // last load failed (the file holds settings the values lack), and
    // Poco::IllegalStateException when a secret must be encrypted but no passphrase is set.
    void save();

    // Styled JSON text of the defaults merged with the values, secrets masked.
    std::string dump() const;

    // Applies a posted document over the values: a text that does not parse changes
    // nothing; a secret equal to the placeholder keeps the stored one. Calls changed()
    // with the differences applied. Nothing is saved. When the last load failed it
    // throws what save would throw and changes nothing: the change could not be kept.
    void setJson(const std::string& text);

    // Called by setJson with the differences it applied, under the lock.
    virtual void changed(const Json::Value& differences);

    // Dotted-key access to the values. get gives null for a key that is absent (or whose
    // path crosses a member that is not an object). The typed getters throw jsoncpp's
    // conversion exception (Json::LogicError) for a value of an unconvertible type.
    Json::Value get(const std::string& key) const;
    std::string getString(const std::string& key) const;
    int getInt(const std::string& key) const;
    std::int64_t getInt64(const std::string& key) const;
    bool getBool(const std::string& key) const;
    bool has(const std::string& key) const;

    // Sets a value, creating the members on its path; a member on the path that is not
    // an object is replaced by one.
    void set(const std::string& key, const Json::Value& value);
    // Removes a member; nothing happens when it is absent.
    void remove(const std::string& key);

    // The same for the defaults tree (filled by EngineConfig2 and the Engine).
    Json::Value getDefault(const std::string& key) const;
    void setDefault(const std::string& key, const Json::Value& value);

    // The first member of a posted tree, in key order, that has a default of another type,
    // as a message naming its key and the type expected ("setting \"manager.login\" must
    // be a boolean, not a string"); empty when there is none. Numbers of every kind are
    // one type; members without a default (unknown keys, the elements of an array, the
    // accounts under "connect") are not looked at.
    std::string wrongType(const Json::Value& document) const;

    // Copies of the whole trees.
    Json::Value values() const;
    Json::Value defaults() const;

    // Runs fn(Json::Value& values) under the lock, for a read-modify-write that must not
    // interleave with other writers (an account refreshed and saved). fn may call the
    // store's own operations: the lock is recursive. All or nothing: when fn throws (its
    // save refused, a full disk), the values are put back as they were before it ran, so
    // a change reported as failed has not taken effect either.
    template <typename Fn>
    auto update(Fn fn) -> decltype(fn(std::declval<Json::Value&>()))
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        Json::Value before = _values;
        try
        {
            return fn(_values);
        }
        catch (...)
        {
            _values.swap(before);
            throw;
        }
    }

    // The password walks, each changing a tree in place (exposed for the tests).
    static void encryptPasswords(Poco::Crypto::Cipher* cipher, Json::Value& tree);
    // Secrets that do not decrypt become empty; their paths are appended to `unreadable`.
    static void decryptPasswords(Poco::Crypto::Cipher* cipher, Json::Value& tree,
                                 std::vector<std::string>* unreadable = nullptr);
    static void maskPasswords(Json::Value& tree);
    static void dropMaskedPasswords(Json::Value& tree);

protected:
    // Throws Poco::FileException when the last load failed. Called under the lock.
    void refuseUnreadFile() const;

    mutable Poco::Mutex _mutex;
    // guarded by _mutex
    Json::Value _defaults;
    Json::Value _values;
    Poco::Path _path;
    Poco::Crypto::Cipher::Ptr _cipher;
    std::vector<std::string> _loadWarnings;
    // The last load of the file at _path failed: a save would write over what it holds.
    bool _fileUnread = false;
};

// Merges source into target: objects member by member, anything else replaced whole;
// an object in target is never replaced by a non-object. A source that is not an object
// changes nothing.
void mergeJson(Json::Value& target, const Json::Value& source);

// The members of other that differ from base (nested objects diffed recursively);
// null when nothing differs or other is not an object.
Json::Value diffJson(const Json::Value& base, const Json::Value& other);

// Parses text with jsoncpp's reader in its default mode (comments allowed, any top-level
// value). False, with out unchanged, when the text does not parse or nests deeper than
// the reader allows; error, when given, then gets the reason ("line 3, column 1: ...").
bool parseJson(const std::string& text, Json::Value& out, std::string* error = nullptr);

// The type of a value as a message names it: "a boolean", "a number", "a string",
// "an array", "an object" or "null".
std::string jsonTypeName(const Json::Value& value);

// The styled text (three-space indentation, line feed at the end) of a tree.
std::string styledJson(const Json::Value& tree);
