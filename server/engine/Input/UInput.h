#pragma once

#include <string>

#include <linux/input.h>

namespace Poco { class Logger; }
class UInputCalls;

// The virtual USB keyboard and mouse made through uinput, and beside it a second
// virtual device, an absolute pointer, so that the relative mouse stays a mouse while
// pointer moves to a position still work. Owned by the input factory, which opens it
// on the uinput path and closes it after releasing the builder. One thread at a time.
class UInput
{
public:
    // Size of the screen that the absolute pointer's axes span, in pixels.
    static constexpr int kDefaultWidth = 1920;
    static constexpr int kDefaultHeight = 1080;

    // Goes through `calls` for every system call; they must outlive the device.
    explicit UInput(UInputCalls& calls);
    // Closes the device if it is open.
    ~UInput();
    UInput(const UInput&) = delete;
    UInput& operator=(const UInput&) = delete;

    // The screen size that the absolute pointer spans; set before `open`.
    void setScreenSize(int width, int height);

    // Creates the keyboard-and-mouse device ("/dev/uinput", else "/dev/input/uinput"),
    // then the absolute pointer (its failure only logs a warning). True when the
    // keyboard-and-mouse device exists.
    bool open();
    bool isOpen() const { return _open; }
    // Why the last `open` failed, for the user ("/dev/uinput cannot be opened: ...");
    // empty after a success.
    const std::string& failure() const { return _failure; }
    // True when the absolute pointer device exists.
    bool hasPointer() const { return _pointerFd >= 0; }

    // Writes one event to the keyboard-and-mouse device; nothing when closed. A failed
    // write logs a warning and the event is lost.
    void write(const input_event& event);
    // Writes one event to the absolute pointer; nothing when it does not exist.
    void writePointer(const input_event& event);

    // Destroys both devices and closes their descriptors, once; later calls do nothing.
    void close();

private:
    int openNode(const char* path, bool logFailure);
    bool createKeyboard(int fd);
    bool createPointer(int fd);
    void writeTo(int fd, const input_event& event);
    void destroy(int fd);

    Poco::Logger& _logger;
    UInputCalls& _calls;
    bool _open = false;
    int _fd = 0;
    int _pointerFd = -1;
    const char* _node = nullptr;  // the device node that opened
    std::string _failure;
    int _width = kDefaultWidth;
    int _height = kDefaultHeight;
};
