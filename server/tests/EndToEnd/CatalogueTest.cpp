// The remote catalogue through the real binary: remotes found with --remotes reach a
// client's sync requests byte for byte, and --dump writes their cache files.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/ClientFrames.h"
#include "Model/BinaryObjectWriter.h"
#include "Model/Records.h"
#include "ServerProcess.h"

namespace {

// Two remotes: "alpha" with a documented script, an XML layout and an icon; "Beta"
// with metadata only. Returns the folder that holds them.
std::string writeFixture(const std::string& root)
{
    writeFile(root + "/alpha/meta.prop", "meta.id=alpha\nmeta.name=zeta\nmeta.author=Tests\n");
    writeFile(root + "/alpha/remote.lua", "-- @help Plays\nactions.play = function() end\n");
    writeFile(root + "/alpha/layout.xml", "<layout><button text='Play' onclick='play'/></layout>");
    writeFile(root + "/alpha/icon.png", "ICONBYTES");
    writeFile(root + "/nested/beta/meta.prop", "meta.id=Beta\nmeta.name=Alpha\nmeta.author=Tests\n");
    return root;
}

Layout expectedAlphaLayout()
{
    Control button;
    button.setID("___0_button").setType(3).setText("Play").setOnTap(Action().setName("play"));
    Control grid;
    grid.setType(20).setChildren({button});
    Layout layout;
    layout.setDefault(grid).setID("alpha");
    layout.setActions({Action().setName("play").setHelp("Plays"), Action().setName("play")});
    return layout;
}

ByteVector bytesOf(const Layout& layout)
{
    std::ostringstream out;
    {
        BinaryObjectWriter writer(out);
        writer.writeTag(1);
        layout.write(writer);
        writer.writeTag(0);
    }
    const std::string text = out.str();
    return ByteVector(text.begin(), text.end());
}

class Phone
{
public:
    explicit Phone(int port) : _socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)))
    {
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    void send(const Packet& packet)
    {
        const ByteVector frame = client_frames::frameOf(packet);
        _socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    ByteVector receiveFrame()
    {
        ByteVector frame;
        while (!client_frames::takeFrame(_buffer, frame))
        {
            char data[65536];
            const int n = _socket.receiveBytes(data, sizeof(data));
            if (n <= 0)
                throw Poco::IOException("closed by the server");
            _buffer.insert(_buffer.end(), data, data + n);
        }
        return frame;
    }

    Packet request(const Packet& packet)
    {
        send(packet);
        return client_frames::decodeFrame(receiveFrame());
    }

    void connect()
    {
        request(Packet().setAction(0).setVersion(10).setSource("phone").setPassword("client-nonce"));
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
        request(Packet().setAction(1).setSource("phone").setCapabilities(caps));
    }

private:
    Poco::Net::StreamSocket _socket;
    ByteVector _buffer;
};

} // namespace

TEST(Catalogue, RemotesFromTheCommandLineReachAClientsSyncByteForByte)
{
    ServerProcess server;
    const std::string remotes = writeFixture(server.home() + "/fixture");
    ASSERT_TRUE(server.startReady({"--remotes=" + remotes})) << server.output() << server.error();
    EXPECT_NE(server.output().find("loaded: 2 new, 0 updated, 0 failed, 0 skipped"), std::string::npos)
        << server.output();

    Phone phone(server.tcpPort());
    phone.connect();

    const Packet list = phone.request(Packet().setAction(2).setSource("phone"));
    ASSERT_TRUE(list.hasRemotes());
    const auto& infos = list.getRemotes().getRemotes();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].getID(), "Beta");  // sorted by name: Alpha, zeta
    EXPECT_EQ(infos[1].getID(), "alpha");
    EXPECT_EQ(std::string(infos[1].getIcon().begin(), infos[1].getIcon().end()), "ICONBYTES");
    ASSERT_EQ(infos[1].getActions().size(), 2u);
    EXPECT_EQ(infos[1].getActions()[0].getHelp(), "Plays");

    Layout expected = expectedAlphaLayout();
    expected.setHash(static_cast<std::int32_t>(expected.hash()));
    Packet reply;
    reply.setID("alpha").setAction(8).setLayout(expected).setSource(Poco::Environment::nodeName());
    reply.setDestination("phone").setResponse(8);
    phone.send(Packet().setAction(8).setID("alpha").setSource("phone"));
    EXPECT_EQ(phone.receiveFrame(), client_frames::frameOf(reply));

    server.writeLine("exit");
    EXPECT_EQ(0, server.waitForExit());
}

TEST(Catalogue, DumpWritesTheCacheFilesOfTheLoadedRemotes)
{
    ServerProcess server;
    const std::string remotes = writeFixture(server.home() + "/fixture");
    server.start({"--dump", "--remotes=" + remotes});
    ASSERT_EQ(0, server.waitForExit()) << server.output() << server.error();
    const std::string dump = server.workingDirectory() + "/dump/";
    Layout expected = expectedAlphaLayout();
    expected.setHash(static_cast<std::int32_t>(expected.hash()));
    const ByteVector bytes = bytesOf(expected);
    EXPECT_EQ(readFile(dump + "ZrCache_Layout_alpha"), std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(Poco::File(dump + "ZrCache_Layout_Beta").exists());
    EXPECT_NE(readFile(dump + "ZrCache_Remotes_").find("ICONBYTES"), std::string::npos);
}
