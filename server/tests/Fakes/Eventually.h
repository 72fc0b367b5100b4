#pragma once

#include <chrono>
#include <thread>

// Polls `condition` every `interval` until it holds (true) or `timeout` passes (false):
// tests wait for other threads this way, never by fixed sleeps.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}
