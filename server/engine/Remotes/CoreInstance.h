#pragma once

#include "Libs/Instance.h"

// The instance of a remote without a script: every operation accepts its arguments
// and does nothing, so such a remote loads, focuses, takes actions and unloads like
// any other. Called on the agent's event-loop thread.
class CoreInstance : public Instance
{
public:
    CoreInstance() = default;
    ~CoreInstance() override = default;

    void create(const AgentRequest& request) override;
    void focus(const AgentRequest& request) override;
    void blur(const AgentRequest& request) override;
    void destroy(const AgentRequest& request) override;
    void action(const AgentRequest& request, const Action& action) override;
    void callback(const AgentRequest& request, Poco::SharedPtr<Callback> callback,
                  Poco::SharedPtr<CallbackArgs> args) override;
    void cancel(const AgentRequest& request, Poco::SharedPtr<Callback> callback) override;
};
