#include "Libs/HostDiscovery.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include "Libs/LuaValues.h"
#include "Util/StringUtils.h"

namespace {

std::mutex seamMutex;
AddressChooser chooserOverride;  // guarded by seamMutex
InterfaceSource sourceOverride;  // guarded by seamMutex

bool isPrivate(const Poco::Net::IPAddress& address)
{
    if (address.family() != Poco::Net::IPAddress::IPv4) return false;
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
}

// One probe: answers with anything but 404 put the host on the shared list.
class DiscoverRunnable : public Poco::Runnable
{
public:
    DiscoverRunnable(Poco::Mutex& mutex, std::vector<std::string>& results, int timeout,
                     const Poco::Net::SocketAddress& address)
        : _mutex(mutex), _results(results), _timeout(timeout), _address(address)
    {
    }

    void run() override
    {
        try {
            Poco::Net::HTTPClientSession session(_address);
            const Poco::Timespan timeout(_timeout, 0);
            session.setTimeout(timeout, timeout, timeout);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
            if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_NOT_FOUND) return;
            Poco::Mutex::ScopedLock lock(_mutex);
            _results.push_back(_address.host().toString());
        } catch (const Poco::Exception&) {
            // No server, a refusal, a time-out or a malformed answer: not listed.
        }
    }

private:
    Poco::Mutex& _mutex;
    std::vector<std::string>& _results;
    int _timeout;
    Poco::Net::SocketAddress _address;
};

} // namespace

std::vector<InterfaceAddress> interfaceAddresses(const Poco::Net::NetworkInterface::List& interfaces)
{
    // Stable: the addresses of one interface keep the order in which they are listed.
    std::vector<const Poco::Net::NetworkInterface*> ordered;
    for (const Poco::Net::NetworkInterface& item : interfaces) ordered.push_back(&item);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Poco::Net::NetworkInterface* a, const Poco::Net::NetworkInterface* b) {
                         return a->index() < b->index();
                     });
    std::vector<InterfaceAddress> addresses;
    for (const Poco::Net::NetworkInterface* item : ordered) {
        for (const Poco::Net::NetworkInterface::AddressTuple& tuple : item->addressList())
            addresses.push_back({item->displayName(), tuple.get<Poco::Net::NetworkInterface::IP_ADDRESS>()});
    }
    return addresses;
}

void setDiscoveryInterfaceSource(InterfaceSource source)
{
    std::lock_guard<std::mutex> lock(seamMutex);
    sourceOverride = std::move(source);
}

bool chooseDiscoveryAddress(const std::vector<InterfaceAddress>& addresses, Poco::Net::IPAddress& chosen)
{
    for (const InterfaceAddress& entry : addresses) {
        if (!isPrivate(entry.address)) continue;
        const std::string& name = entry.displayName;
        if (name.find("VMWare") != std::string::npos || name.find("Hyper-V") != std::string::npos ||
            name.find("Virtual") != std::string::npos)
            continue;
        chosen = entry.address;
        return true;
    }
    return false;
}

void setDiscoveryAddressChooser(AddressChooser chooser)
{
    std::lock_guard<std::mutex> lock(seamMutex);
    chooserOverride = std::move(chooser);
}

Poco::Net::IPAddress subnetHost(const Poco::Net::IPAddress& address, const Poco::Net::IPAddress& mask, int host)
{
    const Poco::Net::IPAddress number(Poco::Net::IPAddress::parse("0.0.0." + std::to_string(host)));
    return (address & mask) | (number & ~mask);
}

int discoverHosts(lua_State* state)
{
    if (!lua_istable(state, 1)) throw Poco::InvalidArgumentException("http.discover needs a table of options");
    Poco::Net::IPAddress mask = Poco::Net::IPAddress::parse("255.255.255.0");
    lua_Integer first = 0;
    lua_Integer last = 254;
    Poco::UInt16 port = 80;
    int timeout = 1;
    lua_pushnil(state);
    while (lua_next(state, 1) != 0) {
        const std::string key = luaToString(state, -2);
        if (iequals(key, "mask")) mask = Poco::Net::IPAddress::parse(luaToString(state, -1));
        else if (iequals(key, "min")) first = lua_tointeger(state, -1);
        else if (iequals(key, "max")) last = lua_tointeger(state, -1);
        else if (iequals(key, "port")) port = static_cast<Poco::UInt16>(lua_tointeger(state, -1));
        else if (iequals(key, "timeout")) timeout = static_cast<int>(lua_tointeger(state, -1));
        lua_pop(state, 1);
    }

    AddressChooser chooser;
    InterfaceSource source;
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        chooser = chooserOverride;
        source = sourceOverride;
    }
    Poco::Net::IPAddress chosen;
    bool found = false;
    if (chooser)
        found = chooser(chosen);
    else
        found = chooseDiscoveryAddress(
            interfaceAddresses(source ? source() : Poco::Net::NetworkInterface::list(true, true)), chosen);
    std::vector<std::string> results;
    if (found) {
        if (first < 0 || last > 255 || last < first)
            throw Poco::InvalidArgumentException("http.discover: host numbers must lie within 0 to 255, min not above max");
        const int hosts = static_cast<int>(last - first + 1);
        Poco::Mutex mutex;
        std::vector<std::unique_ptr<DiscoverRunnable>> probes;
        Poco::ThreadPool pool(hosts, hosts, 60);
        for (int host = static_cast<int>(first); host <= last; ++host) {
            probes.emplace_back(new DiscoverRunnable(mutex, results, timeout,
                                                     Poco::Net::SocketAddress(subnetHost(chosen, mask, host), port)));
            pool.start(*probes.back(), "discover");
        }
        pool.joinAll();
    }
    lua_createtable(state, static_cast<int>(results.size()), 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        lua_pushlstring(state, results[i].data(), results[i].size());
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}
