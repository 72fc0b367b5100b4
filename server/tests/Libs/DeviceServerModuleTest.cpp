#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/RecordingAgentClient.h"
#include "LuaTestSupport.h"

namespace {

using Calls = std::vector<RecordingAgentClient::Call>;

// The values of an action's extras, "<no key>" marking an Extra without Key.
std::vector<std::string> extraValues(const Action& action)
{
    std::vector<std::string> values;
    for (const Extra& extra : action.getExtras().getValues())
        values.push_back(extra.hasKey() ? "key!" : extra.getValue());
    return values;
}

class DeviceServerModules : public ::testing::Test
{
protected:
    DeviceServerModules()
    {
        script.host().setClient(&client);
        script.context()->setRequest(AgentRequest(phone, "Test.Remote", "anna"));
    }

    const Poco::UUID phone{"11111111-2222-4333-8444-555555555555"};
    RecordingAgentClient client;
    ScriptState script;
};

TEST_F(DeviceServerModules, DeviceFunctionsSendAtActionsToTheCurrentRequest)
{
    const struct {
        const char* code;
        const char* name;
        const char* target;
        std::vector<std::string> extras;  // empty: no Extras at all
    } cases[] = {
        {"libs.device.toast(42)", "@toast", "@utility", {"42"}},
        {"libs.device.vibrate('ignored')", "@vibrate", "@utility", {}},
        {"libs.device.wol()", "@wol", "@utility", {}},
        {"libs.device.keyboard()", "@keyboard", "@input", {}},
        {"libs.device.mouse()", "@mouse", "@input", {}},
        {"libs.device.listen()", "@listen", "@utility", {}},
        {"libs.device.switch('Other')", "@switch", "@remotes", {"Other"}},
        {"libs.device.irsend('a')", "@irsend", "@ir", {"a", ""}},
        {"libs.device.irsend('a', 'b', 'c')", "@irsend", "@ir", {"a", "b"}},
        {"libs.device.irlearned('x\\0y')", "@irlearned", "@ir", {"x"}},
        {"libs.device.server('s')", "@server", "@utility", {"s"}},
    };
    for (const auto& c : cases) {
        const std::size_t before = client.calls().size();
        ASSERT_EQ("", script.run(c.code)) << c.code;
        const Calls calls = client.calls();
        ASSERT_EQ(before + 1, calls.size()) << c.code;
        const RecordingAgentClient::Call& call = calls.back();
        EXPECT_EQ("action", call.operation);
        EXPECT_EQ(phone, call.request.connectionId);
        EXPECT_EQ("Test.Remote", call.request.remoteId);
        EXPECT_EQ(c.name, call.action.getName());
        EXPECT_EQ(c.target, call.action.getTarget());
        EXPECT_EQ(!c.extras.empty(), call.action.hasExtras()) << c.code;
        EXPECT_EQ(c.extras, extraValues(call.action)) << c.code;
        EXPECT_FALSE(call.action.hasDestination() || call.action.hasHelp() || call.action.hasIcon());
    }
}

TEST_F(DeviceServerModules, BadDeviceArgumentsSendNothing)
{
    for (const char* code : {"libs.device.toast()", "libs.device.irsend('a', nil)", "libs.device.switch({})"})
        EXPECT_EQ("caught (...)", script.run(code)) << code;
    EXPECT_TRUE(client.calls().empty());
    // An empty context shows only after the arguments were read; no context at all, first.
    ScriptState outside(false);
    EXPECT_EQ("caught (...)", outside.run("libs.device.toast()"));
    EXPECT_EQ("Null pointer", outside.run("libs.device.toast('x')"));
    outside.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", outside.run("libs.device.toast()"));
}

TEST_F(DeviceServerModules, RunLoadAndUnloadReachTheAgentWithTheirRequests)
{
    ASSERT_EQ("", script.run("libs.server.run('', 'next', 1, true, nil)"));
    ASSERT_EQ("", script.run("libs.server.run('.', 'plain')"));
    ASSERT_EQ("", script.run("libs.server.load('Other') libs.server.unload('Other')"));
    const Calls calls = client.calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("action", calls[0].operation);
    EXPECT_EQ(phone, calls[0].request.connectionId);
    EXPECT_EQ("anna", calls[0].request.userName);
    EXPECT_EQ("", calls[0].action.getTarget());
    EXPECT_EQ("next", calls[0].action.getName());
    EXPECT_EQ((std::vector<std::string>{"1", "true", "nil"}), extraValues(calls[0].action));
    EXPECT_TRUE(calls[1].action.hasExtras());
    EXPECT_TRUE(calls[1].action.getExtras().getValues().empty());
    // Loads are asked for the connection that created the instance (here the null one).
    EXPECT_EQ("load", calls[2].operation);
    EXPECT_EQ("unload", calls[3].operation);
    for (int i : {2, 3}) {
        EXPECT_EQ(Poco::UUID::null(), calls[i].request.connectionId);
        EXPECT_EQ("Other", calls[i].request.remoteId);
        EXPECT_EQ("", calls[i].request.userName);
    }
    EXPECT_EQ("caught (...)", script.run("libs.server.run('x')"));
    EXPECT_EQ(4u, client.calls().size());
}

// The controls' ids and texts of an update, "id=text" each.
std::vector<std::string> controlTexts(const Layout& layout)
{
    std::vector<std::string> texts;
    for (const Control& control : layout.getControls())
        texts.push_back(control.getID() + "=" + control.getText());
    return texts;
}

TEST_F(DeviceServerModules, UpdateFormsGiveTheirControlsAndIds)
{
    const struct {
        const char* code;
        const char* remoteId;
        std::vector<std::string> controls;
    } cases[] = {
        {"libs.server.update({id='a'}, {id='b'})", "Test.Remote", {"b=", "a="}},
        {"libs.server.update('other', {id='a', text='t'})", "other", {"a=t"}},
        {"libs.server.update('status', 'text', 42)", "Test.Remote", {"status=42"}},
        {"libs.server.update('status', 'id', 'x')", "Test.Remote", {"status="}},
        {"libs.server.update('other', 'status', 'text', true)", "other", {"status=true"}},
        {"libs.server.update()", "", {}},
        {"libs.server.update('a', 'b')", "", {}},
        {"libs.server.update({id='t'}, 'x')", "Test.Remote", {"=", "t="}},
        {"layout.status = 'on'", "Test.Remote", {"status=on"}},
        {"layout.status.text = 'off'", "Test.Remote", {"status=off"}},
    };
    for (const auto& c : cases) {
        const std::size_t before = client.calls().size();
        ASSERT_EQ("", script.run(c.code)) << c.code;
        const Calls calls = client.calls();
        ASSERT_EQ(before + 1, calls.size()) << c.code;
        EXPECT_EQ("update", calls.back().operation);
        EXPECT_EQ(c.remoteId, calls.back().request.remoteId) << c.code;
        EXPECT_EQ(Poco::UUID::null(), calls.back().request.connectionId);
        EXPECT_TRUE(calls.back().layout.hasControls());
        EXPECT_EQ(c.controls, controlTexts(calls.back().layout)) << c.code;
    }
    EXPECT_NE(std::string::npos, script.run("local x = layout.status.text").find("getting is not supported"));
}

TEST_F(DeviceServerModules, SettingsReadAndWriteThroughTheHost)
{
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"libs.server.get('missing')", ""},
        {"libs.server.get('missing', 'dflt')", "dflt"},
        {"(function() libs.server.set('volume', 5) return libs.server.get('volume') end)()", "5"},
        {"settings.volume", "5"},
        {"(function() settings.mode = 'x' return libs.server.get('mode', 'd') end)()", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
    EXPECT_EQ("5", script.host().settings["Test.Remote/volume"]);
    EXPECT_EQ("caught (...)", script.run("libs.server.set('k')"));
    EXPECT_EQ("table", script.eval("type(libs.serial)"));
    EXPECT_EQ("nil", script.eval("next(libs.serial)"));
    EXPECT_EQ("true", script.eval("require('serial') == libs.serial"));
}

} // namespace
