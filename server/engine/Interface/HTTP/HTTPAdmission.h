#pragma once

#include <map>
#include <set>

#include "Util/FairShare.h"
#include "Interface/HTTP/GateConnection.h"

// Which of the HTTP gate's connections gives way when a share is taken (the counting is
// ConnectionQuota's, the rule of whose addresses give way FairShare's): what each share
// offers to FairShare::giver and how it ranks it. The gate's epoll reader only acts on
// the choice (answers, closes, tells a worker). Keeps nothing: called by the gate, on
// its thread for the connections it reads, under its mutex for those at the workers.
class HTTPAdmission
{
public:
    using Reading = std::map<int, GateConnectionPtr>;  // by socket
    using Serving = std::set<GateConnectionPtr>;

    // At the connection cap: of the connections reading a head or waiting for their next
    // request (a body under way never gives way), the one whose last byte came longest
    // ago; one with bytes waiting unread on its socket only when no quiet one may.
    static GateConnectionPtr connectionGivingWay(const FairShare::Yield& yield, const Reading& reading);
    // With the body room taken: of the bodies the gate reads, the one furthest behind its
    // pace. Only From::Address counts: a body gives way only to an address holding less.
    static GateConnectionPtr bodyGivingWay(const FairShare::Yield& yield, const Reading& reading);
    // With every large place taken: of the large requests at the workers, the one
    // furthest behind its pace (a trickle that only holds its place goes before a real
    // upload that merely paused). Only From::Address counts, as for bodies.
    static GateConnectionPtr largeGivingWay(const FairShare::Yield& yield, const Serving& serving);

    // Whether the peer sent bytes that the gate has not read yet: a request may have
    // begun that the gate knows nothing of.
    static bool bytesWaiting(int fd);
};
