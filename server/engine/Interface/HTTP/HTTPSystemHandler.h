#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/UUID.h>

#include "Interface/HTTP/HTTPInterface.h"

namespace Poco { class Logger; }

// A refused system request; its code is the HTTP status to answer, its message the body.
POCO_DECLARE_EXCEPTION(, SystemRequestError, Poco::Exception)

// The web manager's JSON API under "/system/<command>/<arguments...>": the server's
// status, configuration, web-service accounts, start/stop/restart, loading, the log and
// the update check (HTTPSystemHandler.cpp); the remote list, package upload, remote
// settings, the remotes' files and agent requests (HTTPSystemRemotes.cpp).
//
// The frame: cache headers; the Host and Origin (or Referer) check of RequestOrigin
// (403); the manager login; the command by the second segment (404 when unknown).
// Commands that change anything take POST only (405 otherwise); reading commands take
// GET, HEAD or POST. Every command that changes anything, with a body or without, and
// every body read needs a content type that is exactly application/json (parameters
// aside; 415 otherwise), except the package upload, whose body is the archive. The command runs first; then the reply goes out whole: 200 with
// its body, or an error status with the error text (409 for a save that would write over
// a configuration file that does not load). No CORS header is ever sent.
//
// One object per request, on the interface's worker thread; it keeps nothing between
// requests and takes no lock of its own.
class HTTPSystemHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HTTPSystemHandler(HTTPInterface& iface);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // The connection id of every agent request of the system API: one per process, so
    // the API's loads and runs meet the same instance instead of making one each.
    static const Poco::UUID& agentConnectionId();

    // The request as the commands see it.
    struct Request
    {
        Poco::Net::HTTPServerRequest& http;
        std::vector<std::string> segments;  // percent-decoded, empty ones dropped
        std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

        bool has(std::size_t index) const { return segments.size() > index; }
        // The segment, or the empty text when there is none.
        const std::string& segment(std::size_t index) const;
    };

    // What goes back: the status, its content type and body, and for a redirect the
    // location.
    struct Reply
    {
        int status = 200;
        std::string contentType = "text/plain";
        std::string body;
        std::string location;
    };

    // Throws SystemRequestError 415 unless the request's content type's essence is
    // application/json (parameters aside).
    static void requireJsonType(const Poco::Net::HTTPServerRequest& request);
    // The body of a request whose content type's essence is application/json; throws
    // SystemRequestError 415 for any other, and http_replies' 413 past its bound.
    static std::string readJsonBody(Poco::Net::HTTPServerRequest& request);

private:
    using Command = void (HTTPSystemHandler::*)(Request&, Reply&);
    struct CommandEntry
    {
        const char* name;
        bool changesState;
        Command run;
    };
    static const CommandEntry* findCommand(const std::string& name);

    void handleSystemRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void answer(Poco::Net::HTTPServerResponse& response, const Reply& reply);
    // The reply of a command that threw: the status its exception stands for.
    Reply failure(const std::string& command, int status, const std::string& text);
    // Logs why a posted configuration is not applied and throws it as a 400.
    [[noreturn]] void refuseConfiguration(const std::string& reason);

    // Server commands (HTTPSystemHandler.cpp).
    void connect(Request& request, Reply& reply);
    void disconnect(Request& request, Reply& reply);
    void status(Request& request, Reply& reply);
    void config(Request& request, Reply& reply);
    void nothing(Request& request, Reply& reply);
    void stop(Request& request, Reply& reply);
    void toggle(Request& request, Reply& reply);
    void restart(Request& request, Reply& reply);
    void reload(Request& request, Reply& reply);
    void detect(Request& request, Reply& reply);
    void load(Request& request, Reply& reply);
    void log(Request& request, Reply& reply);
    void update(Request& request, Reply& reply);
    void updateForce(Request& request, Reply& reply);
    void updateClear(Request& request, Reply& reply);

    // Remote commands (HTTPSystemRemotes.cpp).
    void remotes(Request& request, Reply& reply);
    void remote(Request& request, Reply& reply);
    void installPackage(Request& request, Reply& reply);
    void remoteSettings(Request& request, Reply& reply);
    void edit(Request& request, Reply& reply);
    void save(Request& request, Reply& reply);
    void agent(Request& request, Reply& reply);

    Poco::Logger& _logger;
    HTTPInterface& _iface;
    HTTPInterface::ActiveRequest _active;
};
