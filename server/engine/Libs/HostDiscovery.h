#pragma once

#include <functional>
#include <string>
#include <vector>

#include <lua.hpp>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

// http.discover: the hosts of the computer's first private subnet that answer an HTTP
// GET "/" with anything but 404. One probe thread per host, all at once; the call
// blocks (on the event loop) until every probe has ended.

// One address of an interface that is up, as the network library lists it.
struct InterfaceAddress
{
    std::string displayName;
    Poco::Net::IPAddress address;
};

// One entry per interface and address of `interfaces` (the network library's list,
// which holds one item per address), ordered by interface index and, within one
// interface, as listed.
std::vector<InterfaceAddress> interfaceAddresses(const Poco::Net::NetworkInterface::List& interfaces);

// Replaces the network library's list of the interfaces that are up (tests list
// interfaces of their own this way); an empty function restores it. Call while no
// discovery runs.
using InterfaceSource = std::function<Poco::Net::NetworkInterface::List()>;
void setDiscoveryInterfaceSource(InterfaceSource source);

// The first entry whose address is private (10/8, 172.16/12, 192.168/16) and whose
// interface name holds none of "VMWare", "Hyper-V" and "Virtual"; false when none does.
bool chooseDiscoveryAddress(const std::vector<InterfaceAddress>& addresses, Poco::Net::IPAddress& chosen);

// Replaces the interface list and the rule that picks the probed address (tests probe
// loopback subnets this way); an empty function restores the network library's list
// and chooseDiscoveryAddress. Call while no discovery runs.
using AddressChooser = std::function<bool(Poco::Net::IPAddress&)>;
void setDiscoveryAddressChooser(AddressChooser chooser);

// The address of host number `host` in the subnet of `address` under `mask`.
Poco::Net::IPAddress subnetHost(const Poco::Net::IPAddress& address, const Poco::Net::IPAddress& mask, int host);

// The Lua body of http.discover(options): keys "mask", "min", "max", "port", "timeout"
// (without case). Pushes the array of answering addresses in answer order; returns 1.
// Throws Poco::InvalidArgumentException for options that are not a table or a host
// range outside 0..255 (or max below min), and the parser's error for a bad mask.
int discoverHosts(lua_State* state);
