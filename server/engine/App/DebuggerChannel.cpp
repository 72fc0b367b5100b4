#include "App/DebuggerChannel.h"

DebuggerChannel::DebuggerChannel() = default;

DebuggerChannel::~DebuggerChannel() = default;

void DebuggerChannel::log(const Poco::Message&)
{
}
