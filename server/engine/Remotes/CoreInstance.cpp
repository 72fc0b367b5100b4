#include "Remotes/CoreInstance.h"

void CoreInstance::create(const AgentRequest&) {}
void CoreInstance::focus(const AgentRequest&) {}
void CoreInstance::blur(const AgentRequest&) {}
void CoreInstance::destroy(const AgentRequest&) {}
void CoreInstance::action(const AgentRequest&, const Action&) {}
void CoreInstance::callback(const AgentRequest&, Poco::SharedPtr<Callback>, Poco::SharedPtr<CallbackArgs>) {}
void CoreInstance::cancel(const AgentRequest&, Poco::SharedPtr<Callback>) {}
