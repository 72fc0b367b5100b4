#include "App/ConsoleInput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t kChunk = 4096;

bool isReadable(int descriptor)
{
    if (descriptor < 0) return false;
    pollfd wake{descriptor, POLLIN, 0};
    return ::poll(&wake, 1, 0) == 1;
}

} // namespace

ConsoleInput::ConsoleInput(int descriptor) : _input(descriptor), _ended(descriptor < 0)
{
}

int ConsoleInput::takeStandardInput()
{
    const int own = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return -1;
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        // dup2 leaves the new descriptor 0 open across exec, as standard input must be.
        ::dup2(nothing, STDIN_FILENO);
        ::close(nothing);
    }
    return own;
}

bool ConsoleInput::readLine(std::string& line, int wakeDescriptor)
{
    if (isReadable(wakeDescriptor)) return false;
    std::size_t searched = 0;
    for (;;) {
        const std::size_t end = _pending.find('\n', searched);
        if (end != std::string::npos) {
            line.assign(_pending, 0, end);
            _pending.erase(0, end + 1);
            return true;
        }
        searched = _pending.size();
        if (!fill(wakeDescriptor)) {
            if (!_ended || _pending.empty() || isReadable(wakeDescriptor)) return false;
            line.swap(_pending);
            _pending.clear();
            return true;
        }
    }
}

bool ConsoleInput::readChar(char& character, int wakeDescriptor)
{
    if (isReadable(wakeDescriptor)) return false;
    if (_pending.empty() && !fill(wakeDescriptor)) return false;
    character = _pending.front();
    _pending.erase(0, 1);
    return true;
}

bool ConsoleInput::fill(int wakeDescriptor)
{
    while (!_ended) {
        pollfd waits[2] = {{_input.get(), POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
        const int count = ::poll(waits, wakeDescriptor >= 0 ? 2 : 1, -1);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            _ended = true;
            break;
        }
        if (waits[1].revents != 0) return false;
        if (waits[0].revents == 0) continue;
        char chunk[kChunk];
        const ssize_t got = ::read(_input.get(), chunk, sizeof chunk);
        if (got > 0) {
            _pending.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        _ended = true;
    }
    return false;
}
