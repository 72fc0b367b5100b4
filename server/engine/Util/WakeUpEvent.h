#pragma once

// One wake-up for a thread that sleeps in poll: an eventfd, non-blocking and closed
// on exec. wake makes the descriptor readable until drain; wakes that come before a
// drain count as one. Any thread may wake (it is also safe in a signal handler); the
// sleeping thread polls descriptor() and drains.
//
// When the event cannot be made (no descriptor left), isOpen() is false, error()
// keeps the system error number, descriptor() is -1 and wake and drain do nothing:
// the owner decides whether it can do without.
class WakeUpEvent
{
public:
    WakeUpEvent() noexcept;
    ~WakeUpEvent();
    WakeUpEvent(const WakeUpEvent&) = delete;
    WakeUpEvent& operator=(const WakeUpEvent&) = delete;

    bool isOpen() const { return _fd >= 0; }
    // The error number of the failed eventfd, or 0.
    int error() const { return _error; }
    // The descriptor to poll for POLLIN; -1 when not open.
    int descriptor() const { return _fd; }

    // Makes the descriptor readable. Never blocks and never throws.
    void wake() noexcept;
    // Makes the descriptor unreadable again; true when a wake had come since the last
    // drain. Never blocks.
    bool drain() noexcept;

private:
    int _fd = -1;
    int _error = 0;
};
