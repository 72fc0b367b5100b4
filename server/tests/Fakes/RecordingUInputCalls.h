#pragma once

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Input/UInputCalls.h"

// uinput system calls that succeed (or fail where told) and record every call, with
// the bytes of each write. Descriptors are handed out from 3 upwards.
class RecordingUInputCalls : public UInputCalls
{
public:
    struct Call
    {
        std::string what;  // "open", "ioctl", "write" or "close"
        std::string path;  // open
        int fd = -1;
        int flags = 0;     // open
        unsigned long request = 0;
        unsigned long argument = 0;
        std::vector<unsigned char> bytes;  // write
    };

    std::set<std::string> failOpen;        // paths whose open fails with ENOENT
    unsigned long failRequest = 0;         // an ioctl request that fails (0: none)
    unsigned long failArgument = ~0ul;     // ... only with this argument (~0: any)
    int failWritesOfSize = 0;              // writes of this size fail (0: none)
    int failOpensAfter = -1;               // opens after this many succeed fail (-1: none)

    int open(const char* path, int flags) override
    {
        Call call;
        call.what = "open";
        call.path = path;
        call.flags = flags;
        _calls.push_back(call);
        const bool tooMany = failOpensAfter >= 0 && _opened >= failOpensAfter;
        if (failOpen.count(path) || tooMany) {
            errno = failOpen.count(path) ? ENOENT : EACCES;
            return -1;
        }
        ++_opened;
        return _nextFd++;
    }
    int ioctl(int fd, unsigned long request, unsigned long argument) override
    {
        Call call;
        call.what = "ioctl";
        call.fd = fd;
        call.request = request;
        call.argument = argument;
        _calls.push_back(call);
        if (request == failRequest && (failArgument == ~0ul || failArgument == argument)) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    long write(int fd, const void* data, std::size_t size) override
    {
        Call call;
        call.what = "write";
        call.fd = fd;
        const auto* bytes = static_cast<const unsigned char*>(data);
        call.bytes.assign(bytes, bytes + size);
        _calls.push_back(call);
        if (failWritesOfSize != 0 && static_cast<int>(size) == failWritesOfSize) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<long>(size);
    }
    int close(int fd) override
    {
        Call call;
        call.what = "close";
        call.fd = fd;
        _calls.push_back(call);
        return 0;
    }

    const std::vector<Call>& calls() const { return _calls; }
    void clear() { _calls.clear(); }

    // The calls of one kind, optionally on one descriptor.
    std::vector<Call> only(const std::string& what, int fd = -1) const
    {
        std::vector<Call> result;
        for (const Call& call : _calls)
            if (call.what == what && (fd < 0 || call.fd == fd))
                result.push_back(call);
        return result;
    }

private:
    std::vector<Call> _calls;
    int _nextFd = 3;
    int _opened = 0;
};
