#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Path.h>
#include <json/json.h>

// A save that would write over a configuration file that does not load (a hand edit
// with a mistake in it, or a failed load not yet mended): nothing was written.
POCO_DECLARE_EXCEPTION(, ConfigConflictException, Poco::FileException)

// A setting that its reader cannot take, or that would weaken security without a word:
// its key ("security.users[0]"), what it holds ("a string", or the value for a mode)
// and what its reader takes ("a boolean").
struct SettingFault
{
    std::string key;
    std::string given;
    std::string expected;
};

// The two readings of a configuration document. Posted: what the system API takes, only
// values that are read as they were posted. Start: what a start can start from, every
// form an earlier version stored: what cannot be used is left out and said, and only what
// would shut the owner out or open what should stay closed is refused.
enum class Reading
{
    Posted,
    Start
};

// How a start says a value it left out can be mended.
extern const char* const kMendSetting;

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
    // is not a regular file (a FIFO, a folder) or cannot be read whole throws
    // Poco::OpenFileException, one that does not parse (nesting too deep included)
    // Poco::SyntaxException with the path, line, column and the reader's message, one
    // whose document is not an object Poco::SyntaxException, and one holding a setting
    // that findFault refuses Poco::DataFormatException naming it: the values stay as they
    // were, and setJson refuses until a load succeeds. Everything else loads as it is; a
    // secret that does not decrypt (typed in clear) loads as empty, and what is read
    // otherwise than written (malformed UTF-8, a section given as a number, a misspelt
    // name) gives one warning naming the setting, never the value (see loadWarnings).
    void load();

    // The warnings of the last load, in the order found.
    std::vector<std::string> loadWarnings() const;
    // Logs the warnings of the last load on the logger "Alerts". Called once logging
    // is set up (the first load comes before it), and after each console reload.
    virtual void logLoadWarnings() const;

    // Writes the file's document as it was read with only the changes made since carried
    // into it (secrets encrypted; a setting set back to its built-in value removed), so
    // what the start left out or read otherwise than written stays as the user wrote it;
    // without a file, what differs from the defaults, or "null" when nothing does.
    // Written to a temporary file in the same folder and renamed over the old one,
    // mode 0600. A file changed on disk since it was last read or written (a hand edit)
    // is read again first, and the changes made in memory since are applied on top of
    // it, so neither is lost; the values then hold both. Throws ConfigConflictException
    // when that file does not load (it is not written over, the values stay), another
    // Poco::FileException when writing fails, Poco::IllegalStateException when a
    // secret must be encrypted but no passphrase is set, and Poco::DataFormatException,
    // writing nothing, for what the next start would not read as written (unreadAtStart).
    void save();

    // Why the next start would not read `document` as written, naming the setting: a value
    // the start refuses, or one it would leave out (a member name the file cannot hold).
    // Empty when it reads it whole. The one check of every writer, save's included.
    std::string unreadAtStart(const Json::Value& document) const;

    // Styled JSON text of the defaults merged with the values, secrets masked.
    std::string dump() const;

    // Applies a posted document over the values: a text that does not parse changes
    // nothing; a secret given as a whole number is taken as its decimal text; a secret equal to the placeholder keeps the stored one (see
    // restoreMaskedPasswords), so the dump posted back unchanged changes nothing. Calls changed()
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

    // Why a posted tree cannot be applied, as a message naming the setting ("setting
    // \"manager.login\" must be a boolean, not a string"); empty when it can. The check is
    // findFault's Posted reading, where null stands for nothing but a value (a section
    // given as null is refused only where its absence would weaken security).
    std::string wrongType(const Json::Value& document) const;

    // Why a posted document must not be applied, as a message naming the setting:
    // wrongType's reason; else a placeholder that stands for no stored secret (an entry of
    // a list renamed: its password would be lost); else a reason of valuesFaults for the
    // values it would give that the current values do not have already (a clash stored
    // earlier blocks no unrelated change: it is appended to `standing`, when given); else
    // the first name among what it would change that no part of the server reads (a
    // misspelt setting, or one name holding a dot, which would be stored and never read).
    // Empty when it may be applied: the one check of the system API.
    std::string refusal(const Json::Value& document, std::vector<std::string>* standing = nullptr) const;

    // Puts the stored secret in place of each placeholder of a posted document, which
    // stands for what the dump showed there; in a list (security.users) an entry's
    // placeholder is the secret of the stored entry that is the same apart from its
    // secrets (the one at the same place first). A placeholder that stands for no stored
    // secret is removed, which keeps what is stored, and its path is appended to
    // `orphans` when given.
    void restoreMaskedPasswords(Json::Value& document, std::vector<std::string>* orphans = nullptr) const;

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
    // A secret given as a number becomes its decimal text, as the file stores it.
    static void secretsAsText(Json::Value& tree);
    static void dropMaskedPasswords(Json::Value& tree);

protected:
    // Reads `document` as `reading` says. Posted: finds the first setting that would not
    // be read as posted, and changes nothing. Start: leaves out of the document what a
    // start cannot use, appending to `notes` what it left out or reads otherwise than
    // written and how to mend it, and finds only what the start must refuse. `notes`,
    // when given, gets what is read otherwise than written. Config2 looks, at any depth,
    // at what the file cannot hold as it is: a member name holding a zero byte (the
    // writer would cut the name there, and the next load read another setting) and two
    // member names that are written alike (malformed UTF-8 is written as U+FFFD: one
    // member would be lost), refused when posted and left out at a start; and a text
    // holding a zero byte, refused when posted. Derived classes add how their settings
    // are read. The reasons for names no part of the server reads are appended to
    // `unknown`, when given. Called with or without the lock.
    virtual bool findFault(Json::Value& document, Reading reading, SettingFault& fault,
                           std::vector<std::string>* notes, std::vector<std::string>* unknown) const;

    // Why the values a posted document would give (the current values with it merged)
    // must not be applied, each as a message naming the setting; empty when they may.
    // Config2 finds nothing.
    virtual std::vector<std::string> valuesFaults(const Json::Value& values) const;

    // Throws ConfigConflictException when the last load failed. Called under the lock.
    void refuseUnreadFile() const;

    mutable Poco::Mutex _mutex;
    // guarded by _mutex
    Json::Value _defaults;
    Json::Value _values;
    Poco::Path _path;
    Poco::Crypto::Cipher::Ptr _cipher;
    std::vector<std::string> _loadWarnings;
    // The last load of the file at _path failed: a change could not be kept.
    bool _fileUnread = false;
    // The file as last read or written, and the values it then gave: a save compares the
    // file with it to find a hand edit, and carries the changes from _savedValues over.
    bool _fileKnown = false;
    bool _filePresent = false;
    std::string _fileText;
    // The document of that text as written, before the start's reading left anything out:
    // a save writes it back with only the changes made since carried into it.
    Json::Value _fileDocument;
    Json::Value _savedValues;

private:
    // The document of a file's text, checked; `path` is for messages. Throws as load.
    // `written` gets the document as the file holds it, nothing left out.
    Json::Value readDocument(const std::string& path, const std::string& text,
                             std::vector<std::string>& warnings, Json::Value& written) const;
    // Defaults merged with a file's document, secrets decrypted; unreadable ones noted.
    Json::Value valuesOf(const Json::Value& document, std::vector<std::string>& warnings);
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

// Parses a configuration document as the file is read: jsoncpp's default mode, nothing
// but blanks after the value, an object (or null, when nullAllowed). Empty when it is
// one, with document set; else the reason, document unchanged ("line 3, column 1:
// Missing '}' or object member name", "the document is an array: the configuration must
// be a JSON object").
std::string parseConfiguration(const std::string& text, Json::Value& document, bool nullAllowed);

// The type of a value as a message names it: "a boolean", "a number", "a string",
// "an array", "an object" or "null".
std::string jsonTypeName(const Json::Value& value);

// The styled text (three-space indentation, line feed at the end) of a tree, malformed
// UTF-8 in its texts and names replaced (styledJsonText).
std::string styledJson(const Json::Value& tree);
