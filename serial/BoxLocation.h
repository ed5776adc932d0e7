#pragma once

#include "serial/PortDiscovery.h"

#include <QList>
#include <QString>

#include <optional>

// A box that was connected, to be found again once it is back.
struct BoxToFind {
    // PortInfo::identity of the box, empty when it has none: then it is waited for by `path`.
    QString identity;
    QString path;
    // Its port was not listed (a pseudo-terminal, a link to one, a node without sysfs): it is
    // tried by its path whenever its node is there.
    bool unlisted = false;
};

// Where a box is now.
struct FoundBox {
    QString path;
    // The node's "major:minor" when the box was found by its identity: the open must find the
    // same device there, since the node may change hands between the listing and the open.
    QString deviceNumber;
};

// Where `box` is among `listed`. A box with an identity is looked for wherever it is, and
// whatever else has taken its old path is left alone; without one, the path is all there is to go
// by.
std::optional<FoundBox> locateBox(const BoxToFind& box, const QList<PortInfo>& listed);

// Opens `found` at `baudRate` as opening::openPort() does: the descriptor, or -1 with the errno
// in `error`; 0 in `error` when another device has taken the node meanwhile.
int openFoundBox(const FoundBox& found, qint64 baudRate, int* error);
