#include "Remotes/Remotes.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <unordered_map>

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <json/json.h>

#include "Util/PeerText.h"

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
    Entry entry;
    entry.remote = remote;
    auto it = _remotes.find(remote->id);
    if (it == _remotes.end())
        _remotes.emplace(remote->id, std::move(entry));
    else
        it->second = std::move(entry);
    changed();
}

bool Remotes::contains(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _remotes.count(id) != 0;
}

ConstRemotePtr Remotes::find(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _remotes.find(id);
    if (it == _remotes.end())
        return ConstRemotePtr();
    return ConstRemotePtr(it->second.remote);
}

bool Remotes::update(const std::string& id, const std::function<void(Remote&)>& change)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _remotes.find(id);
    if (it == _remotes.end())
        return false;
    // Forgotten when the change ends, however it ends: half done, it may also
    // have read the registry (the lock is recursive) and so made hashes again.
    struct Forget
    {
        Remotes& registry;
        const Entry& entry;
        ~Forget()
        {
            entry.hashed = false;
            registry.changed();
        }
    } forget{*this, it->second};
    change(*it->second.remote);
    return true;
}

void Remotes::clear()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _remotes.clear();
    changed();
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

void Remotes::changed()
{
    _listHash.reset();
    _stateHash = kNoStateHash;
}

const Remotes::Entry& Remotes::hashed(const Entry& entry) const
{
    if (!entry.hashed)
    {
        entry.layoutHash = entry.remote->layout.hash();
        entry.infoHash = entry.remote->info.hash();
        entry.hashed = true;
    }
    return entry;
}

const Remotes::Entry& Remotes::enabledEntry(const std::string& id) const
{
    auto it = _remotes.find(id);
    if (it == _remotes.end())
        throw Poco::Exception("unknown or missing remote: " + shownText(id));
    if (!it->second.remote->meta.enabled)
        throw Poco::Exception("remote is disabled");
    return it->second;
}

std::int32_t Remotes::getLayoutHash(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return static_cast<std::int32_t>(hashed(enabledEntry(id)).layoutHash);
}

Layout Remotes::getLayout(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Entry& entry = hashed(enabledEntry(id));
    Layout layout = entry.remote->layout;
    // The copy's hash before Hash is set is the registered layout's, so it equals getLayoutHash.
    layout.setHash(static_cast<std::int32_t>(entry.layoutHash));
    return layout;
}

RemoteInfo Remotes::getRemoteInfo(const std::string& id) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return enabledEntry(id).remote->info;
}

std::vector<const Remotes::Entry*> Remotes::listOrder() const
{
    std::vector<const Entry*> order;
    for (const auto& entry : _remotes)
    {
        if (entry.second.remote->meta.enabled)
            order.push_back(&entry.second);
    }
    // Stable, so equal names keep registry order and the list hash stays the same
    // for the same registry content.
    RemoteIdLess less;
    std::stable_sort(order.begin(), order.end(), [&less](const Entry* a, const Entry* b) {
        return less(a->remote->info.getName(), b->remote->info.getName());
    });
    return order;
}

std::int32_t Remotes::listHash() const
{
    if (!_listHash)
    {
        std::uint32_t h = 17;
        for (const Entry* entry : listOrder())
            h = fold(h, hashed(*entry).infoHash);
        _listHash = static_cast<std::int32_t>(h);
    }
    return *_listHash;
}

RemoteList Remotes::getRemoteList() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<RemoteInfo> infos;
    for (const Entry* entry : listOrder())
        infos.push_back(entry->remote->info);
    RemoteList list;
    list.setRemotes(std::move(infos));
    list.setHash(listHash());
    return list;
}

std::int32_t Remotes::getRemoteListHash() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return listHash();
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
    for (const auto& item : _remotes)
    {
        const Entry& entry = item.second;
        if (!entry.remote->meta.enabled)
            continue;
        const Remote& remote = *entry.remote;
        const auto hash = static_cast<std::int32_t>(hashed(entry).layoutHash);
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
    const std::int64_t known = _stateHash.load();
    if (known != kNoStateHash)
        return static_cast<std::int32_t>(known);
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_stateHash.load() == kNoStateHash)
    {
        std::uint32_t h = fold(17, static_cast<std::uint32_t>(listHash()));
        for (const auto& item : _remotes)
        {
            if (item.second.remote->meta.enabled)
                h = fold(h, hashed(item.second).layoutHash);
        }
        _stateHash = static_cast<std::int32_t>(h);
    }
    return static_cast<std::int32_t>(_stateHash.load());
}

Json::Value Remotes::toJson() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Json::Value result(Json::arrayValue);
    for (const auto& entry : _remotes)
    {
        const Remote& remote = *entry.second.remote;
        Json::Value item(Json::objectValue);
        item["id"] = remote.id;
        item["name"] = remote.info.getName();
        item["author"] = remote.info.getAuthor();
        item["description"] = remote.info.getDescription();
        item["hidden"] = remote.info.getHidden();
        if (remote.info.hasIcon())
            item["icon"] = base64(remote.info.getIcon());
        Json::Value settings(Json::arrayValue);
        for (const auto& pair : remote.settings.getAll())
        {
            Json::Value setting(Json::objectValue);
            setting["key"] = pair.first;
            setting["value"] = pair.second;
            settings.append(setting);
        }
        item["settings"] = settings;
        result.append(item);
    }
    return result;
}

std::string settingsFilePath(const Remote& remote)
{
    const Poco::Path given(remote.meta.settings.empty() ? std::string("settings.prop") : remote.meta.settings);
    if (given.isAbsolute() || remote.metaPath.empty())
        return given.toString();
    Poco::Path folder(remote.metaPath);
    folder.makeParent();
    return folder.resolve(given).toString();
}
