#include "Remotes/SettingsStore.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

#include "App/TempFolder.h"
#include "Util/AtomicFile.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const SettingsStore& store)
{
    const SettingsStore::Map all = store.getAll();
    return Pairs(all.begin(), all.end());
}

} // namespace

TEST(SettingsStore, ParsesTheLineFormat)
{
    const struct
    {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"a=1\nb : 2\n  c:3  \nd", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", ""}}},
        {"k = x = y", {{"k", "x = y"}}},
        {"k: a:b", {{"k", "a:b"}}},
        {"# note\n  ! note\nk=v # no comment", {{"k", "v # no comment"}}},
        {"k=line1\\\n  line2", {{"k", "line1  line2"}}},
        {"k=line1\\\r\n  line2\r\n", {{"k", "line1  line2"}}},
        {"k=a\\tb", {{"k", "a\tb"}}},
        {"k=\\tb", {{"k", "b"}}},
        {"k=a\\\\b", {{"k", "a\\b"}}},
        {"k=a\\qb", {{"k", "aqb"}}},
        {"k=1\nk=2", {{"k", "2"}}},
        {"=x", {{"", "x"}}},
        {"", {}},
        {"\n\n  # only comments\n", {}},
        {"k=v\\", {{"k", "v"}}},
    };
    for (const auto& c : cases)
    {
        SettingsStore store;
        store.parse(c.text);
        EXPECT_EQ(pairsOf(store), c.expected) << c.text;
    }
    SettingsStore store;
    store.parse(std::string("k=a\0b=c", 7));
    EXPECT_EQ(pairsOf(store), (Pairs{{"b", "c"}, {"k", "a"}}));
}

TEST(SettingsStore, SavesAndLoadsBack)
{
    TempFolder folder;
    const std::string path = folder.file("settings.prop");
    SettingsStore store;
    store.set("b", "x");
    store.set("a", "in\tout");
    store.save(path);
    EXPECT_EQ(TempFolder::read(path), "a: in\\tout\nb: x\n");

    SettingsStore loaded;
    loaded.set("old", "gone");
    loaded.load(path);
    EXPECT_EQ(pairsOf(loaded), pairsOf(store));

    TempFolder::write(path, "# nothing\n");
    loaded.load(path);
    EXPECT_TRUE(loaded.getAll().empty());
}

TEST(SettingsStore, SaveCutShortLeavesTheOldFileWhole)
{
    TempFolder folder;
    const std::string path = folder.file("settings.prop");
    SettingsStore store;
    store.set("volume", "10");
    store.save(path);
    store.set("mode", "fast");
    setAtomicFileBeforeRename([](const std::string&) { throw Poco::WriteFileException("injected"); });
    EXPECT_THROW(store.save(path), Poco::WriteFileException);
    setAtomicFileBeforeRename(nullptr);
    EXPECT_EQ("volume: 10\n", TempFolder::read(path));
    EXPECT_THROW(store.save(folder.file("missing/settings.prop")), Poco::FileException);
}

TEST(SettingsStore, LoadOfAMissingFileThrowsAndKeepsThePairs)
{
    SettingsStore store;
    store.set("k", "v");
    EXPECT_THROW(store.load("/nonexistent/settings.prop"), Poco::FileException);
    EXPECT_EQ(store.getString("k", ""), "v");
}

TEST(SettingsStore, TypedReads)
{
    SettingsStore store;
    store.parse("n=1,000\nbad=12abc\nbig=99999999999\none=1\nyes=YES\nzero=0\nf=false\nno=No\noff=OFF\nm=maybe");
    EXPECT_EQ(store.getInt("n", 7), 1000);
    EXPECT_EQ(store.getInt("bad", 7), 7);
    EXPECT_EQ(store.getInt("big", 7), 7);
    EXPECT_EQ(store.getInt("missing", 7), 7);
    EXPECT_TRUE(store.getBool("one", false));
    EXPECT_TRUE(store.getBool("yes", false));
    EXPECT_FALSE(store.getBool("zero", true));
    // "false", "no" and "off" read as false, not as the default.
    EXPECT_FALSE(store.getBool("f", true));
    EXPECT_FALSE(store.getBool("no", true));
    EXPECT_FALSE(store.getBool("off", true));
    EXPECT_TRUE(store.getBool("m", true));
    EXPECT_FALSE(store.getBool("m", false));
    EXPECT_TRUE(store.getBool("missing", true));

    store.setInt("i", -5);
    store.setBool("b", true);
    EXPECT_EQ(store.getString("i", ""), "-5");
    EXPECT_EQ(store.getString("b", ""), "true");
}

TEST(SettingsStore, RemoveAndPartTakeTheKeyAndItsDottedChildren)
{
    SettingsStore store;
    store.parse("a=1\na.b=2\nab=3\nb=4");
    SettingsStore part(store, "a");
    EXPECT_EQ(pairsOf(part), (Pairs{{"a", "1"}, {"a.b", "2"}}));
    store.remove("a");
    EXPECT_EQ(pairsOf(store), (Pairs{{"ab", "3"}, {"b", "4"}}));
    store.remove("");
    EXPECT_TRUE(store.getAll().empty());
}
