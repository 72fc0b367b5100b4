#include "Interface/HTTP/ManagerLogin.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "App/Engine.h"
#include "Interface/PeerLog.h"

namespace {

// A short plain text that says why, for the browser to show.
void sendReason(Poco::Net::HTTPServerResponse& response, const std::string& reason)
{
    response.setKeepAlive(false);
    response.setContentType("text/plain; charset=utf-8");
    response.setContentLength(static_cast<std::streamsize>(reason.size()));
    response.send() << reason;
}

} // namespace

void ManagerLogin::challenge(Poco::Net::HTTPServerResponse& response, const std::string& reason)
{
    response.requireAuthentication("manage");
    sendReason(response, reason);
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    // Comparing digests makes the time independent of where and whether the lengths differ.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

namespace
{

std::mutex faultsMutex;
std::set<std::string> reportedFaults;  // guarded by faultsMutex: keys of a wrong type logged

// A setting of the login that its reader can take (`right`), else one of another type (a
// value set in memory past the configuration's check): logged once while it stays so,
// and the caller reads it as `readAs`.
bool readable(const std::string& key, const Json::Value& value, bool right, const std::string& expected,
              const char* readAs)
{
    std::lock_guard<std::mutex> lock(faultsMutex);
    if (right)
        reportedFaults.erase(key);
    else if (reportedFaults.insert(key).second)
        Poco::Logger::get("HTTPInterface")
            .error("setting \"" + key + "\" is " + jsonTypeName(value) + ", not " + expected + ": read as " +
                   readAs);
    return right;
}

// Read as every boolean setting is (0, 1 and null included); what is no boolean fails
// closed: a value that meant to turn the login on is never taken as off.
bool loginOn()
{
    const Json::Value value = Engine::instance->config().value(Setting::ManagerLogin);
    const bool right = value.isBool() || value.isNumeric() || value.isNull();
    return readable(EngineConfig2::entry(Setting::ManagerLogin).key, value, right, "a boolean", "on") ? value.asBool()
                                                                                                      : true;
}

// A user name or password of another type matches nothing: read as empty.
std::string textSetting(Setting setting)
{
    const std::string key = EngineConfig2::entry(setting).key;
    const Json::Value value = Engine::instance->config().value(setting);
    return readable(key, value, value.isString(), "a string", "empty") ? value.asString() : std::string();
}

} // namespace

ManagerLogin::ManagerLogin() : _logger(Poco::Logger::get("HTTPInterface")) {}

bool ManagerLogin::isProtected()
{
    return loginOn() && !textSetting(Setting::ManagerPassword).empty();
}

ManagerLogin::Verdict ManagerLogin::verify(Poco::Net::HTTPServerRequest& request, LoginLockout::Time& wait)
{
    const std::string address = request.clientAddress().host().toString();
    wait = _lockout.wait(address, now());
    if (wait > LoginLockout::Time(0))
        return Verdict::Locked;
    if (!request.hasCredentials())
        return Verdict::Missing;
    const Poco::Net::HTTPBasicCredentials credentials(request);
    const std::string password = textSetting(Setting::ManagerPassword);
    // Both compared every time, so the time tells nothing about which one failed.
    const bool userOk = constantTimeEquals(credentials.getUsername(), textSetting(Setting::ManagerUsername));
    const bool passwordOk = constantTimeEquals(credentials.getPassword(), password);
    if (userOk && passwordOk && !password.empty())
    {
        // Never refused for want of room from here on.
        _lockout.succeed(address, now());
        return Verdict::Allowed;
    }
    // The lock-out is written once, as it starts; the tries it refuses write nothing.
    if (_lockout.fail(address, now()) > LoginLockout::Time(0))
        PeerLog::shared().writeAction(_logger, Poco::Message::PRIO_WARNING, "invalid credentials: too many failures from " + address);
    return Verdict::Refused;
}

bool ManagerLogin::check(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!loginOn())
        return true;
    LoginLockout::Time wait(0);
    switch (verify(request, wait))
    {
    case Verdict::Allowed:
        return true;
    case Verdict::Missing:
        _logger.trace("authentication required");
        challenge(response);
        return false;
    case Verdict::Refused:
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING, "invalid credentials");
        std::this_thread::sleep_for(_failureDelay);
        challenge(response, "Wrong user name or password.\n");
        return false;
    case Verdict::Locked:
        break;
    }
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS);
    const std::string seconds = std::to_string(std::max<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1));
    response.set("Retry-After", seconds);
    sendReason(response, "Too many wrong logins from this address: try again in " + seconds + " s.\n");
    return false;
}

bool ManagerLogin::hasValidCredentials(Poco::Net::HTTPServerRequest& request)
{
    if (!isProtected() || !request.hasCredentials())
        return false;
    LoginLockout::Time wait(0);
    return verify(request, wait) == Verdict::Allowed;
}

LoginLockout::Time ManagerLogin::now()
{
    return std::chrono::duration_cast<LoginLockout::Time>(std::chrono::steady_clock::now().time_since_epoch());
}
