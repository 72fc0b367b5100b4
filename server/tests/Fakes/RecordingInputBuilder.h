#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Input/InputBuilder.h"

// An InputBuilder that records every primitive as a line of text ("keyDown ctrl",
// "moveTo 10 20 -1", "flush") with the time it was made. The composites (click,
// keyPress, text...) are the interface's own, so they show as their primitives.
// `isModifier` knows ctrl, shift, alt, lwin; `keyCode` knows letters, digits and
// those names (any case), reads other decimal numbers, and gives -1 for the rest.
// One thread at a time, as for a real builder.
class RecordingInputBuilder : public InputBuilder
{
public:
    struct Entry
    {
        std::string line;
        std::chrono::steady_clock::time_point time;
    };

    std::vector<Entry> entries;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        for (const Entry& entry : entries) result.push_back(entry.line);
        return result;
    }

    int keyCode(const std::string& name) override
    {
        const std::string lower = lowered(name);
        if (lower.size() == 1 && std::isalnum(static_cast<unsigned char>(lower[0]))) return lower[0];
        for (const char* known : {"ctrl", "shift", "alt", "lwin", "tab", "enter"})
            if (lower == known) return 1000;
        if (!lower.empty() && lower.find_first_not_of("0123456789") == std::string::npos && lower.size() < 9)
            return std::stoi(lower);
        return -1;
    }
    int buttonCode(const std::string& name) override { return lowered(name) == "left" ? 1 : -1; }
    bool isModifier(const std::string& name) override
    {
        const std::string lower = lowered(name);
        return lower == "ctrl" || lower == "shift" || lower == "alt" || lower == "lwin";
    }

    InputBuilder& keyDown(const std::string& name) override { return add("keyDown " + name); }
    InputBuilder& keyUp(const std::string& name) override { return add("keyUp " + name); }
    InputBuilder& character(int codePoint) override { return add("character " + std::to_string(codePoint)); }
    InputBuilder& moveBy(int dx, int dy) override
    {
        return add("moveBy " + std::to_string(dx) + " " + std::to_string(dy));
    }
    InputBuilder& moveTo(int x, int y, int monitor) override
    {
        return add("moveTo " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(monitor));
    }
    InputBuilder& buttonDown(const std::string& name) override { return add("buttonDown " + name); }
    InputBuilder& buttonUp(const std::string& name) override { return add("buttonUp " + name); }
    InputBuilder& verticalScroll(int amount) override { return add("vscroll " + std::to_string(amount)); }
    InputBuilder& horizontalScroll(int amount) override { return add("hscroll " + std::to_string(amount)); }
    InputBuilder& dragBegin() override { return add("dragBegin"); }
    InputBuilder& dragEnd() override { return add("dragEnd"); }
    InputBuilder& joystickLook(int x, int y) override
    {
        return add("look " + std::to_string(x) + " " + std::to_string(y));
    }
    InputBuilder& joystickRotate(int x, int y) override
    {
        return add("rotate " + std::to_string(x) + " " + std::to_string(y));
    }
    InputBuilder& joystickThrottle(int value) override { return add("throttle " + std::to_string(value)); }
    InputBuilder& digitizerStatus(const std::string& status) override { return add("status " + status); }
    InputBuilder& digitizerMoveTo(int x, int y) override
    {
        return add("penTo " + std::to_string(x) + " " + std::to_string(y));
    }
    InputBuilder& digitizerMoveBy(int dx, int dy) override
    {
        return add("penBy " + std::to_string(dx) + " " + std::to_string(dy));
    }
    std::int64_t position(int monitor) override
    {
        add("position " + std::to_string(monitor));
        return 0;
    }
    void flush() override { add("flush"); }

private:
    static std::string lowered(std::string text)
    {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    InputBuilder& add(std::string line)
    {
        entries.push_back({std::move(line), std::chrono::steady_clock::now()});
        return *this;
    }
};
