#pragma once

#include <string>

#include <json/value.h>

class EngineConfig2;

// Asks the maker's update service whether a newer version exists, at most once a day
// unless forced, and keeps the answer in the configuration ("updates.response",
// "updates.last-check", "updates.pending"), saving it when a check asked the service or
// its outcome changed (nothing else in the file is touched). Holds no
// state of its own; any thread may call it (the configuration has its own lock).
class UpdateChecker
{
public:
    // The service's host (and optional ":port") when "updates.host" is empty or not
    // set: a name under the reserved .example domain, which nobody can register.
    static constexpr const char* kDefaultHost = "updates.zelvo.example";
    // The reply body is read up to this size; a longer one counts as no answer.
    static const std::size_t kMaxBodySize = 64 * 1024;

    // Works on `config`, or on the configuration of Engine::instance when null.
    explicit UpdateChecker(EngineConfig2* config = nullptr);

    // Asks the service when forced or due (automatic checks on), else evaluates the
    // stored answer. True when the answer offers a version code above this server's
    // (members of another type offer none). Saves the configuration when it asked the
    // service or the outcome differs from "updates.pending": a forced check
    // throws what Config2::save throws, an automatic one logs it and goes on.
    bool check(bool force);
    // True when at least 24 whole hours passed since "updates.last-check".
    bool isDue() const;
    // The body of a 200 answer to the check request, or the empty text on any failure.
    std::string fetch() const;
    // A copy of "updates.response".
    Json::Value getResponse() const;
    // Forgets the reported update and saves.
    void acknowledge();

    // "http://<host>/updates/check?product=<platform>&code=<version code>".
    std::string checkAddress() const;

private:
    EngineConfig2& config() const;

    EngineConfig2* _config;
};
