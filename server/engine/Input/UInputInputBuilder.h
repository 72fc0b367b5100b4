#pragma once

#include <vector>

#include <linux/input.h>

#include "Input/InputBuilder.h"

namespace Poco { class Logger; }
class UInput;

// The uinput back end: queues Linux input events and writes them to the factory's
// `UInput` at `flush`. Text is typed by the key positions of a US keyboard (Shift
// for capitals and shifted symbols); characters without such a key are skipped.
// Used by one thread at a time (the agent's event-loop thread).
class UInputInputBuilder : public InputBuilder
{
public:
    // `device` is not owned and must outlive the builder.
    explicit UInputInputBuilder(UInput& device);

    int keyCode(const std::string& name) override;
    int buttonCode(const std::string& name) override;
    bool isModifier(const std::string& name) override;
    InputBuilder& keyDown(const std::string& name) override;
    InputBuilder& keyUp(const std::string& name) override;
    InputBuilder& character(int codePoint) override;
    InputBuilder& moveBy(int dx, int dy) override;
    InputBuilder& moveTo(int x, int y, int monitor) override;
    InputBuilder& buttonDown(const std::string& name) override;
    InputBuilder& buttonUp(const std::string& name) override;
    InputBuilder& verticalScroll(int amount) override;
    InputBuilder& horizontalScroll(int amount) override;
    InputBuilder& dragBegin() override;
    InputBuilder& dragEnd() override;
    std::int64_t position(int monitor) override;
    // Writes the queued events in order and a closing SYN_REPORT on each device that
    // got events (always on the keyboard-and-mouse device); empties the queue.
    void flush() override;

    // The events queued since the last flush.
    const std::vector<input_event>& queued() const { return _queue; }

private:
    void queue(int type, int code, int value);

    Poco::Logger& _logger;
    UInput& _device;
    std::vector<input_event> _queue;
    bool _warnedAbsolute = false;
};
