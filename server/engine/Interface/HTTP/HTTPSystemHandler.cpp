#include "Interface/HTTP/HTTPSystemHandler.h"

#include <cstdint>
#include <sstream>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <json/json.h>

#include "App/BufferChannel.h"
#include "App/Engine.h"
#include "App/UpdateChecker.h"
#include "Interface/HTTP/BodyPace.h"
#include "Interface/HTTP/ChunkRelay.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/HTTP/RequestOrigin.h"
#include "Interface/PeerLog.h"
#include "Model/JsonText.h"
#include "Packaging/PackageInstaller.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Server/Manager.h"
#include "Server/Server.h"
#include "Util/RandomUuid.h"
#include "Util/StringUtils.h"

POCO_IMPLEMENT_EXCEPTION(SystemRequestError, Poco::Exception, "System request refused")

using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

namespace {

const char* const kAccountsPage = "/web/#/status/connect";

EngineConfig2& configuration()
{
    return Engine::instance->config();
}

// The service name of "connect" and "disconnect": the third segment, required.
const std::string& serviceName(const HTTPSystemHandler::Request& request)
{
    if (!request.has(2))
        throw SystemRequestError("missing service name", HTTPResponse::HTTP_BAD_REQUEST);
    return request.segments[2];
}

Poco::Int64 numberArgument(const HTTPSystemHandler::Request& request, std::size_t index, Poco::Int64 fallback)
{
    return request.has(index) ? Poco::NumberParser::parse64(request.segments[index], ',') : fallback;
}

std::string streamForm(const Json::Value& value)
{
    std::ostringstream out;
    Json::StyledStreamWriter("\t").write(out, withWellFormedText(value));
    return out.str();
}

} // namespace

HTTPSystemHandler::HTTPSystemHandler(HTTPInterface& iface)
    : _logger(Poco::Logger::get("HTTPSystemHandler")), _iface(iface), _active(iface)
{
}

const Poco::UUID& HTTPSystemHandler::agentConnectionId()
{
    static const Poco::UUID id = randomUuid();
    return id;
}

const std::string& HTTPSystemHandler::Request::segment(std::size_t index) const
{
    static const std::string empty;
    return has(index) ? segments[index] : empty;
}

const HTTPSystemHandler::CommandEntry* HTTPSystemHandler::findCommand(const std::string& name)
{
    static const CommandEntry commands[] = {
        {"connect", true, &HTTPSystemHandler::connect},
        {"disconnect", true, &HTTPSystemHandler::disconnect},
        {"status", false, &HTTPSystemHandler::status},
        // GET reads the configuration, POST writes it.
        {"config", false, &HTTPSystemHandler::config},
        {"stop-connection", true, &HTTPSystemHandler::nothing},
        {"stop-instance", true, &HTTPSystemHandler::nothing},
        {"stop-connections", true, &HTTPSystemHandler::nothing},
        {"stop-instances", true, &HTTPSystemHandler::nothing},
        {"stop", true, &HTTPSystemHandler::stop},
        {"toggle", true, &HTTPSystemHandler::toggle},
        {"restart", true, &HTTPSystemHandler::restart},
        {"reload", true, &HTTPSystemHandler::reload},
        {"detect", true, &HTTPSystemHandler::detect},
        {"load", true, &HTTPSystemHandler::load},
        {"log", false, &HTTPSystemHandler::log},
        {"update", false, &HTTPSystemHandler::update},
        {"update-force", true, &HTTPSystemHandler::updateForce},
        {"update-clear", true, &HTTPSystemHandler::updateClear},
        {"remotes", false, &HTTPSystemHandler::remotes},
        {"remote", true, &HTTPSystemHandler::remote},
        {"remote-settings", true, &HTTPSystemHandler::remoteSettings},
        {"edit", false, &HTTPSystemHandler::edit},
        {"save", true, &HTTPSystemHandler::save},
        {"agent", true, &HTTPSystemHandler::agent},
    };
    for (const CommandEntry& entry : commands)
        if (Poco::icompare(name, entry.name) == 0)
            return &entry;
    return nullptr;
}

void HTTPSystemHandler::requireJsonType(const Poco::Net::HTTPServerRequest& request)
{
    bool json = false;
    if (request.has("Content-Type"))
    {
        try
        {
            json = Poco::Net::MediaType(request.getContentType()).matches("application", "json");
        }
        catch (const Poco::Exception&)
        {
            json = false;
        }
    }
    if (!json)
        throw SystemRequestError("Content-Type must be application/json", HTTPResponse::HTTP_UNSUPPORTEDMEDIATYPE);
}

std::string HTTPSystemHandler::readJsonBody(Poco::Net::HTTPServerRequest& request)
{
    requireJsonType(request);
    std::string body;
    try
    {
        body = http_replies::readBody(request);
    }
    catch (const ChunkedBodyException& e)
    {
        throw SystemRequestError("incomplete request body: " + e.message(), HTTPResponse::HTTP_BAD_REQUEST);
    }
    // A peer that went away half-way must not have half a file written for it.
    if (request.hasContentLength() && static_cast<Poco::Int64>(body.size()) != request.getContentLength64())
        throw SystemRequestError("incomplete request body", HTTPResponse::HTTP_BAD_REQUEST);
    return body;
}

void HTTPSystemHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    http_replies::guarded(response, [&] {
        response.set("Cache-Control", "no-cache, no-store, must-revalidate");
        response.set("Pragma", "no-cache");
        response.set("Expires", "0");
        handleSystemRequest(request, response);
    });
}

void HTTPSystemHandler::handleSystemRequest(Poco::Net::HTTPServerRequest& http, Poco::Net::HTTPServerResponse& response)
{
    // Before the login: a page elsewhere must not even spend the login's failure budget.
    const std::string refusal = RequestOrigin::refusal(http, configuration().text(Setting::HttpAddress));
    if (!refusal.empty())
    {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "refused system request: " + refusal);
        answer(response, failure("", HTTPResponse::HTTP_FORBIDDEN, refusal));
        return;
    }
    if (!_iface.login().check(http, response))
        return;

    const Poco::URI uri(http.getURI());
    Request request{http, {}, {}};
    uri.getPathSegments(request.segments);
    for (const auto& parameter : uri.getQueryParameters())
        request.query.push_back(parameter);

    Reply reply;
    const CommandEntry* command = request.has(1) ? findCommand(request.segments[1]) : nullptr;
    if (!command)
    {
        reply.status = HTTPResponse::HTTP_NOT_FOUND;
        answer(response, reply);
        return;
    }
    const std::string& method = http.getMethod();
    const bool allowed = method == HTTPRequest::HTTP_POST ||
                         (!command->changesState && (method == HTTPRequest::HTTP_GET || method == HTTPRequest::HTTP_HEAD));
    if (!allowed)
    {
        response.set("Allow", command->changesState ? "POST" : "GET, HEAD, POST");
        answer(response, failure(command->name, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed"));
        return;
    }

    try
    {
        // A page elsewhere can post a form or plain text without asking first, with or
        // without an Origin; it cannot send application/json so. The package upload's
        // body is the archive.
        const bool upload =
            command->run == &HTTPSystemHandler::remote && Poco::icompare(request.segment(2), "add") == 0;
        if (command->changesState && !upload)
            requireJsonType(http);
        (this->*command->run)(request, reply);
    }
    catch (const SystemRequestError& e)
    {
        reply = failure(command->name, e.code(), e.message());
    }
    catch (const http_replies::BodyTooLargeException& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, e.displayText());
    }
    catch (const ConfigConflictException& e)  // a save that would write over a file that does not load
    {
        reply = failure(command->name, HTTPResponse::HTTP_CONFLICT, e.displayText());
    }
    catch (const Poco::SyntaxException& e)  // a count or level that is no number
    {
        reply = failure(command->name, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
    }
    catch (const BodyTooSlowException& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_REQUEST_TIMEOUT, e.displayText());
    }
    catch (const BodyGaveWayException& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, e.displayText());
    }
    catch (const Poco::Net::MessageException& e)  // a body that ended early
    {
        reply = failure(command->name, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
    }
    catch (const Poco::Exception& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.displayText());
    }
    catch (const std::exception& e)
    {
        reply = failure(command->name, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.what());
    }
    answer(response, reply);
}

HTTPSystemHandler::Reply HTTPSystemHandler::failure(const std::string& command, int status, const std::string& text)
{
    if (status >= 500)
        _logger.error("system command " + command + " failed: " + text);
    Reply reply;
    reply.status = status;
    reply.body = text;
    return reply;
}

void HTTPSystemHandler::answer(Poco::Net::HTTPServerResponse& response, const Reply& reply)
{
    response.setKeepAlive(false);
    if (!reply.location.empty())
    {
        response.redirect(reply.location, HTTPResponse::HTTP_FOUND);
        return;
    }
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(reply.status));
    response.setContentType(reply.contentType);
    response.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    response.send() << reply.body;
}

// Web-service accounts: the account comes as the JSON body of a POST and is kept in
// the configuration under connect.<service>, whose secrets the configuration encrypts
// in its file and masks in every dump.
void HTTPSystemHandler::connect(Request& request, Reply& reply)
{
    const std::string service = serviceName(request);
    Json::Value account;
    if (!parseJson(readJsonBody(request.http), account) || !account.isObject())
        throw SystemRequestError("the account must be a JSON object", HTTPResponse::HTTP_BAD_REQUEST);
    Json::Value posted(Json::objectValue);
    posted["connect"][service] = account;
    // What the file cannot hold (a name with a zero byte, cut there when written) is
    // refused as a posted configuration is.
    const std::string wrongType = configuration().wrongType(posted);
    if (!wrongType.empty())
    {
        _logger.warning("account not stored: " + wrongType);
        throw SystemRequestError(wrongType, HTTPResponse::HTTP_BAD_REQUEST);
    }
    // A secret sent back as the dump showed it (the placeholder) keeps the stored one.
    Config2::dropMaskedPasswords(posted);
    configuration().update([&](Json::Value& values) {
        if (!values["connect"].isObject())
            values["connect"] = Json::Value(Json::objectValue);
        const Json::Value stored = values["connect"].get(service, Json::Value());
        Json::Value kept = posted["connect"][service];
        for (const std::string& name : account.getMemberNames())
            if (!kept.isMember(name) && stored.isObject() && stored.isMember(name))
                kept[name] = stored[name];
        values["connect"][service] = kept;
        configuration().save();
    });
    reply.location = kAccountsPage;
}

void HTTPSystemHandler::disconnect(Request& request, Reply& reply)
{
    const std::string service = serviceName(request);
    configuration().update([&](Json::Value& values) {
        if (values["connect"].isObject())
            values["connect"].removeMember(service);
        configuration().save();
    });
    reply.location = kAccountsPage;
}

void HTTPSystemHandler::status(Request&, Reply& reply)
{
    Json::Value document;
    _iface.server().status(document);
    reply.body = styledJson(document);
}

void HTTPSystemHandler::config(Request& request, Reply& reply)
{
    if (request.http.getMethod() != HTTPRequest::HTTP_POST)
    {
        reply.body = configuration().dump();
        return;
    }
    const std::string body = readJsonBody(request.http);
    Json::Value document;
    const std::string notJson = parseConfiguration(body, document, false);
    if (!notJson.empty())
        refuseConfiguration(notJson);
    // Only what the server will act on is applied, checked under the store's lock against
    // what the values would become: a value the start would refuse, a password the
    // document would lose, a login that would refuse every request (this one's undoing
    // included) or an interface opened without it, a name nothing reads.
    std::vector<std::string> standing;
    configuration().update([&](Json::Value& values) {
        const std::string refusal = configuration().refusal(document, &standing);
        if (!refusal.empty())
            refuseConfiguration(refusal);
        const Json::Value before = values;
        configuration().setJson(body);
        configuration().save();
        // The interfaces are not moved under their clients: a new port waits for a start.
        for (const std::string& pending : EngineConfig2::portsAwaitingStart(before, values))
            standing.push_back(pending);
    });
    // Taken: what still keeps an interface or every phone out is said in the answer.
    try
    {
        const std::string phones = configuration().phonesRefused();
        if (!phones.empty())
            standing.push_back(phones);
    }
    catch (const std::exception&)
    {
        // A value no reader takes was refused above; a warning must not fail the answer.
    }
    for (const std::string& text : standing)
        reply.body += text + "\n";
}

void HTTPSystemHandler::refuseConfiguration(const std::string& reason)
{
    _logger.warning("configuration not applied: " + reason);
    throw SystemRequestError(reason, HTTPResponse::HTTP_BAD_REQUEST);
}

void HTTPSystemHandler::nothing(Request&, Reply&)
{
}

void HTTPSystemHandler::stop(Request&, Reply&)
{
    _iface.server().stopAsync();
}

void HTTPSystemHandler::toggle(Request&, Reply&)
{
    Server& server = _iface.server();
    if (server.isRunning())
        server.stopAsync();
    else
        server.start(0);
}

void HTTPSystemHandler::restart(Request&, Reply&)
{
    _iface.server().restartAsync();
}

void HTTPSystemHandler::reload(Request& request, Reply&)
{
    HttpLoaderOutput output;
    if (request.has(2))
        _iface.server().loader().reloadRemote(request.segments[2], output);
    else
        _iface.server().loader().loadAll(output);
}

void HTTPSystemHandler::detect(Request&, Reply&)
{
    _iface.server().manager().refreshNetwork();
}

void HTTPSystemHandler::load(Request&, Reply&)
{
    HttpLoaderOutput output;
    _iface.server().loader().loadAll(output);
}

void HTTPSystemHandler::log(Request& request, Reply& reply)
{
    const auto count = static_cast<std::uint64_t>(numberArgument(request, 2, 200));
    const Poco::Int64 level = numberArgument(request, 3, 0);
    const std::string filter = toLower(request.segment(4));
    const std::vector<Poco::Message> messages = Engine::instance->getBufferChannel().getMessages();
    Json::Value data(Json::arrayValue);
    std::uint64_t taken = 0;
    for (auto it = messages.rbegin(); it != messages.rend() && taken < count; ++it)
    {
        if (static_cast<Poco::Int64>(it->getPriority()) > level)
            continue;
        if (toLower(it->getText()).find(filter) == std::string::npos)
            continue;
        data.append(it->getText());
        ++taken;
    }
    Json::Value document(Json::objectValue);
    document["data"] = data;
    document["total"] = static_cast<Json::UInt64>(taken);
    reply.body = styledJson(document);
}

void HTTPSystemHandler::update(Request&, Reply& reply)
{
    UpdateChecker& checker = Engine::instance->updateChecker();
    checker.check(false);
    reply.body = streamForm(checker.getResponse());
}

void HTTPSystemHandler::updateForce(Request&, Reply& reply)
{
    UpdateChecker& checker = Engine::instance->updateChecker();
    checker.check(true);
    reply.body = streamForm(checker.getResponse());
}

void HTTPSystemHandler::updateClear(Request&, Reply&)
{
    Engine::instance->updateChecker().acknowledge();
}
