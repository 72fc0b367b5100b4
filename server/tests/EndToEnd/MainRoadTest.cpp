// The main road through the real binary under an X display: a phone connects over
// TCP, syncs, loads a remote of our own and presses its buttons; the remote's script
// moves the pointer (watched by an X client of the test's own) and sends a toast
// back; a failing action is logged and the next one still runs.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/XObserver.h"
#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.pointer";

// One remote: "home" puts the pointer at 100,200; "go" at the position of its extras
// and toasts it; "fail" raises.
std::string writePointerRemote(const std::string& root)
{
    writeFile(root + "/pointer/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Pointer\nmeta.author=Tests\n");
    writeFile(root + "/pointer/remote.lua",
              "actions.home = function() libs.mouse.moveto(100, 200) end\n"
              "actions.go = function(x, y)\n"
              "  libs.mouse.moveto(x, y)\n"
              "  libs.device.toast('moved to ' .. x .. ',' .. y)\n"
              "end\n"
              "actions.fail = function() error('fails on purpose') end\n");
    writeFile(root + "/pointer/layout.xml",
              "<layout><button id='home' text='Home' onclick='home'/><button id='fail' text='Fail' onclick='fail'/></layout>");
    return root;
}

Packet receive(Phone& phone)
{
    return Phone::decode(phone.receiveFrame());
}

Packet request(Phone& phone, const Packet& packet)
{
    phone.send(packet);
    return receive(phone);
}

void sendAction(Phone& phone, const Action& action)
{
    phone.send(Packet().setAction(7).setID(kRemoteId).setSource("phone").setRun(action));
}

// The action of the control with `id` among the layout's controls (depth first).
const Control* findControl(const Control& control, const std::string& id)
{
    if (control.getID() == id) return &control;
    for (const Control& child : control.getChildren())
        if (const Control* found = findControl(child, id)) return found;
    return nullptr;
}

TEST(MainRoad, PhoneLoadsARemoteAndItsButtonsMoveThePointerToastAndSurviveAnError)
{
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display (DISPLAY is not set)";
    XObserver observer;
    if (!observer.display()) GTEST_SKIP() << "the X display named by DISPLAY does not open";

    ServerProcess server;
    server.setEnv("XDG_SESSION_TYPE", "x11");
    server.setConfigOverrides(R"({"interfaces": {"http": {"enable": false}}})");
    ASSERT_TRUE(server.startReady({"--remotes=" + writePointerRemote(server.home() + "/fixture")}))
        << server.output() << server.error();

    Phone phone(server.tcpPort());
    ASSERT_EQ(0, Phone::decode(phone.handshake()).getResponse());
    ASSERT_EQ(1, request(phone, phone.authentication("")).getResponse());

    const Packet list = request(phone, Packet().setAction(2).setSource("phone"));
    ASSERT_EQ(1u, list.getRemotes().getRemotes().size());
    EXPECT_EQ(kRemoteId, list.getRemotes().getRemotes()[0].getID());
    const Packet layout = request(phone, Packet().setAction(8).setID(kRemoteId).setSource("phone"));
    const Control* home = findControl(layout.getLayout().getDefault(), "home");
    ASSERT_NE(nullptr, home) << "no button 'home' in the synced layout";
    ASSERT_EQ("home", home->getOnTap().getName());

    const Packet loaded = request(phone, Packet().setAction(3).setID(kRemoteId).setSource("phone"));
    EXPECT_EQ(3, loaded.getResponse());
    EXPECT_TRUE(loaded.hasLayout());

    // The button's own action, as the phone sends it.
    sendAction(phone, home->getOnTap());
    EXPECT_TRUE(eventually([&] { return observer.pointer() == std::make_pair(100, 200); }, std::chrono::seconds(5)))
        << server.error();

    Action go;
    go.setName("go");
    go.setExtras(Extras().setValues({Extra().setValue("300"), Extra().setValue("400")}));
    sendAction(phone, go);
    EXPECT_TRUE(eventually([&] { return observer.pointer() == std::make_pair(300, 400); }, std::chrono::seconds(5)));
    const Packet toast = receive(phone);
    EXPECT_EQ(7, toast.getAction());
    EXPECT_EQ(7, toast.getResponse());
    EXPECT_EQ("@utility", toast.getID());
    ASSERT_EQ(1u, toast.getLayout().getControls().size());
    EXPECT_EQ(8, toast.getLayout().getControls()[0].getType());
    const Action& shown = toast.getRun();
    EXPECT_EQ("@toast", shown.getName());
    ASSERT_EQ(1u, shown.getExtras().getValues().size());
    EXPECT_EQ("moved to 300,400", shown.getExtras().getValues()[0].getValue());
    EXPECT_FALSE(shown.getExtras().getValues()[0].hasKey());

    sendAction(phone, Action().setName("fail"));
    EXPECT_TRUE(server.waitForLog("fails on purpose")) << readFile(server.logFile());
    EXPECT_TRUE(server.waitForLog("could not run action"));
    sendAction(phone, home->getOnTap());
    EXPECT_TRUE(eventually([&] { return observer.pointer() == std::make_pair(100, 200); }, std::chrono::seconds(5)));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
