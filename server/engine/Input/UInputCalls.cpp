#include "Input/UInputCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class SystemUInputCalls : public UInputCalls
{
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int ioctl(int fd, unsigned long request, unsigned long argument) override { return ::ioctl(fd, request, argument); }
    long write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
    int close(int fd) override { return ::close(fd); }
};

}  // namespace

UInputCalls& systemUInputCalls()
{
    static SystemUInputCalls calls;
    return calls;
}
