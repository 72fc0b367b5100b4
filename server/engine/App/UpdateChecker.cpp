#include "App/UpdateChecker.h"

#include <cstdint>
#include <istream>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include "App/Engine.h"
#include "App/EngineConfig2.h"

namespace {

const std::int64_t kMicrosPerHour = 3600000000LL;

// Short limits: the check runs on the main thread during start-up, and an unreachable
// service must not hold the server back.
const Poco::Timespan kConnectTimeout(3, 0);
const Poco::Timespan kTransferTimeout(5, 0);

std::int64_t now()
{
    return Poco::Timestamp().epochMicroseconds();
}

}  // namespace

UpdateChecker::UpdateChecker(EngineConfig2* config) : _config(config)
{
}

EngineConfig2& UpdateChecker::config() const
{
    if (_config)
        return *_config;
    if (!Engine::instance)
        throw Poco::NullPointerException("no engine");
    return Engine::instance->config();
}

std::string UpdateChecker::checkAddress() const
{
    std::string host = kDefaultHost;
    const std::string configured = config().text(Setting::UpdatesHost);
    if (!configured.empty())
        host = configured;
    return Poco::format("http://%s/updates/check?product=%s&code=%d", host, platformName(), versionCode());
}

bool UpdateChecker::isDue() const
{
    const std::int64_t elapsed = now() - config().value(Setting::UpdatesLastCheck).asInt64();
    return elapsed / kMicrosPerHour > 23;
}

std::string UpdateChecker::fetch() const
{
    try {
        Poco::URI uri(checkAddress());
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        session.setTimeout(kConnectTimeout, kTransferTimeout, kTransferTimeout);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentLength(0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return std::string();
        // The service is outside the system: its body is bounded like any outside input.
        std::string body;
        char buffer[8192];
        while (in) {
            in.read(buffer, sizeof(buffer));
            body.append(buffer, static_cast<std::size_t>(in.gcount()));
            if (body.size() > kMaxBodySize)
                return std::string();
        }
        return body;
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

bool UpdateChecker::check(bool force)
{
    EngineConfig2& cfg = config();
    Json::Value answer;
    bool ask = force;
    if (!force) {
        if (!cfg.flag(Setting::UpdatesAutoCheck))
            return false;
        ask = isDue();
        if (!ask)
            answer = cfg.value(Setting::UpdatesResponse);
    }
    if (ask) {
        const std::string body = fetch();
        if (!body.empty()) {
            // Kept only as the next start reads it (a member name holding a zero byte
            // would not survive the save): anything else is no answer, and the one kept
            // stays.
            Json::Value parsed;
            Json::Value stored;
            if (parseJson(body, parsed))
                stored["updates"]["response"] = parsed;
            const std::string unread = stored.isNull() ? std::string() : cfg.unreadAtStart(stored);
            if (!stored.isNull() && unread.empty()) {
                answer = parsed;
                cfg.set("updates.response", answer);
            } else if (!unread.empty()) {
                Poco::Logger::get("UpdateChecker").warning("update answer not kept: " + unread);
            }
        }
        cfg.set("updates.last-check", Json::Value(static_cast<Json::Int64>(now())));
    }
    bool result = false;
    if (answer.isObject()) {
        // The answer comes from outside (or from a hand edit of the file): members of
        // another type mean no update rather than an exception out of the start.
        const Json::Value& available = answer["Available"];
        const Json::Value& code = answer["VersionCode"];
        result = (available.isBool() || available.isNumeric()) && available.asBool() && code.isNumeric()
            && code.asDouble() > versionCode();
    }
    // Nothing asked and the same answer: nothing new to keep, and the file is left alone.
    const Json::Value pending = cfg.value(Setting::UpdatesPending);
    if (!ask && (pending.isBool() || pending.isNull()) && pending.asBool() == result)
        return result;
    cfg.set("updates.pending", result);
    try {
        cfg.save();
    } catch (const Poco::Exception& e) {
        // An automatic check has no caller to tell: the log says it, and the check's
        // answer stands. A forced one is a user's request, which gets the failure.
        if (force)
            throw;
        Poco::Logger::get("UpdateChecker").warning("update check not saved: " + e.displayText());
    }
    return result;
}

Json::Value UpdateChecker::getResponse() const
{
    return config().value(Setting::UpdatesResponse);
}

void UpdateChecker::acknowledge()
{
    EngineConfig2& cfg = config();
    cfg.set("updates.pending", false);
    cfg.set("updates.response", Json::Value());
    cfg.set("updates.last-check", Json::Value(static_cast<Json::Int64>(now())));
    cfg.save();
}
