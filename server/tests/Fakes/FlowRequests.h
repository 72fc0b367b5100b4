#pragma once

#include <cstddef>
#include <vector>

#include "Server/ConnectionFlow.h"
#include "Server/FlowRule.h"

// Requests of `bytes` in all charged to the device of a connection, as a phone's stream
// of small actions charges them (each within FlowRule::kSmallFrameBytes: a larger one is
// a large frame's action, its device's lane). release() gives them back, the last first.
class FlowRequests
{
public:
    FlowRequests() = default;
    FlowRequests(ConnectionFlow& flow, const Poco::UUID& id, std::size_t bytes)
    {
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t one = left < kEach ? left : kEach;
            _tickets.push_back(flow.ticket(id, RequestCost{one, false}));
            left -= one;
        }
    }
    void release()
    {
        while (!_tickets.empty())
            _tickets.pop_back();
    }
    const std::shared_ptr<FlowDevice>& device() const { return _tickets.front().device(); }

private:
    static constexpr std::size_t kEach = 64 * 1024;
    std::vector<FlowTicket> _tickets;
};
