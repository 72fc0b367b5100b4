#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Mutex.h>

// The settings of one remote: text keys with text values in byte order, and the
// reader and writer of their line-oriented file ("settings.prop"). A copyable value
// that serialises its own readers and writers with one recursive mutex (a leaf lock:
// nothing else is locked under it), so the event loop's scripts and the HTTP threads
// may use a registered remote's store at once; reloadAndGet and setAndSave make a
// file step and a value step one.
class SettingsStore
{
public:
    using Map = std::map<std::string, std::string>;

    SettingsStore() = default;
    SettingsStore(const SettingsStore& other);
    SettingsStore& operator=(const SettingsStore& other);
    // The pairs of `other` whose key equals `key` or begins with `key` and "."; an
    // empty key copies every pair.
    SettingsStore(const SettingsStore& other, const std::string& key);

    // Replaces the pairs with those of the file. Throws the file library's exception
    // when the file cannot be opened; the pairs are then kept.
    void load(const std::string& path);
    // Writes every pair to the file, replacing it in one step (a crash leaves the old
    // file whole). Throws when it cannot be created (Poco::CreateFileException) or
    // written (Poco::WriteFileException); the old file then stays.
    void save(const std::string& path) const;
    // Clears the store, then reads logical lines to the end of the input (or its
    // first read error). Every byte sequence reads as some set of pairs.
    void read(std::istream& in);
    void parse(const std::string& text);
    // One "key: escaped value" line per pair, in key order.
    void write(std::ostream& out) const;
    std::string toString() const;

    // True and the value when the key exists; false and `value` untouched otherwise.
    bool getRaw(const std::string& key, std::string& value) const;
    bool has(const std::string& key) const;
    std::string getString(const std::string& key, const std::string& defaultValue) const;
    // The value as a decimal 32-bit integer ("," may separate thousands), or the default.
    int getInt(const std::string& key, int defaultValue) const;
    // A number is true when not 0; "true", "yes", "on" are true and "false", "no",
    // "off" false (any case); anything else, or no key, gives the default.
    bool getBool(const std::string& key, bool defaultValue) const;

    void set(const std::string& key, const std::string& value);
    void setInt(const std::string& key, int value);
    void setBool(const std::string& key, bool value);
    // Removes the key and every key that begins with it and "."; an empty key removes all.
    void remove(const std::string& key);
    void clear();

    // A copy of every pair.
    Map getAll() const;

    // When `path` names an existing file, replaces the pairs with its pairs; then the
    // value of `key` or the default. Throws the load's exception.
    std::string reloadAndGet(const std::string& path, const std::string& key, const std::string& defaultValue);
    // Sets the key, then writes the whole store to `path`; when the save throws, the
    // value stays in memory.
    void setAndSave(const std::string& key, const std::string& value, const std::string& path);
    // The same for several pairs, set in order, then one save.
    void setAndSave(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& path);

private:
    // One logical line of the input; false at the end of the input.
    bool parseLine(std::istream& in);
    // One decoded value byte; -1 at the end of the value.
    static int readChar(std::istream& in);
    static std::string escape(const std::string& value);

    mutable Poco::Mutex _mutex;
    Map _values;  // guarded by _mutex
};
