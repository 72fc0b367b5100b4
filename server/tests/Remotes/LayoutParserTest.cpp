#include "Remotes/LayoutParser.h"
#include "Remotes/XMLLayoutParser.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include "App/TempFolder.h"
#include "Fakes/CapturingChannel.h"

namespace {

Poco::Path dirOf(const TempFolder& folder)
{
    Poco::Path dir(folder.path());
    dir.makeDirectory();
    return dir;
}

int byteOf(char c)
{
    return static_cast<unsigned char>(c);
}

} // namespace

TEST(LayoutParser, ControlAttributes)
{
    LayoutParser parser(Poco::Path("/tmp/"));
    const struct
    {
        const char* name;
        const char* value;
        int (*read)(const Control&);
        int expected;
    } cases[] = {
        {"type", "BUTTON", [](const Control& c) { return byteOf(c.getType()); }, 3},
        {"Type", "Tab", [](const Control& c) { return byteOf(c.getType()); }, 20},
        {"type", "widget", [](const Control& c) { return byteOf(c.getType()); }, 129},
        {"progress", "1,000", [](const Control& c) { return c.getProgress(); }, 1000},
        {"progress", "12px", [](const Control& c) { return c.getProgress(); }, 0},
        {"progress", "2.5", [](const Control& c) { return c.getProgress(); }, 0},
        {"x", "-5", [](const Control& c) { return c.getX(); }, -5},
        {"weight", "Wrap", [](const Control& c) { return byteOf(c.getWeight()); }, 0},
        {"weight", "2", [](const Control& c) { return byteOf(c.getWeight()); }, 2},
        {"weight", "300", [](const Control& c) { return byteOf(c.getWeight()); }, 44},
        {"checked", "TRUE", [](const Control& c) { return int(c.getChecked()); }, 1},
        {"checked", "yes", [](const Control& c) { return int(c.getChecked()); }, 0},
        {"textalign", "Center", [](const Control& c) { return byteOf(c.getTextAlign()); }, 17},
        {"visibility", "gone", [](const Control& c) { return byteOf(c.getVisibility()); }, 8},
        {"scroll", "both", [](const Control& c) { return byteOf(c.getScroll()); }, 3},
        {"scale", "fit", [](const Control& c) { return byteOf(c.getScale()); }, 2},
        {"icon", "noicon", [](const Control& c) { return byteOf(c.getIcon()); }, 25},
        {"icon", "SHUFFLE", [](const Control& c) { return byteOf(c.getIcon()); }, 63},
        {"icon", "nothing", [](const Control& c) { return byteOf(c.getIcon()); }, 129},
    };
    for (const auto& c : cases)
    {
        Control control;
        parser.setControlProperty(control, c.name, c.value, "");
        EXPECT_EQ(c.read(control), c.expected) << c.name << "=" << c.value;
    }
    Control control;
    parser.setControlProperty(control, "unknown", "x", "");
    parser.setControlProperty(control, "id", "a\\b", "");
    EXPECT_EQ(control.getID(), "a\\b");
    EXPECT_EQ(Control().setID("a\\b").hash(), control.hash());
}

TEST(LayoutParser, Actions)
{
    LayoutParser parser(Poco::Path("/tmp/"));
    Action a = parser.toAction("a.b.play,1,x", "");
    EXPECT_EQ(a.getTarget(), "a.b");
    EXPECT_EQ(a.getName(), "play");
    ASSERT_EQ(a.getExtras().getValues().size(), 2u);
    EXPECT_EQ(a.getExtras().getValues()[1].getValue(), "x");
    EXPECT_FALSE(a.getExtras().getValues()[1].hasKey());

    EXPECT_EQ(parser.toAction("player.play", "").getTarget(), "player");
    Action none = parser.toAction("a.b.c.d", "");
    EXPECT_FALSE(none.hasName());
    EXPECT_FALSE(none.hasTarget());
    Action empties = parser.toAction("x,,", "");
    EXPECT_EQ(empties.getName(), "x");
    EXPECT_EQ(empties.getExtras().getValues().size(), 2u);
    EXPECT_EQ(parser.toAction("@alert", "Stop").getHelp(), "Stop");
    EXPECT_FALSE(parser.toAction("@menu", "").hasHelp());
    EXPECT_FALSE(parser.toAction("menu", "Menu").hasHelp());

    Control control;
    parser.setControlProperty(control, "onclick", "", "");
    EXPECT_TRUE(control.hasOnTap());
    EXPECT_FALSE(control.getOnTap().hasName());
    parser.setControlProperty(control, "ontap", "later", "");
    EXPECT_EQ(control.getOnTap().getName(), "later");
    EXPECT_EQ(parser.actions().size(), 9u);
}

TEST(LayoutParser, ThemesIdsAndLayoutAttributes)
{
    LayoutParser parser(Poco::Path("/tmp/"));
    Theme theme = parser.toTheme("normal:#fff;bad;focus:#000:x");
    EXPECT_EQ(theme.getNormal(), "#fff");
    EXPECT_FALSE(theme.hasFocus());
    theme = parser.toTheme("normal: #222222; active:#444444");
    EXPECT_EQ(theme.getActive(), "#444444");
    EXPECT_EQ(parser.generateId("button"), "___0_button");
    EXPECT_EQ(parser.generateId("x"), "___1_x");
    EXPECT_TRUE(parser.isValidId("a_1"));
    EXPECT_FALSE(parser.isValidId("1a"));
    EXPECT_FALSE(parser.isValidId("___x"));

    Layout layout;
    parser.setLayoutProperty(layout, "scroll", "vertical", "");
    EXPECT_FALSE(layout.hasDefault());
    EXPECT_EQ(layout.hash(), Layout().hash());
    parser.setLayoutProperty(layout, "Orientation", "portrait", "");
    parser.setLayoutProperty(layout, "onlaunch", "start", "");
    parser.setLayoutProperty(layout, "config", "x", "");
    EXPECT_EQ(layout.getOrientation(), 1);
    EXPECT_EQ(layout.getOnLaunch().getName(), "start");

    EXPECT_THROW(LayoutParser(Poco::Path("/tmp/file")), Poco::AssertionViolationException);
}

TEST(LayoutParser, ImagesFromTheRemoteFolder)
{
    TempFolder folder;
    Poco::File(folder.file("pics")).createDirectories();
    TempFolder::write(folder.file("pics/a.png"), "PNGDATA");
    LayoutParser parser(dirOf(folder));
    Control control;
    parser.setControlProperty(control, "image", "pics/a.png", "");
    EXPECT_EQ(std::string(control.getImage().begin(), control.getImage().end()), "PNGDATA");
    parser.setControlProperty(control, "image", "", "");
    EXPECT_TRUE(control.hasImage());
    EXPECT_TRUE(control.getImage().empty());
    parser.setControlProperty(control, "image", "%zz", "");
    EXPECT_EQ(std::string(control.getImage().begin(), control.getImage().end()), "%zz");
    EXPECT_THROW(parser.setControlProperty(control, "image", "pics/missing.png", ""), Poco::FileNotFoundException);

    // Past the size bound: the control keeps no image.
    LayoutParser::ResourceLimits limits;
    limits.maxBytes = 3;
    parser.setResourceLimits(limits);
    Control small;
    parser.setControlProperty(small, "image", "pics/a.png", "");
    EXPECT_FALSE(small.hasImage());
}

namespace {

// Serves /image (5 bytes), /big (64 KiB), /slow (trickles for longer than any
// test budget), /moved (a redirect to /image) and 404 otherwise.
class ImageHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        const std::string uri = request.getURI();
        if (uri == "/image")
        {
            response.setContentLength(5);
            response.send() << "IMAGE";
        }
        else if (uri == "/big")
        {
            response.setChunkedTransferEncoding(true);
            std::ostream& out = response.send();
            out << std::string(64 * 1024, 'x');
        }
        else if (uri == "/slow")
        {
            response.setChunkedTransferEncoding(true);
            std::ostream& out = response.send();
            for (int i = 0; i < 40 && out; ++i)
            {
                out << 'x' << std::flush;
                Poco::Thread::sleep(50);
            }
        }
        else if (uri == "/moved")
            response.redirect("/image");
        else
        {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
        }
    }
};

class ImageHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new ImageHandler;
    }
};

} // namespace

TEST(LayoutParser, ImagesFetchedOverHttpAreBoundedAndMayFail)
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    // A pool of the test's own: the handler of /slow still trickles after the parser gave
    // up, and must not outlive the test on the shared default pool.
    Poco::ThreadPool pool;
    Poco::Net::HTTPServer server(new ImageHandlerFactory, pool, socket, new Poco::Net::HTTPServerParams);
    server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(socket.address().port());

    LayoutParser parser(Poco::Path("/tmp/"));
    LayoutParser::ResourceLimits limits;
    limits.maxBytes = 16 * 1024;
    limits.timeout = Poco::Timespan(0, 500 * 1000);
    parser.setResourceLimits(limits);

    const struct
    {
        const char* path;
        bool hasImage;
    } cases[] = {{"/image", true}, {"/moved", true}, {"/missing", false}, {"/big", false}, {"/slow", false}};
    for (const auto& c : cases)
    {
        Control control;
        parser.setControlProperty(control, "image", base + c.path, "");
        EXPECT_EQ(control.hasImage(), c.hasImage) << c.path;
        if (c.hasImage)
        {
            EXPECT_EQ(std::string(control.getImage().begin(), control.getImage().end()), "IMAGE");
        }
    }
    Control refused;
    parser.setControlProperty(refused, "image", "http://127.0.0.1:1/none", "");
    EXPECT_FALSE(refused.hasImage());
    server.stopAll(true);
    pool.joinAll();
}

namespace {

Layout parseXml(const std::string& text, const Poco::Path& dir = Poco::Path("/tmp/"))
{
    Layout layout;
    XMLLayoutParser parser(dir, layout);
    std::istringstream in(text);
    parser.parse(in);
    return layout;
}

} // namespace

TEST(XMLLayoutParser, BuildsTheControlTree)
{
    Layout layout = parseXml("<Layout orientation='portrait'><BUTTON text='A'><label/></BUTTON><label/></Layout>");
    const Control& root = layout.getDefault();
    EXPECT_EQ(root.getType(), 20);
    EXPECT_FALSE(root.hasID());
    EXPECT_EQ(layout.getOrientation(), 1);
    ASSERT_EQ(root.getChildren().size(), 2u);
    EXPECT_EQ(root.getChildren()[0].getID(), "___0_BUTTON");
    EXPECT_EQ(root.getChildren()[0].getChildren()[0].getID(), "___1_label");
    EXPECT_EQ(root.getChildren()[1].getID(), "___2_label");

    Layout empty = parseXml("<layout/>");
    EXPECT_FALSE(empty.getDefault().hasChildren());
}

TEST(XMLLayoutParser, TextFromAttributesAndContent)
{
    const Control root = parseXml("<layout>"
                                  "<button text='A'>B</button>"
                                  "<button>  \n </button>"
                                  "<button>B</button>"
                                  "<row><label/>X</row>"
                                  "<button>\n  Play\n</button>"
                                  "<label text='a\\zb'/>"
                                  "<label>Vol\\tUp&#10;</label>"
                                  "<label>a\\\xC3\xA9" "b\\\xE2\x82\xAC\\\xF0\x9F\x8E\xB5" "c</label>"
                                  "</layout>")
                             .getDefault();
    const auto& c = root.getChildren();
    EXPECT_EQ(c[0].getText(), "A");
    EXPECT_FALSE(c[1].hasText());
    EXPECT_EQ(c[2].getText(), "B");
    EXPECT_EQ(c[3].getText(), "X");
    EXPECT_FALSE(c[3].getChildren()[0].hasText());
    EXPECT_EQ(c[4].getText(), "  Play");
    EXPECT_EQ(c[5].getText(), "ab");
    EXPECT_EQ(c[6].getText().substr(0, 6), "Vol\tUp");
    EXPECT_EQ(c[7].getText(), "abc");  // each escaped character dropped whole
}

TEST(XMLLayoutParser, HelpFallsBackToTextThenIcon)
{
    XMLLayoutParser* parserOut = nullptr;
    Layout layout;
    XMLLayoutParser parser(Poco::Path("/tmp/"), layout);
    parserOut = &parser;
    std::istringstream in("<layout>"
                          "<button onclick='@menu' text='Menu'/>"
                          "<button onclick='@menu' icon='play'/>"
                          "<button onclick='@menu' text='Menu' onclick-help='Opens the menu'/>"
                          "</layout>");
    parserOut->parse(in);
    const auto& c = layout.getDefault().getChildren();
    EXPECT_EQ(c[0].getOnTap().getHelp(), "Menu");
    EXPECT_EQ(c[1].getOnTap().getHelp(), "play");
    EXPECT_EQ(c[2].getOnTap().getHelp(), "Opens the menu");
    EXPECT_EQ(parser.actions().size(), 3u);
}

TEST(XMLLayoutParser, IgnoresUnknownSubtreesAndOtherRoots)
{
    Layout layout = parseXml("<layout><widget><button/></widget><layout><button/></layout></layout>");
    EXPECT_FALSE(layout.getDefault().hasChildren());

    LogCapture capture("XMLLayoutParser");
    Layout other = parseXml("<screen><button/></screen>");
    EXPECT_EQ(other.hash(), Layout().hash());
    EXPECT_EQ(capture.channel().texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"expecting <layout> tag"});
}

TEST(XMLLayoutParser, RefusesDtdsDeepNestingAndTooManyControls)
{
    const std::string laughs = "<?xml version='1.0'?><!DOCTYPE layout [<!ENTITY a 'aaaaaaaaaa'>"
                               "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]><layout><label text='&b;'/></layout>";
    EXPECT_THROW(parseXml(laughs), Poco::XML::SAXException);

    std::string deep = "<layout>";
    for (int i = 0; i < 100; ++i)
        deep += "<row>";
    for (int i = 0; i < 100; ++i)
        deep += "</row>";
    deep += "</layout>";
    EXPECT_THROW(parseXml(deep), Poco::XML::SAXException);

    std::string many = "<layout>";
    for (std::size_t i = 0; i <= XMLLayoutParser::kMaxControls; ++i)
        many += "<space/>";
    many += "</layout>";
    EXPECT_THROW(parseXml(many), Poco::XML::SAXException);

    EXPECT_THROW(parseXml("<layout><button></layout>"), Poco::XML::SAXException);
}
