#pragma once

#include <string>

#include <Poco/Mutex.h>
#include <Poco/UUID.h>

#include "App/EngineConfig2.h"
#include "Model/PacketHolder.h"
#include "Util/ByteVector.h"

class InterfaceHost;
namespace Poco {
class Exception;
class Logger;
namespace Net { class IPAddress; }
}

// State of a network interface; the names are the texts of the status document.
enum class InterfaceState
{
    Disabled = 0,
    NotSupported = 1,
    NotAvailable = 2,
    UnableToStart = 3,
    Started = 4,
    Stopped = 5,
    StoppedWorking = 6,
};

// "Disabled" ... "StoppedWorking"; the empty text for any other value.
std::string interfaceStateName(InterfaceState state);

// Why an interface could not open its socket on `port`, as the user reads it on the
// terminal beside the interface's name: "port 9512 is in use" for a port another
// program holds, and so on; the exception's display text for any other failure.
std::string startFailureText(const Poco::Exception& e, int port);

// Base of the network front ends. The Manager owns every interface and calls
// start/stop from the thread that starts the server, close/send from any
// thread with its own lock held; the interface's threads call back into the
// Manager through its InterfaceHost. The state lock guards state and error
// text only and is never held while calling out.
class Interface
{
public:
    explicit Interface(InterfaceHost& host);
    virtual ~Interface();

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Opens the interface when the configuration enables it and records the
    // outcome as its state; catches its own failures.
    virtual bool start() = 0;

    // Ends a running interface; does nothing when not started.
    virtual void stop() = 0;

    // Ends the link of one client of this interface.
    virtual void close(const Poco::UUID& id) = 0;

    // Ends the link of one client once what was sent to it has left, within a short
    // bound; a carrier whose sends leave at once (or are lost anyway) just closes.
    virtual void closeAfterSending(const Poco::UUID& id) { close(id); }

    // Delivers one packet to one client; the holder is lent for the call only.
    virtual void send(const Poco::UUID& id, PacketHolder& holder) = 0;

    // Reads the client `id` again after the host found it backlogged (see
    // InterfaceHost::isBacklogged); unknown ids and clients read on do nothing. Any
    // thread, with no lock of this interface held.
    virtual void resumeReading(const Poco::UUID&) {}

    // Whether the client `id` of this interface is connected from `address`;
    // a datagram speaks for a connection only from its peer. Any thread.
    virtual bool isPeerOf(const Poco::UUID&, const Poco::Net::IPAddress&) const { return false; }

    // The port this interface listens on now, 0 while it does not. Any thread.
    virtual int listeningPort() const { return 0; }

    InterfaceState getState() const;
    bool isStarted() const;
    std::string getError() const;

    // Sets state and error text in one step; non-failures pass the empty text.
    void setState(InterfaceState state, const std::string& error);

protected:
    InterfaceHost& host() const { return _host; }

    // Reads the interface's settings (its "enable" and "port") anew. Switched off:
    // state Disabled, false. A setting of the wrong type or a port outside 0-65535:
    // "<kind> exception: ..." logged, state UnableToStart, false. Otherwise true with the port.
    bool readPortSettings(Setting enable, Setting portSetting, const std::string& kind, Poco::Logger& logger,
                          int& port);

    // Encodes and frames one packet for the client `id`. The key lookup takes
    // the Manager's lock, so call this BEFORE taking the interface's own
    // mutex: the lock order is Manager, Connection, Interface.
    ByteVector encodeFrame(const Poco::UUID& id, const PacketHolder& holder) const;

private:
    InterfaceHost& _host;

    mutable Poco::Mutex _stateMutex;
    InterfaceState _state;  // guarded by _stateMutex
    std::string _error;     // guarded by _stateMutex
};
