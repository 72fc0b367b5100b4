#include "Interface/HTTP/HTTPManagerHandler.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include "Fakes/CapturingChannel.h"
#include "HTTPTestSupport.h"
#include "Interface/PeerLog.h"

namespace {

class HTTPManagerHandlerTest : public HTTPFixture
{
protected:
    void file(const std::string& name, const std::string& text)
    {
        const std::string path = folder.path() + name;
        Poco::File(Poco::Path(path).parent()).createDirectories();
        TempFolder::write(path, text);
    }
};

TEST_F(HTTPManagerHandlerTest, ServesListedPathsWithTheirTypesAndNoCaching)
{
    for (const char* name : {"/default.html", "/img/favicon.ico", "/img/loader.gif", "/default.css", "/zr/zr.util.js",
                             "/default.js", "/img/brand.png", "/font-awesome/fonts/fontawesome-webfont.woff2",
                             "/bootstrap/fonts/glyphicons-halflings-regular.woff2"})
        file(name, std::string("content of ") + name);
    struct Case
    {
        const char* target;
        int status;
        const char* type;
        const char* body;  // null: the not-found page
    };
    const Case cases[] = {
        {"/web/", 200, "text/html", "content of /default.html"},
        {"/favicon.ico", 200, "text/plain", "content of /img/favicon.ico"},
        {"/img/loader.gif", 200, "text/plain", "content of /img/loader.gif"},
        {"/default.css", 200, "text/css", "content of /default.css"},
        {"/zr/zr.util.js", 200, "application/javascript", "content of /zr/zr.util.js"},
        {"/img/brand.png", 200, "image/png", "content of /img/brand.png"},
        {"/default.js?v=2", 200, "application/javascript", "content of /default.js"},
        {"/font-awesome/fonts/fontawesome-webfont.woff2", 200, "text/plain",
         "content of /font-awesome/fonts/fontawesome-webfont.woff2"},
        {"/bootstrap/fonts/glyphicons-halflings-regular.woff2", 404, "text/html", nullptr},
        {"/default.html", 404, "text/html", nullptr},
        {"/img/favicon.ico", 404, "text/html", nullptr},
        {"/DEFAULT.JS", 404, "text/html", nullptr},
        {"/default.js/", 404, "text/html", nullptr},
        {"/../default.js", 404, "text/html", nullptr},
    };
    for (const Case& c : cases)
    {
        const HttpReply reply = httpGet(port, c.target);
        EXPECT_EQ(c.status, reply.status) << c.target;
        EXPECT_EQ(c.type, reply.header("Content-Type")) << c.target;
        if (c.body)
            EXPECT_EQ(c.body, reply.body) << c.target;
        else
            EXPECT_EQ(0u, reply.body.find("<h1>Not Found (404)</h1>\n<p>")) << c.target;
        EXPECT_EQ("no-cache, no-store, must-revalidate", reply.header("Cache-Control")) << c.target;
        EXPECT_EQ("no-cache", reply.header("Pragma")) << c.target;
        EXPECT_EQ("0", reply.header("Expires")) << c.target;
    }
}

TEST_F(HTTPManagerHandlerTest, WebRedirectsAndAMissingListedFileIsWarnedAbout)
{
    const HttpReply redirect = httpGet(port, "/web?x=1");
    EXPECT_EQ(302, redirect.status);
    EXPECT_EQ("/web/", redirect.header("Location"));
    EXPECT_EQ("", redirect.body);

    LogCapture log("HTTPManagerHandler");
    PeerLog::shared().reset();  // a peer's missing file goes through its throttle
    const HttpReply missing = httpGet(port, "/sha256.js?a=<b>");
    EXPECT_EQ(404, missing.status);
    EXPECT_EQ("<h1>Not Found (404)</h1>\n<p>/sha256.js?a=&lt;b&gt;</p>\n", missing.body);
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "file not found: /sha256.js?a=<b>"));

    // A path the peer made long is cut short in the line.
    EXPECT_EQ(404, httpGet(port, "/" + std::string(4000, 'x')).status);
    const std::string cut = PeerLog::peerText("/" + std::string(4000, 'x'));
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "file not found: " + cut));
    EXPECT_FALSE(contains(log.channel().texts(), std::string(PeerLog::kPeerTextBytes, 'x')));
}

} // namespace
