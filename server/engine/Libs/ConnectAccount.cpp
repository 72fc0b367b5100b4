#include "Libs/ConnectAccount.h"

#include <ctime>
#include <memory>

#include <json/reader.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/OAuth10Credentials.h>
#include <Poco/Net/OAuth20Credentials.h>

#include "App/Engine.h"
#include "Libs/HttpSession.h"
#include "Libs/LibHttp.h"
#include "Util/StringUtils.h"

namespace {

EngineConfig2& config()
{
    if (Engine::instance == nullptr) throw Poco::NullPointerException("no configuration");
    return Engine::instance->config();
}

// A copy of connect.<service>, null when missing. Member names may hold dots, so the
// node is found by walking the tree rather than by a dotted key.
Json::Value accountNode(const std::string& service)
{
    return config().update([&](Json::Value& values) {
        const Json::Value& root = values;
        if (!root.isObject()) return Json::Value();
        const Json::Value& connect = root["connect"];
        if (!connect.isObject()) return Json::Value();
        return connect[service];
    });
}

bool isLoopbackHost(const std::string& host)
{
    if (iequals(host, "localhost")) return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

std::string encodeComponent(const std::string& text)
{
    std::string encoded;
    Poco::URI::encode(text, "?#/=&:+;@", encoded);
    return encoded;
}

} // namespace

ConnectAccount::ConnectAccount(const std::string& service, const Json::Value& value) : _service(service), _value(value)
{
}

ConnectAccount ConnectAccount::fromJson(const std::string& service, const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) value = Json::Value(Json::objectValue);
    return ConnectAccount(service, value);
}

int ConnectAccount::kind() const
{
    const std::string type = text("type");
    if (iequals(type, "basic")) return Basic;
    if (iequals(type, "oauth1")) return OAuth1;
    if (iequals(type, "oauth2")) return OAuth2;
    return None;
}

std::string ConnectAccount::text(const char* member) const
{
    const Json::Value& node = _value[member];
    if (node.isNull()) return std::string();
    if (node.isArray() || node.isObject()) throw Json::LogicError(std::string("not a text: ") + member);
    return node.asString();
}

std::int64_t ConnectAccount::number(const char* member) const
{
    const Json::Value& node = _value[member];
    if (node.isNull()) return 0;
    if (node.isBool()) return node.asBool() ? 1 : 0;
    if (!node.isNumeric()) throw Json::LogicError(std::string("not a number: ") + member);
    return node.asInt64();
}

std::int64_t ConnectAccount::refreshDue() const
{
    return number("created") + number("expires_in") - 60;
}

std::string accountServiceAddress()
{
    std::string address = kDefaultAccountService;
    if (Engine::instance != nullptr && Engine::instance->config().has(Setting::AccountService))
        address = Engine::instance->config().text(Setting::AccountService);
    const Poco::URI uri(address);
    if (uri.getScheme() != "https" && !(uri.getScheme() == "http" && isLoopbackHost(uri.getHost())))
        throw Poco::Exception("The account service must be reached over https: " + address);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

void applyCredentials(const Poco::URI& uri, LibHttpRequest& request)
{
    if (request.account.empty()) return;
    ConnectAccount account(request.account, accountNode(request.account));
    if (account.value().isNull()) throw Poco::Exception("Missing credentials for " + request.account);

    switch (account.kind()) {
    case ConnectAccount::Basic:
        Poco::Net::HTTPBasicCredentials(account.text("username"), account.text("password")).authenticate(request.request);
        break;
    case ConnectAccount::OAuth1: {
        Poco::Net::HTMLForm parameters;
        parameters.read(uri.getRawQuery());
        Poco::Net::OAuth10Credentials credentials(account.text("consumer_key"), account.text("consumer_secret"),
                                                  account.text("token"), account.text("token_secret"));
        credentials.authenticate(request.request, uri, parameters);
        break;
    }
    case ConnectAccount::OAuth2: {
        if (account.refreshDue() < static_cast<std::int64_t>(std::time(nullptr))) account = refreshOAuth2Token(account);
        Poco::Net::OAuth20Credentials(account.text("access_token"), account.text("token_type")).authenticate(request.request);
        break;
    }
    default:
        break;
    }
}

ConnectAccount refreshOAuth2Token(const ConnectAccount& account)
{
    Poco::Logger& logger = Poco::Logger::get("Lib");
    LibHttpRequest request;
    request.url = accountServiceAddress() + "/connect/" + encodeComponent(account.service()) + "/refresh?code=" +
                  encodeComponent(account.text("refresh_token"));
    request.request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    request.request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    LibHttpResponse response;
    openHttpSession(request, response);

    if (response.response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        logger.warning("Could not refresh oauth2 token: %s", response.content);
        return account;
    }
    ConnectAccount refreshed = ConnectAccount::fromJson(account.service(), response.content);
    // A reply without a token would wipe the stored refresh token for good: keep the old account.
    if (!refreshed.value().isObject() || !refreshed.value()["access_token"].isString() ||
        refreshed.value()["access_token"].asString().empty()) {
        logger.warning("Could not refresh oauth2 token: the reply for %s holds no access token", account.service());
        return account;
    }
    try {
        config().update([&](Json::Value& values) {
            values["connect"][account.service()] = refreshed.value();
            config().save();
        });
    } catch (const Poco::DataFormatException& e) {
        // A member name the file cannot hold: stored, it would come back as another name.
        logger.warning("Could not refresh oauth2 token: the reply for %s cannot be stored: %s", account.service(),
                       e.message());
        return account;
    }
    return refreshed;
}
