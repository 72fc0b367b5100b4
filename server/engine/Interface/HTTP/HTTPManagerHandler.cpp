#include "Interface/HTTP/HTTPManagerHandler.h"

#include <map>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "Interface/HTTP/HTTPReplies.h"

namespace {

const std::map<std::string, std::string>& servedFiles()
{
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> table;
        for (const char* path :
             {"/bootstrap/assets/html5shiv.js", "/bootstrap/assets/respond.min.js", "/bootstrap/css/bootstrap.min.css",
              "/bootstrap/fonts/glyphicons-halflings-regular.eot", "/bootstrap/fonts/glyphicons-halflings-regular.svg",
              "/bootstrap/fonts/glyphicons-halflings-regular.ttf", "/bootstrap/fonts/glyphicons-halflings-regular.woff",
              "/bootstrap/js/bootstrap.min.js", "/font-awesome/css/font-awesome.min.css",
              "/font-awesome/fonts/FontAwesome.otf", "/font-awesome/fonts/fontawesome-webfont.eot",
              "/font-awesome/fonts/fontawesome-webfont.svg", "/font-awesome/fonts/fontawesome-webfont.ttf",
              "/font-awesome/fonts/fontawesome-webfont.woff", "/font-awesome/fonts/fontawesome-webfont.woff2",
              "/jquery/jquery.min.js", "/jquery/jquery.taphold.js", "/ractive/ractive.js",
              "/ractive/ractive-events-tap.js", "/lodash/lodash.compat.js", "/img/noicon.png", "/img/brand.png",
              "/img/loader.gif", "/sha256.js", "/default.js", "/default.css", "/client.js", "/client.css",
              "/zr/zr.icons.js", "/zr/zr.events.js", "/zr/zr.enums.js", "/zr/zr.util.js", "/zr/zr.render.js",
              "/zr/zr.store.js", "/zr/zr.client.js"})
            table.emplace(path, path);
        table.emplace("/web/", "/default.html");
        table.emplace("/favicon.ico", "/img/favicon.ico");
        return table;
    }();
    return files;
}

} // namespace

HTTPManagerHandler::HTTPManagerHandler(HTTPInterface& iface)
    : _logger(Poco::Logger::get("HTTPManagerHandler")), _iface(iface), _active(iface)
{
}

std::string HTTPManagerHandler::fileFor(const std::string& path)
{
    auto it = servedFiles().find(path);
    return it == servedFiles().end() ? std::string() : it->second;
}

void HTTPManagerHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    http_replies::guarded(response, [&] {
        response.set("Cache-Control", "no-cache, no-store, must-revalidate");
        response.set("Pragma", "no-cache");
        response.set("Expires", "0");
        if (_iface.login().check(request, response))
            handleManagerRequest(request, response);
    });
}

void HTTPManagerHandler::handleManagerRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response)
{
    const std::string path = http_replies::decodedPath(request.getURI());
    if (path == "/web")
    {
        response.redirect("/web/");
        return;
    }
    const std::string file = fileFor(path);
    if (file.empty())
        http_replies::sendNotFound(request, response, _logger);
    else
        http_replies::sendManagerFile(request, response, file, _logger);
}
