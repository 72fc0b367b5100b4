#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/Eventually.h"
#include "Libs/LibExtension.h"
#include "LuaTestSupport.h"

namespace {

class ExtensionModuleTest : public ::testing::Test
{
protected:
    FakeScriptHost& host() { return script.host(); }
    LibExtension& extension() { return script.context()->libs().extension(); }

    ScriptState script;
};

TEST_F(ExtensionModuleTest, ReplyCallsTheFunctionOnceWithItsData)
{
    ASSERT_EQ("", script.runOnLoop(R"(
        calls, got, count = 0, nil, nil
        libs.extension.queue('ext', 'name', '', function(...) calls = calls + 1; got = ...; count = select('#', ...) end))"));
    ASSERT_EQ(1u, host().extensionRequests.size());
    const ExtensionRequest request = host().extensionRequests[0];
    EXPECT_EQ("ext", request.id);
    EXPECT_EQ("name", request.name);
    EXPECT_EQ("", request.data);
    EXPECT_EQ("tag-1", request.tag);
    EXPECT_EQ(1u, extension().pending());

    host().postExtensionResult(request.tag, std::string("a\0b", 3));
    ASSERT_TRUE(eventually([&] { return script.evalOnLoop("calls") == "1"; }));
    EXPECT_EQ("1", script.evalOnLoop("count"));
    EXPECT_EQ("3", script.evalOnLoop("#got"));
    EXPECT_EQ(0u, extension().pending());

    // The same result again, or one with an unknown tag, calls nothing.
    host().postExtensionResult(request.tag, "again");
    host().postExtensionResult("tag-9", "stray");
    script.loop().drain();
    EXPECT_EQ("1", script.evalOnLoop("calls"));
}

TEST_F(ExtensionModuleTest, ARefusedResultCallsTheFunctionWithNilAndTheError)
{
    ASSERT_EQ("", script.runOnLoop(R"(
        got, err, count = 1, nil, nil
        libs.extension.queue('ext', 'name', '', function(...) got, err = ...; count = select('#', ...) end))"));
    ASSERT_EQ(1u, host().extensionRequests.size());
    host().postExtensionResult(host().extensionRequests[0].tag, "", "extension result refused: too large");
    ASSERT_TRUE(eventually([&] { return script.evalOnLoop("count") == "2"; }));
    EXPECT_EQ("nil", script.evalOnLoop("tostring(got)"));
    EXPECT_EQ("extension result refused: too large", script.evalOnLoop("err"));
    EXPECT_EQ(0u, extension().pending());
}

TEST_F(ExtensionModuleTest, RequestsWithoutFunctionAreTaggedAndRememberNothing)
{
    ASSERT_EQ("", script.runOnLoop(R"(
        libs.extension.queue('ext', 'name')
        libs.extension.queue('ext', 'name', 12, function() end, 'ignored'))"));
    ASSERT_EQ(2u, host().extensionRequests.size());
    EXPECT_EQ("", host().extensionRequests[0].data);
    EXPECT_EQ("12", host().extensionRequests[1].data);
    EXPECT_NE(host().extensionRequests[0].tag, host().extensionRequests[1].tag);
    EXPECT_EQ(1u, extension().pending());
}

TEST_F(ExtensionModuleTest, BadArgumentsQueueNothing)
{
    for (const char* call : {"libs.extension.queue('ext')", "libs.extension.queue('ext', {})",
                             "libs.extension.queue('ext', 'name', nil, function() end)"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ("caught (...)", script.runOnLoop(call));
    }
    EXPECT_TRUE(host().extensionRequests.empty());
    EXPECT_EQ(0u, extension().pending());
}

TEST_F(ExtensionModuleTest, DisabledHubNeverCalls)
{
    host().extensionEnabled = false;
    ASSERT_EQ("", script.runOnLoop("calls = 0; libs.extension.queue('ext', 'name', '', function() calls = calls + 1 end)"));
    EXPECT_TRUE(host().extensionRequests.empty());
    host().postExtensionResult("tag-1", "data");
    script.loop().drain();
    EXPECT_EQ("0", script.evalOnLoop("calls"));
}

// A sink that records which instance's callback fired with what data.
class RecordingSink : public CallbackSink
{
public:
    // A late fire must not run into the members as they go.
    ~RecordingSink() override { revokeCallbacks(); }
    void fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args) override
    {
        const auto* reply = dynamic_cast<const ExtensionReplyArgs*>(args.get());
        fired.push_back(callback->instanceId().toString() + "=" + (reply ? reply->data : "?"));
    }
    void cancelCallback(Poco::SharedPtr<Callback>) override { ++cancelled; }

    std::vector<std::string> fired;
    int cancelled = 0;
};

const Poco::UUID kFirst("6ba7b810-9dad-11d1-80b4-00c04fd430c1");
const Poco::UUID kSecond("6ba7b810-9dad-11d1-80b4-00c04fd430c2");

TEST(LibExtensionTest, OnlyTheOwningInstanceIsCalled)
{
    RecordingSink sink;
    FakeScriptHost host(sink);
    LibExtension first(&host);
    LibExtension second(&host);
    ExtensionRequest a{"ext", "a", "", ""};
    ExtensionRequest b{"ext", "b", "", ""};
    first.queue(a, new Callback(&sink, kFirst));
    second.queue(b, new Callback(&sink, kSecond));

    host.postExtensionResult(b.tag, "for second");
    host.postExtensionResult(a.tag, "for first");
    EXPECT_EQ((std::vector<std::string>{kSecond.toString() + "=for second", kFirst.toString() + "=for first"}), sink.fired);
    EXPECT_EQ(2, sink.cancelled);
}

TEST(LibExtensionTest, PendingRepliesAreBoundedOldestFirst)
{
    RecordingSink sink;
    FakeScriptHost host(sink);
    {
        LibExtension extension(&host);
        for (std::size_t i = 0; i <= LibExtension::kMaxPending; ++i) {
            ExtensionRequest request{"ext", "n", "", ""};
            extension.queue(request, new Callback(&sink, kFirst));
        }
        EXPECT_EQ(LibExtension::kMaxPending, extension.pending());
        EXPECT_EQ(1, sink.cancelled);
        host.postExtensionResult(host.extensionRequests.front().tag, "late");
        EXPECT_TRUE(sink.fired.empty());
        host.postExtensionResult(host.extensionRequests.back().tag, "last");
        EXPECT_EQ(1u, sink.fired.size());
    }
    // A destroyed state no longer listens.
    host.postExtensionResult(host.extensionRequests[5].tag, "after");
    EXPECT_EQ(1u, sink.fired.size());
}

} // namespace
