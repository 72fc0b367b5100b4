#include "Input/UInput.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/uinput.h>

#include <Poco/Logger.h>

#include "Input/UInputCalls.h"
#include "Util/ErrorText.h"

namespace {

constexpr const char* kDeviceName = "uinput-zelvoremote";
constexpr const char* kPointerName = "uinput-zelvoremote-pointer";
constexpr unsigned short kVendorProduct = 0x9512;

uinput_user_dev deviceRecord(const char* name)
{
    uinput_user_dev record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.name, name, UINPUT_MAX_NAME_SIZE - 1);
    record.id.bustype = BUS_USB;
    record.id.vendor = kVendorProduct;
    record.id.product = kVendorProduct;
    record.id.version = 1;
    return record;
}

}  // namespace

UInput::UInput(UInputCalls& calls) : _logger(Poco::Logger::get("UInput")), _calls(calls)
{
}

UInput::~UInput()
{
    close();
}

void UInput::setScreenSize(int width, int height)
{
    if (width > 0 && height > 0) {
        _width = width;
        _height = height;
    }
}

int UInput::openNode(const char* path, bool logFailure)
{
    const int fd = _calls.open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (logFailure)
            _logger.error(systemErrorText("could not open uinput module", error));
        errno = error;
    }
    return fd;
}

bool UInput::open()
{
    if (_open)
        return true;
    _failure.clear();
    _node = "/dev/uinput";
    int fd = openNode(_node, true);
    if (fd < 0) {
        // The first node's reason: the second is the older systems' place.
        _failure = errno == ENOENT ? "there is no /dev/uinput (the uinput module is not loaded)"
                                   : systemErrorText("/dev/uinput cannot be opened", errno);
        _logger.information("could not open /dev/uinput, trying /dev/input/uinput instead");
        _node = "/dev/input/uinput";
        fd = openNode(_node, true);
        if (fd < 0) {
            _logger.information("make sure uinput is installed (modprobe)");
            return false;
        }
        _failure.clear();
    }
    _logger.information("uinput module opened successfully");
    _logger.information("enabling uinput features");
    if (!createKeyboard(fd)) {
        _calls.close(fd);
        _failure = std::string("the uinput device on ") + _node + " could not be made (see the log)";
        return false;
    }
    _fd = fd;
    _open = true;

    // moveTo needs absolute axes; a device that has them is a tablet to the system,
    // so they live on a device of their own and the relative mouse stays a mouse.
    const int pointerFd = openNode(_node, false);
    if (pointerFd >= 0 && createPointer(pointerFd)) {
        _pointerFd = pointerFd;
    } else {
        if (pointerFd >= 0)
            _calls.close(pointerFd);
        _logger.warning("could not create the absolute pointer device: moves to a position are not available");
    }
    return true;
}

bool UInput::createKeyboard(int fd)
{
    auto set = [this, fd](unsigned long request, unsigned long value) { return _calls.ioctl(fd, request, value) == 0; };
    for (unsigned long type : {EV_KEY, EV_SYN, EV_REL, EV_ABS})
        if (!set(UI_SET_EVBIT, type))
            return false;
    for (unsigned long axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL})
        if (!set(UI_SET_RELBIT, axis))
            return false;
    for (unsigned long key = 0; key < 256; ++key)
        if (!set(UI_SET_KEYBIT, key))
            return false;
    for (unsigned long button : {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT})
        if (!set(UI_SET_KEYBIT, button))
            return false;
    _logger.information("creating uinput device");
    const uinput_user_dev record = deviceRecord(kDeviceName);
    if (_calls.write(fd, &record, sizeof record) < 0)
        return false;
    return _calls.ioctl(fd, UI_DEV_CREATE, 0) >= 0;
}

bool UInput::createPointer(int fd)
{
    auto set = [this, fd](unsigned long request, unsigned long value) { return _calls.ioctl(fd, request, value) == 0; };
    for (unsigned long type : {EV_KEY, EV_SYN, EV_ABS})
        if (!set(UI_SET_EVBIT, type))
            return false;
    for (unsigned long axis : {ABS_X, ABS_Y})
        if (!set(UI_SET_ABSBIT, axis))
            return false;
    // Buttons make the system take absolute axes without touch for a pointer.
    for (unsigned long button : {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT})
        if (!set(UI_SET_KEYBIT, button))
            return false;
    uinput_user_dev record = deviceRecord(kPointerName);
    record.absmax[ABS_X] = _width - 1;
    record.absmax[ABS_Y] = _height - 1;
    if (_calls.write(fd, &record, sizeof record) < 0)
        return false;
    return _calls.ioctl(fd, UI_DEV_CREATE, 0) >= 0;
}

void UInput::writeTo(int fd, const input_event& event)
{
    if (_calls.write(fd, &event, sizeof event) < 0)
        _logger.warning("could not send uinput event");
}

void UInput::write(const input_event& event)
{
    if (_open)
        writeTo(_fd, event);
}

void UInput::writePointer(const input_event& event)
{
    if (_open && _pointerFd >= 0)
        writeTo(_pointerFd, event);
}

void UInput::destroy(int fd)
{
    if (_calls.ioctl(fd, UI_DEV_DESTROY, 0) < 0)
        _logger.warning("could not destroy uinput");
    _calls.close(fd);
}

void UInput::close()
{
    if (!_open)
        return;
    if (_pointerFd >= 0)
        destroy(_pointerFd);
    destroy(_fd);
    _pointerFd = -1;
    _fd = 0;
    _open = false;
}
