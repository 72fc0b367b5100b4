// Hot reload through the real binary: a phone syncs a remote, the remote's layout file
// is rewritten on disk while the server runs, and the phone's next sync sees the change.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "App/TempFolder.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kLayoutOne = "<layout><button text=\"One\"/></layout>\n";
const char* const kLayoutTwo = "<layout><button text=\"One\"/><button text=\"Two\"/></layout>\n";

Packet request(int action)
{
    Packet packet;
    packet.setAction(static_cast<char>(action)).setSource("phone");
    return packet;
}

TEST(HotReloadEndToEnd, RewrittenLayoutReachesTheNextSync)
{
    TempFolder remotes;
    const std::string folder = remotes.file("hot");
    Poco::File(folder).createDirectories();
    TempFolder::write(folder + "/meta.prop", "meta.id=Tests.Hot\nmeta.name=Hot\nmeta.author=Tests\n");
    TempFolder::write(folder + "/layout.xml", kLayoutOne);

    ServerProcess server;
    ASSERT_TRUE(server.startReady({"--remotes=" + remotes.path()})) << server.output() << server.error();

    Phone phone(server.tcpPort());
    phone.handshake();
    phone.send(phone.authentication(""));
    phone.receiveFrame();

    auto syncHash = [&phone] {
        phone.send(request(10));
        return Phone::decode(phone.receiveFrame()).getHash();
    };
    auto syncLayout = [&phone] {
        Packet packet = request(8);
        packet.setID("Tests.Hot");
        phone.send(packet);
        return Phone::decode(phone.receiveFrame()).getLayout();
    };
    const std::int32_t before = syncHash();
    const Layout first = syncLayout();
    ASSERT_EQ(1u, first.getDefault().getChildren().size());

    TempFolder::write(folder + "/layout.xml", kLayoutTwo);
    ASSERT_TRUE(waitUntil([&] { return syncHash() != before; }, Milliseconds(10000))) << server.output();
    const Layout second = syncLayout();
    ASSERT_EQ(2u, second.getDefault().getChildren().size());
    EXPECT_EQ("Two", second.getDefault().getChildren()[1].getText());
    EXPECT_NE(first.getHash(), second.getHash());
    EXPECT_TRUE(server.waitForOutput("updated: ")) << server.output();

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

}  // namespace
