#ifdef __APPLE__

#include "serial/PortDiscovery.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

namespace discovery {

// Paths only. Not done yet on macOS: the description and identity (the USB strings
// kUSBProductString, kUSBVendorString and kUSBSerialNumberString, and idVendor and idProduct,
// found with IORegistryEntrySearchCFProperty over the service's parents), so ports there have
// neither and reconnecting follows the path; and hot-plug notifications
// (IOServiceAddMatchingNotification on an IONotificationPort), so the list and the reconnection
// follow the 500 ms polling.
QStringList ioKitSerialPortCandidates() {
    QStringList result;

    // Every serial stream service: modems and plain RS-232 ports alike.
    CFMutableDictionaryRef matching = IOServiceMatching(kIOSerialBSDServiceValue);
    if (matching == nullptr)
        return result;
    CFDictionarySetValue(matching, CFSTR(kIOSerialBSDTypeKey), CFSTR(kIOSerialBSDAllTypes));

#if defined(__MAC_12_0) && __MAC_OS_X_VERSION_MIN_REQUIRED >= __MAC_12_0
    const mach_port_t mainPort = kIOMainPortDefault;
#else
    // The same default port; the named constant only exists from macOS 12 on.
    const mach_port_t mainPort = MACH_PORT_NULL;
#endif

    // The call consumes `matching` whatever its result, so it is never released here.
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(mainPort, matching, &iterator) != KERN_SUCCESS) {
        if (iterator != IO_OBJECT_NULL)
            IOObjectRelease(iterator);
        return result;
    }

    while (io_object_t service = IOIteratorNext(iterator)) {
        CFTypeRef value = IORegistryEntryCreateCFProperty(service, CFSTR(kIOCalloutDeviceKey),
                                                          kCFAllocatorDefault, 0);
        if (value != nullptr) {
            if (CFGetTypeID(value) == CFStringGetTypeID())
                result.append(QString::fromCFString(static_cast<CFStringRef>(value)));
            CFRelease(value);
        }
        IOObjectRelease(service);
    }
    IOObjectRelease(iterator);
    return result;
}

} // namespace discovery

#endif // __APPLE__
