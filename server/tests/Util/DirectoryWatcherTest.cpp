#include "Util/DirectoryWatcher2.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include "App/TempFolder.h"
#include "Fakes/Eventually.h"

namespace {

using Change = std::pair<int, std::string>;  // kind, entry name

// Subscribes to all five kinds and keeps what arrives, in order.
class Recorder
{
public:
    explicit Recorder(DirectoryWatcher2& watcher) : _watcher(watcher)
    {
        _watcher.added += Poco::delegate(this, &Recorder::onEvent);
        _watcher.removed += Poco::delegate(this, &Recorder::onEvent);
        _watcher.modified += Poco::delegate(this, &Recorder::onEvent);
        _watcher.movedFrom += Poco::delegate(this, &Recorder::onEvent);
        _watcher.movedTo += Poco::delegate(this, &Recorder::onEvent);
    }
    ~Recorder()
    {
        _watcher.added -= Poco::delegate(this, &Recorder::onEvent);
        _watcher.removed -= Poco::delegate(this, &Recorder::onEvent);
        _watcher.modified -= Poco::delegate(this, &Recorder::onEvent);
        _watcher.movedFrom -= Poco::delegate(this, &Recorder::onEvent);
        _watcher.movedTo -= Poco::delegate(this, &Recorder::onEvent);
    }

    std::vector<Change> changes() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _changes;
    }
    bool has(const Change& change) const
    {
        for (const Change& seen : changes())
            if (seen == change)
                return true;
        return false;
    }
    bool hasName(const std::string& name) const
    {
        for (const Change& seen : changes())
            if (seen.second == name)
                return true;
        return false;
    }
    std::vector<std::string> paths() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _paths;
    }

private:
    void onEvent(const void*, const DirectoryEvent& event)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _changes.emplace_back(event.kind, Poco::Path(event.item.path()).getFileName());
        _paths.push_back(event.item.path());
    }

    DirectoryWatcher2& _watcher;
    mutable std::mutex _mutex;
    std::vector<Change> _changes;
    std::vector<std::string> _paths;
};

TEST(DirectoryWatcher2, RefusesWhatItCannotWatch)
{
    TempFolder folder;
    TempFolder::write(folder.file("plain.txt"), "x");
    const std::string missing = folder.file("missing");

    EXPECT_THROW(
        {
            try {
                DirectoryWatcher2 watcher(std::vector<std::string>{});
            } catch (const Poco::InvalidArgumentException& e) {
                EXPECT_EQ("one or more directories must be specified", e.message());
                throw;
            }
        },
        Poco::InvalidArgumentException);
    EXPECT_THROW(
        {
            try {
                DirectoryWatcher2 watcher(std::vector<std::string>{folder.path(), folder.file("plain.txt")});
            } catch (const Poco::InvalidArgumentException& e) {
                EXPECT_EQ("Invalid argument: not a directory: " + folder.file("plain.txt"), e.displayText());
                throw;
            }
        },
        Poco::InvalidArgumentException);
    EXPECT_THROW(
        {
            try {
                DirectoryWatcher2 watcher(missing);
            } catch (const Poco::FileNotFoundException& e) {
                EXPECT_EQ(missing, e.message());
                throw;
            }
        },
        Poco::FileNotFoundException);
}

TEST(DirectoryWatcher2, ReportsEachKindOfChangeWithTheEntryPath)
{
    TempFolder folder;
    DirectoryWatcher2 watcher(folder.path() + "/");
    Recorder recorder(watcher);
    ASSERT_TRUE(watcher.supportsMoveEvents());

    TempFolder::write(folder.file("a.lua"), "one");
    ASSERT_TRUE(std::rename(folder.file("a.lua").c_str(), folder.file("b.lua").c_str()) == 0);
    Poco::File(folder.file("b.lua")).remove();

    const std::vector<Change> expected = {
        {DirectoryWatcher2::kItemAdded, "a.lua"},     {DirectoryWatcher2::kItemModified, "a.lua"},
        {DirectoryWatcher2::kItemMovedFrom, "a.lua"}, {DirectoryWatcher2::kItemMovedTo, "b.lua"},
        {DirectoryWatcher2::kItemRemoved, "b.lua"},
    };
    ASSERT_TRUE(eventually([&] { return recorder.changes().size() >= expected.size(); }));
    EXPECT_EQ(expected, recorder.changes());
    EXPECT_EQ(folder.file("a.lua"), recorder.paths().front());
}

TEST(DirectoryWatcher2, MaskSelectsKindsAndFoldersAreNotRecursive)
{
    TempFolder folder;
    Poco::File(folder.file("sub")).createDirectory();
    TempFolder other;
    DirectoryWatcher2 watcher(std::vector<Poco::File>{Poco::File(folder.path()), Poco::File(other.path())},
                              DirectoryWatcher2::kItemAdded | DirectoryWatcher2::kItemRemoved);
    Recorder recorder(watcher);

    TempFolder::write(folder.file("sub/deep.xml"), "x");
    TempFolder::write(folder.file("sub/deep.xml"), "y");
    TempFolder::write(other.file("mark"), "m");  // added, then modified (masked out)
    Poco::File(other.file("mark")).remove();

    ASSERT_TRUE(eventually([&] { return recorder.has({DirectoryWatcher2::kItemRemoved, "mark"}); }));
    const std::vector<Change> expected = {{DirectoryWatcher2::kItemAdded, "mark"},
                                          {DirectoryWatcher2::kItemRemoved, "mark"}};
    EXPECT_EQ(expected, recorder.changes());
}

TEST(DirectoryWatcher2, SuspendedChangesAreDroppedNotDeferred)
{
    TempFolder folder;
    DirectoryWatcher2 watcher(folder.path());
    Recorder recorder(watcher);

    watcher.suspendEvents();
    watcher.suspendEvents();
    TempFolder::write(folder.file("dropped"), "x");
    ASSERT_TRUE(eventually([&] { return watcher.droppedCount() >= 2; }));  // added, modified
    watcher.resumeEvents();
    EXPECT_TRUE(watcher.eventsSuspended());
    watcher.resumeEvents();
    EXPECT_THROW(watcher.resumeEvents(), Poco::AssertionViolationException);
    EXPECT_FALSE(watcher.eventsSuspended());

    TempFolder::write(folder.file("kept"), "y");
    ASSERT_TRUE(eventually([&] { return recorder.hasName("kept"); }));
    EXPECT_FALSE(recorder.hasName("dropped"));
}

TEST(DirectoryWatcher2, FailingSubscriberDoesNotEndTheWatch)
{
    TempFolder folder;
    DirectoryWatcher2 watcher(folder.path());
    struct Thrower
    {
        void onAdded(const void*, const DirectoryEvent&) { throw Poco::IOException("subscriber"); }
        void onError(const void*, const Poco::Exception& e)
        {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e.displayText());
        }
        std::mutex mutex;
        std::vector<std::string> errors;
    } thrower;
    watcher.added += Poco::delegate(&thrower, &Thrower::onAdded);
    watcher.watchError += Poco::delegate(&thrower, &Thrower::onError);
    Recorder recorder(watcher);

    TempFolder::write(folder.file("first"), "1");
    TempFolder::write(folder.file("second"), "2");
    EXPECT_TRUE(eventually([&] { return recorder.has({DirectoryWatcher2::kItemModified, "second"}); }));
    watcher.added -= Poco::delegate(&thrower, &Thrower::onAdded);
    watcher.watchError -= Poco::delegate(&thrower, &Thrower::onError);
    std::lock_guard<std::mutex> lock(thrower.mutex);
    ASSERT_FALSE(thrower.errors.empty());
    EXPECT_EQ("I/O error: subscriber", thrower.errors.front());
}

TEST(DirectoryWatcher2, DestructionReturnsPromptly)
{
    TempFolder folder;
    auto watcher = std::make_unique<DirectoryWatcher2>(folder.path());
    const auto begin = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

}  // namespace
