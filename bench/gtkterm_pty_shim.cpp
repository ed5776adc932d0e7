// Loaded into GTKTerm by the flood benchmark (LD_PRELOAD), so that it keeps a pseudo-terminal
// open as it keeps a serial port; nothing of how it reads or shows the bytes changes.
//  - It keeps a port only while udev knows a device for its node, and udev knows none for a
//    pseudo-terminal (there is no sysfs entry for one): for a node udev does not know, the
//    device of /dev/tty is the answer instead.
//  - It closes a port whose modem lines it cannot read, and a pseudo-terminal has none: where
//    reading or setting them fails as "not a tty", they read as all low and setting them does
//    nothing.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <sys/ioctl.h>

extern "C" {

void* g_udev_client_query_by_device_file(void* client, const char* file) {
    using Query = void* (*)(void*, const char*);
    static const auto real =
        reinterpret_cast<Query>(::dlsym(RTLD_NEXT, "g_udev_client_query_by_device_file"));
    if (!real)
        return nullptr;
    void* device = real(client, file);
    return device ? device : real(client, "/dev/tty");
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    using Ioctl = int (*)(int, unsigned long, void*);
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const int result = real(fd, request, argument);
    const bool modemLines =
        request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
    if (result < 0 && errno == ENOTTY && modemLines) {
        if (request == TIOCMGET && argument)
            *static_cast<int*>(argument) = 0;
        return 0;
    }
    return result;
}
}
