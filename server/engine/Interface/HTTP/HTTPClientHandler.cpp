#include "Interface/HTTP/HTTPClientHandler.h"

#include <chrono>
#include <sstream>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/UUID.h>

#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/HTTP/RequestOrigin.h"
#include "Interface/InterfaceHost.h"
#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"
#include "Model/Records.h"

namespace {

const std::string kIdHeader = "ZR-Connection-ID";
// How long a packet of a web client whose device has its bytes of requests waiting
// waits for room: far more than draining half the bound of quick actions takes, short
// of a worker's life.
const std::chrono::milliseconds kRoomWait(5000);
const char* const kNoId = "No ZR-Connection-ID provided";

using Poco::Net::HTTPResponse;

// The writer's text (which ends in a line feed) and one line feed more.
void sendJson(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text)
{
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.setKeepAlive(false);
    response.send() << text << '\n';
}

// {"<key>": "<value>"} in the writer's layout.
std::string member(const std::string& key, const std::string& value)
{
    JSONObjectWriter writer;
    writer.writeTag(1);
    writer.writeString(key, value);
    return writer.toString();
}

std::string invalidConnection(const Poco::UUID& id)
{
    return member("Error", "Not a valid connection: " + id.toString());
}

} // namespace

HTTPClientHandler::HTTPClientHandler(HTTPInterface& iface)
    : _logger(Poco::Logger::get("HTTPClientHandler")), _iface(iface), _active(iface)
{
}

void HTTPClientHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    http_replies::guarded(response, [&] {
        // A page elsewhere whose host name now points here must not open a connection
        // and drive remotes; checked before the login spends its failure budget.
        if (RequestOrigin::admit(request, response, _logger, "client") && _iface.login().check(request, response))
            handleClientRequest(request, response);
    });
}

void HTTPClientHandler::handleClientRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    const std::string path = http_replies::decodedPath(request.getURI());
    if (path == "/client")
        response.redirect("/client/");
    else if (path == "/client/connect")
        connect(request, response);
    else if (path == "/client/disconnect")
        disconnect(request, response);
    else if (path == "/client/event")
        event(request, response);
    else if (path == "/client/request")
        packetRequest(request, response);
    else if (path == "/client/")
        http_replies::sendManagerFile(request, response, "/client.html", _logger);
    else
        http_replies::sendNotFound(request, response, _logger);
}

void HTTPClientHandler::connect(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Poco::UUID id;
    if (!_iface.connectClient(request.clientAddress().toString(), request.clientAddress().host().toString(), id))
    {
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, member("Error", "Too many web-client connections"));
        return;
    }
    sendJson(response, HTTPResponse::HTTP_OK, member("id", id.toString()));
}

void HTTPClientHandler::disconnect(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!request.has(kIdHeader))
    {
        sendJson(response, HTTPResponse::HTTP_OK, member("Error", kNoId));
        return;
    }
    const Poco::UUID id(request.get(kIdHeader));
    // Only a connection of this interface: a phone's id leaves its connection open.
    if (_iface.isWebClient(id))
        _iface.manager().stopConnection(id);
    sendJson(response, HTTPResponse::HTTP_OK, member("Status", "OK"));
}

bool HTTPClientHandler::webClientOf(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                    Poco::UUID& id)
{
    if (!request.has(kIdHeader))
    {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, member("Error", kNoId));
        return false;
    }
    id = Poco::UUID(request.get(kIdHeader));
    if (!_iface.isWebClient(id))
    {
        sendJson(response, HTTPResponse::HTTP_UNAUTHORIZED, invalidConnection(id));
        return false;
    }
    return true;
}

void HTTPClientHandler::event(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Poco::UUID id;
    if (!webClientOf(request, response, id))
        return;
    const std::vector<PacketHolder> packets = _iface.waitForPackets(id, _iface.pollWait());
    JSONObjectWriter writer;
    writer.writeTag(6);
    for (const PacketHolder& holder : packets)
    {
        writer.writeTag(2);
        holder.packet.write(writer);
        writer.writeTag(0);
    }
    sendJson(response, HTTPResponse::HTTP_OK, writer.toString());
}

void HTTPClientHandler::packetRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Poco::UUID id;
    if (!webClientOf(request, response, id))
        return;
    PacketHolder holder;
    {
        // The body, read once, goes with its parse: the request waits below without it.
        std::istringstream body(http_replies::readBody(request));
        holder.frameBytes = static_cast<std::size_t>(body.rdbuf()->in_avail());
        JSONObjectReader reader(body);
        Packet::readRoot(reader, holder.packet);
    }
    // A web client waits for each answer: holding it while its device has its bytes of
    // requests waiting paces it as a socket's flow control paces a phone. Past the wait
    // the packet goes on all the same rather than be lost (the workers that may wait
    // are few, so this stays bounded).
    _iface.manager().waitForRoom(id, kRoomWait);
    std::unique_ptr<PacketHolder> reply;
    {
        HTTPInterface::Answer answer(_iface, id);
        reply = _iface.manager().receiveFromConnection(id, holder);
        // A connection closed after its last reply (a denial at a lock-out): that reply.
        if (!reply)
            reply = answer.lastReply();
    }
    if (reply)
    {
        JSONObjectWriter writer;
        Packet::writeRoot(reply->packet, writer);
        sendJson(response, HTTPResponse::HTTP_OK, writer.toString());
    }
    else if (_iface.manager().hasConnection(id))
        sendJson(response, HTTPResponse::HTTP_OK, member("Error", "No response from connection"));
    else
        sendJson(response, HTTPResponse::HTTP_UNAUTHORIZED, invalidConnection(id));
}
