#include "Interface/Interface.h"

#include <cerrno>
#include <exception>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"
#include "Util/ExceptionText.h"

std::string interfaceStateName(InterfaceState state)
{
    switch (state)
    {
    case InterfaceState::Disabled: return "Disabled";
    case InterfaceState::NotSupported: return "NotSupported";
    case InterfaceState::NotAvailable: return "NotAvailable";
    case InterfaceState::UnableToStart: return "UnableToStart";
    case InterfaceState::Started: return "Started";
    case InterfaceState::Stopped: return "Stopped";
    case InterfaceState::StoppedWorking: return "StoppedWorking";
    }
    return std::string();
}

std::string startFailureText(const Poco::Exception& e, int port)
{
    // The socket layer's exceptions carry the system's error number as their code.
    switch (e.code())
    {
    case EADDRINUSE:
        return Poco::format("port %d is in use", port);
    case EACCES:
        return port > 0 && port < 1024
                   ? Poco::format("port %d is below 1024, which only root may open", port)
                   : Poco::format("no permission to open port %d", port);
    case EADDRNOTAVAIL:
        return "the address it listens on is not one of this computer (" + e.message() + ")";
    default:
        return e.displayText();
    }
}

Interface::Interface(InterfaceHost& host) : _host(host), _state(InterfaceState::NotSupported) {}

Interface::~Interface() = default;

InterfaceState Interface::getState() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    return _state;
}

bool Interface::isStarted() const
{
    return getState() == InterfaceState::Started;
}

std::string Interface::getError() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    return _error;
}

void Interface::setState(InterfaceState state, const std::string& error)
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    _state = state;
    _error = error;
}

bool Interface::readPortSettings(Setting enable, Setting portSetting, const std::string& kind, Poco::Logger& logger,
                                 int& port)
{
    try {
        const EngineConfig2& config = Engine::instance->config();
        if (!config.flag(enable)) {
            setState(InterfaceState::Disabled, "");
            return false;
        }
        port = config.port(portSetting);
        return true;
    } catch (const std::exception&) {
        const std::string text = currentExceptionText();
        logger.error(kind + " exception: " + text);
        setState(InterfaceState::UnableToStart, text);
        return false;
    }
}

ByteVector Interface::encodeFrame(const Poco::UUID& id, const PacketHolder& holder) const
{
    ByteVector frame;
    encodePacket(_host, id, holder, frame);
    framePacket(frame);
    return frame;
}
