#pragma once

#include <cstddef>

// The four system calls that the uinput device makes, so that tests can record them
// (no machine that runs the tests has /dev/uinput). Each follows the libc
// convention: a negative result is a failure, and errno tells why.
class UInputCalls
{
public:
    virtual ~UInputCalls() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, unsigned long argument) = 0;
    virtual long write(int fd, const void* data, std::size_t size) = 0;
    virtual int close(int fd) = 0;
};

// The real calls of libc. A process-wide object without state; any thread.
UInputCalls& systemUInputCalls();
