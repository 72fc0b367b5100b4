#include "App/UpdateChecker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>
#include <json/json.h>

#include "App/EngineConfig2.h"
#include "Fakes/FakeUpdateService.h"
#include "Fakes/FreePort.h"
#include "TempFolder.h"

namespace {

const std::int64_t kHour = 3600000000LL;

class UpdateCheckerTest : public ::testing::Test
{
protected:
    UpdateCheckerTest()
    {
        config.setPassphrase("update-checker-test");
        config.setPath(Poco::Path(configFile()));
        config.load();
        config.set("updates.host", service.host());
    }

    std::string configFile() const { return folder.file("test.config"); }
    bool saved() const { return Poco::File(configFile()).exists(); }
    void forgetSave() const
    {
        if (saved())
            Poco::File(configFile()).remove();
    }
    static std::int64_t now() { return Poco::Timestamp().epochMicroseconds(); }
    std::int64_t lastCheck() const { return config.Config2::getInt64("updates.last-check"); }

    TempFolder folder;
    FakeUpdateService service;
    EngineConfig2 config;
    UpdateChecker checker{&config};
};

TEST_F(UpdateCheckerTest, FirstCheckPostsPlatformAndVersionAndKeepsTheAnswer)
{
    service.reply(200, R"({"Available": true, "VersionCode": 54, "Notes": "faster"})");
    const std::int64_t before = now();
    EXPECT_TRUE(checker.check(false));

    const auto seen = service.seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("/updates/check?product=linux-x64&code=53", seen[0].uri);
    EXPECT_EQ("HTTP/1.1", seen[0].version);
    EXPECT_EQ(0, seen[0].contentLength);

    EXPECT_EQ("faster", checker.getResponse()["Notes"].asString());
    EXPECT_TRUE(config.Config2::getBool("updates.pending"));
    EXPECT_GE(lastCheck(), before);
    EXPECT_LE(lastCheck(), now());
    ASSERT_TRUE(saved());
    EXPECT_NE(std::string::npos, TempFolder::read(configFile()).find("faster"));
}

TEST_F(UpdateCheckerTest, ResultFollowsTheAnswer)
{
    const struct
    {
        int status;
        const char* body;
        bool pending;
        bool stored;
    } cases[] = {
        {200, R"({"Available": true, "VersionCode": 54})", true, true},
        {200, R"({"Available": true, "VersionCode": 53})", false, true},
        {200, R"({"Available": false, "VersionCode": 99})", false, true},
        {200, R"({"VersionCode": 99})", false, true},
        {200, R"([true, 99])", false, true},
        {200, "", false, false},
        {200, "no json at all", false, false},
        {404, R"({"Available": true, "VersionCode": 99})", false, false},
        {500, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " / " + std::to_string(c.status));
        config.set("updates.response", "previous");
        config.set("updates.pending", true);
        service.reply(c.status, c.body);
        EXPECT_EQ(c.pending, checker.check(true));
        EXPECT_EQ(c.pending, config.Config2::getBool("updates.pending"));
        if (c.stored)
            EXPECT_NE(Json::Value("previous"), checker.getResponse());
        else
            EXPECT_EQ(Json::Value("previous"), checker.getResponse());
    }
}

TEST_F(UpdateCheckerTest, AsksOnlyAfter24WholeHoursUnlessForced)
{
    const struct
    {
        std::int64_t lastCheckAgo;
        bool asks;
    } cases[] = {
        {23 * kHour + 59 * 60000000LL, false},
        {24 * kHour, true},
        {-kHour, false},  // a time in the future
        {0, false},
    };
    const Json::Value stored = [] {
        Json::Value value;
        value["Available"] = true;
        value["VersionCode"] = 60;
        return value;
    }();
    service.reply(200, R"({"Available": false})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastCheckAgo);
        config.set("updates.response", stored);
        const std::int64_t ago = now() - c.lastCheckAgo;
        config.set("updates.last-check", Json::Value(static_cast<Json::Int64>(ago)));
        const std::size_t asked = service.seen().size();
        const bool pending = config.value(Setting::UpdatesPending).asBool();
        forgetSave();

        EXPECT_EQ(c.asks, checker.isDue());
        EXPECT_EQ(!c.asks, checker.check(false));  // the stored answer offers 60, the service nothing
        EXPECT_EQ(asked + (c.asks ? 1 : 0), service.seen().size());
        EXPECT_EQ(c.asks, lastCheck() != ago);
        // Saved only with something new to keep: a check made, or another outcome.
        EXPECT_EQ(c.asks || pending != !c.asks, saved());
    }
    config.set("updates.last-check", Json::Value(0));
    EXPECT_TRUE(checker.isDue());
}

TEST_F(UpdateCheckerTest, UnreachableServiceKeepsThePreviousAnswer)
{
    const int closedPort = freeTcpPort();  // nothing listens there
    config.set("updates.host", "127.0.0.1:" + std::to_string(closedPort));
    config.set("updates.response", "previous");
    config.set("updates.pending", true);
    const std::int64_t before = now();

    EXPECT_EQ("", checker.fetch());
    EXPECT_FALSE(checker.check(true));
    EXPECT_FALSE(config.Config2::getBool("updates.pending"));
    EXPECT_EQ(Json::Value("previous"), checker.getResponse());
    EXPECT_GE(lastCheck(), before);
    EXPECT_TRUE(saved());
}

TEST_F(UpdateCheckerTest, AutomaticChecksOffLeaveEverythingAsItWas)
{
    config.set("updates.auto-check", false);
    EXPECT_FALSE(checker.check(false));
    EXPECT_TRUE(service.seen().empty());
    EXPECT_FALSE(saved());
    EXPECT_EQ(0, lastCheck());
    EXPECT_FALSE(config.has("updates.pending"));
}

TEST_F(UpdateCheckerTest, AcknowledgedUpdateIsNotReportedAgainWithinADay)
{
    service.reply(200, R"({"Available": true, "VersionCode": 70})");
    ASSERT_TRUE(checker.check(true));
    checker.acknowledge();
    EXPECT_TRUE(checker.getResponse().isNull());
    EXPECT_FALSE(config.Config2::getBool("updates.pending"));
    EXPECT_FALSE(checker.check(false));
    EXPECT_EQ(1u, service.seen().size());
}

TEST_F(UpdateCheckerTest, OversizedAnswerIsNoAnswer)
{
    const std::string padding(UpdateChecker::kMaxBodySize, 'x');
    service.reply(200, R"({"Available": true, "VersionCode": 70, "Pad": ")" + padding + "\"}");
    config.set("updates.response", "previous");
    EXPECT_EQ("", checker.fetch());
    EXPECT_FALSE(checker.check(true));
    EXPECT_EQ(Json::Value("previous"), checker.getResponse());
}

// The answer comes from outside: a member of another type offers no update, and never
// throws out of the check (at the start, that would end the server).
TEST_F(UpdateCheckerTest, MembersOfAnotherTypeOfferNoUpdate)
{
    const char* const bodies[] = {
        R"({"Available": {}, "VersionCode": 70})",
        R"({"Available": "yes", "VersionCode": 70})",
        R"({"Available": true, "VersionCode": "70"})",
        R"({"Available": true, "VersionCode": [70]})",
        "{\"Available\": true, \"VersionCode\": 70, \"a\\u0000b\": 1}",
    };
    for (const char* body : bodies)
    {
        service.reply(200, body);
        EXPECT_FALSE(checker.check(true)) << body;
        EXPECT_FALSE(config.Config2::getBool("updates.pending")) << body;
    }
    // The last one is not kept: the file could not hold its member's name.
    EXPECT_EQ(std::string::npos, TempFolder::read(configFile()).find("\\u0000"));
    service.reply(200, R"({"Available": 1, "VersionCode": 70.0})");
    EXPECT_TRUE(checker.check(true));
}

// What the check saves, the next start reads: an answer holding a zero byte in a text is
// kept and read back; one whose member name holds one is not kept, and the answer kept
// before stays.
TEST_F(UpdateCheckerTest, WhatItSavesTheNextStartReads)
{
    service.reply(200, "{\"Available\": true, \"VersionCode\": 70, \"Notes\": \"a\\u0000b\"}");
    EXPECT_TRUE(checker.check(true));
    EngineConfig2 next;
    next.setPassphrase("update-checker-test");
    next.setPath(Poco::Path(configFile()));
    ASSERT_NO_THROW(next.load()) << TempFolder::read(configFile());
    EXPECT_EQ(std::string("a\0b", 3), next.Config2::get("updates.response")["Notes"].asString());

    service.reply(200, "{\"Available\": true, \"VersionCode\": 71, \"a\\u0000b\": 1}");
    checker.check(true);
    EXPECT_EQ(70, config.Config2::get("updates.response")["VersionCode"].asInt());
    ASSERT_NO_THROW(next.load());
    EXPECT_EQ(70, next.Config2::get("updates.response")["VersionCode"].asInt());
}

// A hand edit of the file since it was read is kept by the check's save; a file that no
// longer loads is not written over: a forced check says so, an automatic one goes on.
TEST_F(UpdateCheckerTest, ItsSaveKeepsAHandEditAndNeverWritesOverABrokenFile)
{
    service.reply(200, R"({"Available": true, "VersionCode": 54})");
    TempFolder::write(configFile(), R"({"loader": {"custom": "/by/hand"}})");
    EXPECT_TRUE(checker.check(true));
    EXPECT_NE(std::string::npos, TempFolder::read(configFile()).find("/by/hand"));
    EXPECT_EQ("/by/hand", config.Config2::getString("loader.custom"));

    const std::string broken = R"({"loader": {"custom": "/by/hand"},})";
    TempFolder::write(configFile(), broken);
    EXPECT_THROW(checker.check(true), ConfigConflictException);
    config.set("updates.last-check", Json::Value(Json::Int64(0)));
    EXPECT_TRUE(checker.check(false));
    EXPECT_THROW(checker.acknowledge(), ConfigConflictException);
    EXPECT_EQ(broken, TempFolder::read(configFile()));
}

}  // namespace
