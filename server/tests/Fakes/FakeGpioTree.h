#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/File.h>

#include "App/TempFolder.h"

// A GPIO sysfs tree of plain files in a temporary folder, with a cpuinfo file
// beside it: "export" and "unexport" exist, each pin's folder once addPin made it.
// recordUnexports() turns "unexport" into a pipe whose every write is kept in
// order, since a plain file would show the last write only.
class FakeGpioTree
{
public:
    // A revision-2 board unless the cpuinfo text is changed.
    FakeGpioTree()
    {
        Poco::File(root()).createDirectories();
        TempFolder::write(root() + "/export", "");
        TempFolder::write(root() + "/unexport", "");
        setCpuInfo("processor\t: 0\nHardware\t: BCM2708\nRevision\t: 000e\n");
    }
    ~FakeGpioTree() { stopRecording(); }

    FakeGpioTree(const FakeGpioTree&) = delete;
    FakeGpioTree& operator=(const FakeGpioTree&) = delete;

    std::string root() const { return _folder.path() + "/gpio"; }
    std::string cpuInfo() const { return _folder.path() + "/cpuinfo"; }
    std::string pinFile(int pin, const std::string& name) const
    {
        return root() + "/gpio" + std::to_string(pin) + "/" + name;
    }

    void setCpuInfo(const std::string& text) const { TempFolder::write(cpuInfo(), text); }

    void addPin(int pin, const std::string& value = "0\n") const
    {
        Poco::File(root() + "/gpio" + std::to_string(pin)).createDirectories();
        TempFolder::write(pinFile(pin, "direction"), "in\n");
        TempFolder::write(pinFile(pin, "value"), value);
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void recordUnexports()
    {
        const std::string path = root() + "/unexport";
        ::unlink(path.c_str());
        ::mkfifo(path.c_str(), 0600);
        // Held open for reading and writing, so the pipe never loses its last reader
        // between two writers (which would discard what the second one wrote).
        _fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        _recorder = std::thread([this] {
            while (!_stopping) {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    // Everything written to the unexport pipe so far, one number after the other.
    std::string unexports()
    {
        stopRecording();
        std::lock_guard<std::mutex> lock(_mutex);
        return _unexports;
    }

private:
    void stopRecording()
    {
        if (!_recorder.joinable())
            return;
        _stopping = true;
        _recorder.join();
        drain();
        ::close(_fifo);
        _fifo = -1;
    }

    void drain()
    {
        char data[256];
        ssize_t n;
        while ((n = ::read(_fifo, data, sizeof(data))) > 0) {
            std::lock_guard<std::mutex> lock(_mutex);
            _unexports.append(data, static_cast<std::size_t>(n));
        }
    }

    TempFolder _folder;
    std::thread _recorder;
    std::atomic<bool> _stopping{false};
    int _fifo = -1;
    std::mutex _mutex;
    std::string _unexports;
};
