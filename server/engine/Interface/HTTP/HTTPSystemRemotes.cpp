// The system API's commands about remotes: the list, package upload, settings, the
// remotes' files and agent requests. The frame is in HTTPSystemHandler.cpp.
#include "Interface/HTTP/HTTPSystemHandler.h"

#include <mutex>
#include <vector>

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Interface/HTTP/BodyPace.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Model/Records.h"
#include "Packaging/PackageInstaller.h"
#include "Packaging/SpoolFile.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"
#include "Server/AgentNotifications.h"
#include "Server/Router.h"
#include "Server/Server.h"
#include "Util/AtomicFile.h"

using Poco::Net::HTTPResponse;

namespace {

// Files "edit" answers are read whole; larger ones are refused.
constexpr std::size_t kMaxEditBytes = 16 * 1024 * 1024;

// One package is unpacked and loaded at a time: two uploads of one name must not
// interleave their files.
std::mutex installMutex;

// The path that the fourth segment of "edit" and "save" names, or the empty text.
std::string remoteFile(const Remote& remote, const std::string& word)
{
    if (Poco::icompare(word, "meta") == 0)
        return remote.metaPath;
    if (Poco::icompare(word, "remote") == 0)
        return remote.meta.remote;
    if (Poco::icompare(word, "layout") == 0)
        return remote.meta.layout;
    if (Poco::icompare(word, "properties") == 0)
        return remote.meta.settings;
    return std::string();
}

bool isClientFault(const Poco::Exception& e)
{
    // A body the peer cut off (its socket's error) is its upload left incomplete.
    return dynamic_cast<const PackageRefusedException*>(&e) || dynamic_cast<const Poco::Zip::ZipException*>(&e) ||
           dynamic_cast<const Poco::DataException*>(&e) || dynamic_cast<const Poco::Net::NetException*>(&e);
}

} // namespace

void HTTPSystemHandler::remotes(Request&, Reply& reply)
{
    reply.body = styledJson(_iface.server().remotes().toJson());
}

void HTTPSystemHandler::remote(Request& request, Reply& reply)
{
    if (Poco::icompare(request.segment(2), "add") == 0)
        installPackage(request, reply);
}

void HTTPSystemHandler::installPackage(Request& request, Reply& reply)
{
    Json::Value result(Json::objectValue);
    std::string message;
    int status = HTTPResponse::HTTP_OK;
    const auto refuse = [&](int code, const std::string& text) {
        status = code;
        message = text;
        _logger.error(message);
    };
    const std::string given = request.query.empty() ? std::string() : request.query.front().second;
    const std::string folder = Engine::instance->config().customFolder();
    const PackageInstaller installer;
    std::string name;
    try
    {
        name = PackageInstaller::packageName(given);
    }
    catch (const PackageRefusedException&)
    {
        refuse(HTTPResponse::HTTP_BAD_REQUEST, "Invalid package name: " + given);
        result["status"] = "error";
    }
    if (!name.empty() && folder.empty())
    {
        refuse(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "No installation folder (loader.custom)");
        result["status"] = "error";
    }
    else if (!name.empty())
    {
        try
        {
            if (request.http.hasContentLength() &&
                request.http.getContentLength64() > static_cast<Poco::Int64>(installer.limits().maxArchiveBytes))
                throw PackageTooLargeException(
                    Poco::format("archive over %Lu bytes", installer.limits().maxArchiveBytes));
            SpoolFile spooled;  // nameless: gone with the request, however it ends
            const std::uint64_t size = installer.spool(request.http.stream(), spooled.stream());
            http_replies::rethrowBodyFault(request.http);
            if (request.http.hasContentLength() &&
                static_cast<Poco::Int64>(size) != request.http.getContentLength64())
                throw PackageRefusedException("incomplete upload");
            // An empty body is an archive without remotes, not a damaged one.
            const ZipDirectory directory =
                size == 0 ? ZipDirectory() : installer.readDirectory(spooled.rewound(), size);
            if (PackageInstaller::countMetaFiles(directory) == 0)
            {
                refuse(HTTPResponse::HTTP_BAD_REQUEST, "Failed, no remotes loaded");
                result["status"] = "error";
            }
            else
            {
                const Poco::Zip::ZipArchive archive(spooled.rewound());
                PackageInstaller::check(archive, directory);
                std::lock_guard<std::mutex> lock(installMutex);
                Poco::File(folder).createDirectories();
                const Poco::Path target(Poco::Path(folder).makeDirectory().makeAbsolute(), name);
                installer.install(archive, spooled.stream(), target);
                HttpLoaderOutput output;
                _iface.server().loader().loadFolder(target, output);
                result["status"] = "success";
                result["loaded"] = output.numNew;
                result["path"] = target.toString();
                message = Poco::format("Successfully loaded %d remotes", output.numNew);
                _logger.information(message);
            }
        }
        catch (const Poco::Exception& e)
        {
            const int code = dynamic_cast<const PackageTooLargeException*>(&e)
                                 ? HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE
                             : dynamic_cast<const BodyTooSlowException*>(&e) ? HTTPResponse::HTTP_REQUEST_TIMEOUT
                             : dynamic_cast<const BodyGaveWayException*>(&e) ? HTTPResponse::HTTP_SERVICE_UNAVAILABLE
                             : isClientFault(e)                               ? HTTPResponse::HTTP_BAD_REQUEST
                                                                              : HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
            // The members set so far stay (normally none): no "status" here.
            refuse(code, "Failed to process zip file: " + e.displayText());
            _logger.error(e.displayText());
        }
    }
    result["msg"] = message;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = styledJson(result);
}

void HTTPSystemHandler::remoteSettings(Request& request, Reply&)
{
    if (!request.has(2))
        return;
    const std::string& id = request.segments[2];
    Json::Value document;
    if (!parseJson(readJsonBody(request.http), document) || !(document.isArray() || document.isObject()))
        throw SystemRequestError("the settings must be a JSON list of key and value pairs",
                                 HTTPResponse::HTTP_BAD_REQUEST);
    // Every pair is checked before any is set: a bad element changes nothing.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json::Value& element : document)
    {
        if (!element.isObject() || element["key"].isArray() || element["key"].isObject() ||
            element["value"].isArray() || element["value"].isObject())
            throw SystemRequestError("each setting must be an object with a key and a value",
                                     HTTPResponse::HTTP_BAD_REQUEST);
        pairs.emplace_back(element["key"].asString(), element["value"].asString());
    }
    const bool found = _iface.server().remotes().update(id, [&pairs](Remote& remote) {
        // One step of the store: a script's reload cannot come between the sets and the save.
        remote.settings.setAndSave(pairs, settingsFilePath(remote));
    });
    if (!found)
        throw SystemRequestError("unknown remote: " + id, HTTPResponse::HTTP_NOT_FOUND);
}

void HTTPSystemHandler::edit(Request& request, Reply& reply)
{
    if (!request.has(3))
        return;
    const ConstRemotePtr remote = _iface.server().remotes().find(request.segments[2]);
    if (!remote)
        return;
    const std::string path = remoteFile(*remote, request.segments[3]);
    if (path.empty())
        return;
    Poco::File file(path);
    if (file.exists() && file.isFile() && file.getSize() > kMaxEditBytes)
        throw SystemRequestError("file too large: " + path, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    std::string content;
    if (readWholeFile(path, content, kMaxEditBytes))
        reply.body = content;
}

void HTTPSystemHandler::save(Request& request, Reply&)
{
    if (!request.has(3))
        throw SystemRequestError("usage: save/<remote id>/<meta|remote|layout|properties>",
                                 HTTPResponse::HTTP_BAD_REQUEST);
    // The body first: a file is written only from a body that was really read.
    const std::string body = readJsonBody(request.http);
    const ConstRemotePtr remote = _iface.server().remotes().find(request.segments[2]);
    if (!remote)
        throw SystemRequestError("unknown remote: " + request.segments[2], HTTPResponse::HTTP_NOT_FOUND);
    const std::string path = remoteFile(*remote, request.segments[3]);
    if (path.empty())
        throw SystemRequestError("unknown file: " + request.segments[3], HTTPResponse::HTTP_NOT_FOUND);
    // Written whole or not at all: a crash during the save leaves the old file.
    writeFileAtomically(path, body, kKeepFileMode);
}

void HTTPSystemHandler::agent(Request& request, Reply&)
{
    const std::string& what = request.segment(2);
    Router& router = _iface.server().router();
    if (Poco::icompare(what, "load") == 0 && request.has(3))
    {
        router.post(new AgentLoadNotification(AgentRequest(agentConnectionId(), request.segments[3], std::string())));
    }
    else if (Poco::icompare(what, "run") == 0 && request.has(4))
    {
        Action action;
        action.setTarget(request.segments[3]);
        action.setName(request.segments[4]);
        if (request.has(5))
        {
            std::vector<Extra> values;
            for (std::size_t i = 5; i < request.segments.size(); ++i)
            {
                Extra extra;
                extra.setValue(request.segments[i]);
                values.push_back(extra);
            }
            Extras extras;
            extras.setValues(values);
            action.setExtras(extras);
        }
        router.post(new AgentActionNotification(AgentRequest(agentConnectionId(), request.segments[3], std::string()),
                                                action));
    }
}
