#pragma once

#include <Poco/Channel.h>

// A channel that drops every message; the root splitter carries one where a debugger
// would listen.
class DebuggerChannel : public Poco::Channel
{
public:
    DebuggerChannel();

    void log(const Poco::Message& message) override;

protected:
    ~DebuggerChannel() override;
};
