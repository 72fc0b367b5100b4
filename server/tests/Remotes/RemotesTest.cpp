#include "Remotes/Remotes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Hash.h>
#include <json/json.h>

namespace {

Poco::SharedPtr<Remote> makeRemote(const std::string& id, const std::string& name, bool enabled = true)
{
    Poco::SharedPtr<Remote> remote(new Remote);
    remote->id = id;
    remote->meta.enabled = enabled;
    remote->info.setID(id).setName(name).setAuthor("Tests");
    Control control;
    control.setID("c").setText(name);
    remote->layout.setControls({control});
    return remote;
}

std::uint32_t fold(std::uint32_t h, std::uint32_t v)
{
    return h * 23u + v;
}

class RemotesTest : public ::testing::Test
{
protected:
    std::string messageOf(const std::function<void()>& call)
    {
        try
        {
            call();
        }
        catch (const Poco::Exception& e)
        {
            return e.message();
        }
        return "no exception";
    }

    Remotes remotes;
};

TEST_F(RemotesTest, EmptyRegistryGivesTheEmptyResults)
{
    const RemoteList list = remotes.getRemoteList();
    EXPECT_TRUE(list.hasRemotes());
    EXPECT_TRUE(list.getRemotes().empty());
    EXPECT_EQ(17, list.getHash());
    EXPECT_EQ(408, remotes.getStateHash());
    EXPECT_TRUE(remotes.getLayouts().empty());
    EXPECT_TRUE(remotes.toJson().isArray());
    EXPECT_EQ(0u, remotes.toJson().size());
    EXPECT_TRUE(remotes.find("x").isNull());
    EXPECT_EQ("unknown or missing remote: x", messageOf([&] { remotes.getLayout("x"); }));
    EXPECT_THROW(remotes.add(Poco::SharedPtr<Remote>()), Poco::NullPointerException);
}

TEST_F(RemotesTest, IdsMatchWithoutCaseAndAReplacedEntryKeepsItsKey)
{
    remotes.add(makeRemote("Foo", "first"));
    remotes.add(makeRemote("foo", "second"));
    EXPECT_EQ(1u, remotes.count());
    EXPECT_TRUE(remotes.contains("FOO"));
    EXPECT_EQ("second", remotes.find("FOO")->info.getName());
    EXPECT_EQ((std::vector<std::string>{"Foo"}), remotes.getIds());
    EXPECT_EQ("foo", remotes.toJson()[0]["id"].asString());
}

TEST_F(RemotesTest, IdOrderFoldsOnlyAsciiCapitalsAndPutsHighBytesFirst)
{
    RemoteIdLess less;
    EXPECT_TRUE(less("abc", "ABD"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_TRUE(less("\xc3\xa9", "a"));  // bytes above 127 are negative
    EXPECT_TRUE(less("_", "A"));         // "A" counts as "a" (97), after "_" (95)
}

TEST_F(RemotesTest, ListIsSortedByNameAndHashedInThatOrder)
{
    remotes.add(makeRemote("a.beta", "beta"));
    remotes.add(makeRemote("b.alpha", "Alpha"));
    remotes.add(makeRemote("c.off", "Aaa", false));
    const RemoteList list = remotes.getRemoteList();
    ASSERT_EQ(2u, list.getRemotes().size());
    EXPECT_EQ("Alpha", list.getRemotes()[0].getName());
    EXPECT_EQ("beta", list.getRemotes()[1].getName());

    const std::uint32_t expected = fold(fold(17, list.getRemotes()[0].hash()), list.getRemotes()[1].hash());
    EXPECT_EQ(static_cast<std::int32_t>(expected), list.getHash());
    EXPECT_EQ(list.getHash(), remotes.getRemoteListHash());
    EXPECT_NE(static_cast<std::int32_t>(list.hash()), list.getHash());  // not the record hash
}

TEST_F(RemotesTest, StateHashFoldsTheListHashAndEnabledLayoutsInRegistryOrder)
{
    auto z = makeRemote("z.one", "A");
    auto a = makeRemote("a.two", "B");
    remotes.add(z);
    remotes.add(a);
    remotes.add(makeRemote("m.off", "C", false));
    std::uint32_t expected = fold(17, static_cast<std::uint32_t>(remotes.getRemoteListHash()));
    expected = fold(expected, a->layout.hash());
    expected = fold(expected, z->layout.hash());
    EXPECT_EQ(static_cast<std::int32_t>(expected), remotes.getStateHash());

    // Changing an enabled layout changes the state hash.
    auto changed = makeRemote("z.one", "A");
    changed->layout.setError("broken");
    remotes.add(changed);
    EXPECT_NE(static_cast<std::int32_t>(expected), remotes.getStateHash());
}

TEST_F(RemotesTest, LayoutLookupsGiveTheRecordHashAndRefuseDisabledRemotes)
{
    auto remote = makeRemote("r.one", "One");
    remotes.add(remote);
    remotes.add(makeRemote("r.off", "Off", false));
    const std::int32_t hash = remotes.getLayoutHash("R.ONE");
    EXPECT_EQ(static_cast<std::int32_t>(remote->layout.hash()), hash);
    const Layout copy = remotes.getLayout("r.one");
    EXPECT_EQ(hash, copy.getHash());
    EXPECT_FALSE(remote->layout.hasHash());  // the registered record is untouched

    EXPECT_EQ("remote is disabled", messageOf([&] { remotes.getLayoutHash("r.off"); }));
    EXPECT_EQ("remote is disabled", messageOf([&] { remotes.getRemoteInfo("r.off"); }));
    EXPECT_TRUE(remotes.contains("r.off"));
    EXPECT_FALSE(remotes.find("r.off").isNull());
}

TEST_F(RemotesTest, ChangedLayoutsNameTheRemotesWhoseLayoutsDiffer)
{
    auto one = makeRemote("r.one", "One");
    auto two = makeRemote("r.two", "Two");
    remotes.add(one);
    remotes.add(two);
    remotes.add(makeRemote("r.off", "Off", false));
    const auto h1 = static_cast<std::int32_t>(one->layout.hash());
    const auto h2 = static_cast<std::int32_t>(two->layout.hash());

    auto cached = [](const std::string& id, std::int32_t hash, bool withHash = true) {
        Layout layout;
        layout.setID(id);
        if (withHash)
            layout.setHash(hash);
        return layout;
    };

    EXPECT_TRUE(remotes.getChangedLayouts({cached("r.one", h1), cached("r.two", h2)}).empty());

    const struct { std::vector<Layout> client; std::vector<std::string> expected; } cases[] = {
        {{}, {"r.one", "r.two"}},
        {{cached("r.one", h1)}, {"r.two"}},
        {{cached("r.one", h1, false), cached("r.two", h2)}, {"r.one"}},     // no Hash: ignored
        {{cached("R.ONE", h1), cached("r.two", h2)}, {"r.one"}},            // ids compared with case
        {{cached("r.one", h1 + 1), cached("r.one", h1), cached("r.two", h2)}, {"r.one"}},  // first wins
    };
    for (const auto& c : cases)
    {
        const std::vector<Layout> changed = remotes.getChangedLayouts(c.client);
        std::vector<std::string> ids;
        for (const Layout& layout : changed)
        {
            ids.push_back(layout.getID());
            // Only ID and Hash, and the Hash of the entry itself.
            Layout idOnly;
            idOnly.setID(layout.getID());
            EXPECT_EQ(static_cast<std::int32_t>(idOnly.hash()), layout.getHash());
            EXPECT_FALSE(layout.hasControls());
        }
        EXPECT_EQ(c.expected, ids);
    }
}

// The registry keeps its hashes between calls. After every kind of change each
// of them must be what a registry built afresh from the same records gives.
TEST_F(RemotesTest, KeptHashesFollowEveryChange)
{
    std::vector<Poco::SharedPtr<Remote>> held;  // what the registry holds
    auto put = [&](const Poco::SharedPtr<Remote>& remote) {
        remotes.add(remote);
        RemoteIdLess less;
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const Poco::SharedPtr<Remote>& r) {
                                      return !less(r->id, remote->id) && !less(remote->id, r->id);
                                  }),
                   held.end());
        held.push_back(remote);
    };
    auto changedIds = [](const std::vector<Layout>& layouts) {
        std::vector<std::string> ids;
        for (const Layout& layout : layouts)
            ids.push_back(layout.getID());
        return ids;
    };
    // The client's view: every enabled layout with the hash it had before the step.
    std::vector<Layout> clientView;

    const struct { const char* name; std::function<void()> change; } steps[] = {
        {"add", [&] { put(makeRemote("r.one", "One")); }},
        {"add another", [&] { put(makeRemote("r.two", "Two")); }},
        {"replace the layout", [&] {
             auto again = makeRemote("R.ONE", "One");
             again->layout.setError("reloaded");
             put(again);
         }},
        {"disable", [&] { EXPECT_TRUE(remotes.update("r.two", [](Remote& r) { r.meta.enabled = false; })); }},
        {"enable", [&] { EXPECT_TRUE(remotes.update("r.two", [](Remote& r) { r.meta.enabled = true; })); }},
        {"change a layout in place", [&] {
             EXPECT_TRUE(remotes.update("r.two", [](Remote& r) { r.layout.setError("edited"); }));
         }},
        {"rename (the list order changes)", [&] {
             EXPECT_TRUE(remotes.update("r.two", [](Remote& r) { r.info.setName("A first"); }));
         }},
        {"change that fails half way", [&] {
             EXPECT_THROW(remotes.update("r.one",
                                         [&](Remote& r) {
                                             remotes.getStateHash();  // read before the change
                                             r.info.setName("Zed");
                                             throw Poco::IOException("settings not saved");
                                         }),
                          Poco::IOException);
         }},
        {"clear", [&] {
             remotes.clear();
             held.clear();
         }},
    };
    std::int32_t before = remotes.getStateHash();
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.change();
        Remotes fresh;
        for (const auto& remote : held)
            fresh.add(remote);

        const std::int32_t state = remotes.getStateHash();
        EXPECT_NE(before, state);
        EXPECT_EQ(fresh.getStateHash(), state);
        EXPECT_EQ(fresh.getRemoteListHash(), remotes.getRemoteListHash());
        EXPECT_EQ(fresh.getRemoteList().getHash(), remotes.getRemoteList().getHash());
        EXPECT_EQ(changedIds(fresh.getChangedLayouts(clientView)), changedIds(remotes.getChangedLayouts(clientView)));
        clientView.clear();
        for (const auto& remote : held)
        {
            if (!remote->meta.enabled)
                continue;
            EXPECT_EQ(fresh.getLayoutHash(remote->id), remotes.getLayoutHash(remote->id));
            EXPECT_EQ(fresh.getLayout(remote->id).getHash(), remotes.getLayout(remote->id).getHash());
            Layout cached;
            cached.setID(remote->id).setHash(remotes.getLayoutHash(remote->id));
            clientView.push_back(cached);
        }
        before = state;
    }
    EXPECT_EQ(408, remotes.getStateHash());
    EXPECT_FALSE(remotes.update("r.one", [](Remote&) { ADD_FAILURE() << "ran for an unknown id"; }));
}

TEST_F(RemotesTest, JsonExportListsEveryRemoteWithIconInBase64)
{
    const struct { ByteVector icon; const char* base64; } cases[] = {
        {{'a', 'b', 'c'}, "YWJj"}, {{'a', 'b', 'c', 'd'}, "YWJjZA=="}, {{'a', 'b', 'c', 'd', 'e'}, "YWJjZGU="},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        auto remote = makeRemote("icon." + std::to_string(n++), "I");
        remote->info.setIcon(c.icon);
        remotes.add(remote);
    }
    auto plain = makeRemote("plain", "P", false);
    plain->info.setDescription("d").setHidden(true);
    remotes.add(plain);

    const Json::Value json = remotes.toJson();
    ASSERT_EQ(4u, json.size());
    EXPECT_EQ("YWJj", json[0]["icon"].asString());
    EXPECT_EQ("YWJjZA==", json[1]["icon"].asString());
    EXPECT_EQ("YWJjZGU=", json[2]["icon"].asString());
    EXPECT_FALSE(json[3].isMember("icon"));
    EXPECT_EQ("d", json[3]["description"].asString());
    EXPECT_TRUE(json[3]["hidden"].asBool());
    EXPECT_EQ("Tests", json[3]["author"].asString());
    EXPECT_TRUE(json[3]["settings"].isArray());
}

} // namespace
