#include "Remotes/Remotes.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <unordered_map>

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <json/json.h>

namespace {

int foldedByte(char c)
{
    const signed char s = static_cast<signed char>(c);
    if (s >= 'A' && s <= 'Z')
        return s - 'A' + 'a';
    return s;
}

// The catalogue's hashes are 32-bit and wrap; the int32 Hash fields keep the same bits.
std::uint32_t fold(std::uint32_t h, std::uint32_t value)
{
    return h * 23u + value;
}

std::string base64(const ByteVector& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return out.str();
}

} // namespace

bool RemoteIdLess::operator()(const std::string& a, const std::string& b) const
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
    {
        const int x = foldedByte(a[i]);
        const int y = foldedByte(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

Remotes::Remotes() : _logger(Poco::Logger::get("Remotes")), _server(nullptr) {}

Remotes::Remotes(Server& server) : _logger(Poco::Logger::get("Remotes")), _server(&server) {}

Remotes::~Remotes() = default;

void Remotes::add(const Poco::SharedPtr<Remote>& remote)
{
    if (remote.isNull())
        throw Poco::NullPointerException("remote");
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _remotes.find(remote->id);
    if (it == _remotes.end())
        _remotes.emplace(remote->id, remote);
    else
        it->second = remote;
}

bool Remotes::contains(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _remotes.count(id) != 0;
}

Poco::SharedPtr<Remote> Remotes::find(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _remotes.find(id);
    if (it == _remotes.end())
        return Poco::SharedPtr<Remote>();
    return it->second;
}

void Remotes::clear()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _remotes.clear();
}

std::vector<std::string> Remotes::getIds() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<std::string> ids;
    ids.reserve(_remotes.size());
    for (const auto& entry : _remotes)
        ids.push_back(entry.first);
    return ids;
}

std::size_t Remotes::count() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _remotes.size();
}

const Remote& Remotes::enabledRemote(const std::string& id) const
{
    auto it = _remotes.find(id);
    if (it == _remotes.end())
        throw Poco::Exception("unknown or missing remote: " + id);
    if (!it->second->meta.enabled)
        throw Poco::Exception("remote is disabled");
    return *it->second;
}

std::int32_t Remotes::getLayoutHash(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<std::int32_t>(enabledRemote(id).layout.hash());
}

Layout Remotes::getLayout(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Layout layout = enabledRemote(id).layout;
    // The hash is taken before Hash is set, so it equals getLayoutHash.
    layout.setHash(static_cast<std::int32_t>(layout.hash()));
    return layout;
}

RemoteInfo Remotes::getRemoteInfo(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return enabledRemote(id).info;
}

RemoteList Remotes::buildRemoteList() const
{
    std::vector<RemoteInfo> infos;
    for (const auto& entry : _remotes)
    {
        if (entry.second->meta.enabled)
            infos.push_back(entry.second->info);
    }
    // Stable, so equal names keep registry order and the list hash stays the same
    // for the same registry content.
    RemoteIdLess less;
    std::stable_sort(infos.begin(), infos.end(), [&less](const RemoteInfo& a, const RemoteInfo& b) {
        return less(a.getName(), b.getName());
    });
    std::uint32_t h = 17;
    for (const RemoteInfo& info : infos)
        h = fold(h, info.hash());
    RemoteList list;
    list.setRemotes(infos);
    list.setHash(static_cast<std::int32_t>(h));
    return list;
}

RemoteList Remotes::getRemoteList() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return buildRemoteList();
}

std::int32_t Remotes::getRemoteListHash() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return buildRemoteList().getHash();
}

std::vector<Layout> Remotes::getChangedLayouts(const std::vector<Layout>& cached) const
{
    std::unordered_map<std::string, std::int32_t> known;
    for (const Layout& layout : cached)
    {
        if (layout.hasID() && layout.hasHash())
            known.emplace(layout.getID(), layout.getHash());  // the first occurrence wins
    }

    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<Layout> changed;
    for (const auto& entry : _remotes)
    {
        const Remote& remote = *entry.second;
        if (!remote.meta.enabled)
            continue;
        const auto hash = static_cast<std::int32_t>(remote.layout.hash());
        auto it = known.find(remote.id);
        if (it != known.end() && it->second == hash)
            continue;
        // Names the changed remote only; the hash is that of this entry itself.
        Layout entryLayout;
        entryLayout.setID(remote.id);
        entryLayout.setHash(static_cast<std::int32_t>(entryLayout.hash()));
        changed.push_back(entryLayout);
    }
    return changed;
}

std::vector<Layout> Remotes::getLayouts() const
{
    return getChangedLayouts(std::vector<Layout>());
}

std::int32_t Remotes::getStateHash() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::uint32_t h = fold(17, static_cast<std::uint32_t>(buildRemoteList().getHash()));
    for (const auto& entry : _remotes)
    {
        if (entry.second->meta.enabled)
            h = fold(h, entry.second->layout.hash());
    }
    return static_cast<std::int32_t>(h);
}

Json::Value Remotes::toJson() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Json::Value result(Json::arrayValue);
    for (const auto& entry : _remotes)
    {
        const Remote& remote = *entry.second;
        Json::Value item(Json::objectValue);
        item["id"] = remote.id;
        item["name"] = remote.info.getName();
        item["author"] = remote.info.getAuthor();
        item["description"] = remote.info.getDescription();
        item["hidden"] = remote.info.getHidden();
        if (remote.info.hasIcon())
            item["icon"] = base64(remote.info.getIcon());
        item["settings"] = Json::Value(Json::arrayValue);
        result.append(item);
    }
    return result;
}
