/*
 * Finds a returning box among the listed ports, then opens it, carrying the listed device number
 * across so the open can be checked against it.
 */
#include "serial/BoxLocation.h"

#include "serial/PortOpening.h"

#include <QFileInfo>

std::optional<FoundBox> locateBox(const BoxToFind& box, const QList<PortInfo>& listed) {
    if (box.identity.isEmpty()) {
        const bool isListed = std::any_of(listed.begin(), listed.end(), [&](const PortInfo& info) {
            return info.path == box.path;
        });
        if (!isListed && !(box.unlisted && QFileInfo::exists(box.path)))
            return std::nullopt;
        // With no device number, openFoundBox() skips its check and takes whatever the path opens.
        return FoundBox{box.path, {}};
    }
    for (const PortInfo& info : listed) {
        if (info.identity == box.identity)
            return FoundBox{info.path, info.deviceNumber};
    }
    return std::nullopt;
}

int openFoundBox(const FoundBox& found, qint64 baudRate, int* error) {
    const int fd = opening::openPort(found.path, baudRate, error);
    if (fd < 0)
        return -1;
    // Compared on the open descriptor, which can no longer change hands: listed as 188:0 but
    // opened as 188:1, it is closed again.
    if (!found.deviceNumber.isEmpty() && opening::deviceNumber(fd) != found.deviceNumber) {
        opening::closePort(fd);
        if (error)
            *error = 0;
        return -1;
    }
    return fd;
}
