#pragma once

#include "manager/Tasks.h"

#include <QString>

#include <memory>

struct PressPath;

// One read loop, shared by the loop's thread and the manager that started it. The loop owns
// `fd`, a duplicate of the manager's descriptor, so it can never read a descriptor number that
// has been closed and handed out again; it closes it when it ends. Cancelling wakes the loop at
// once, even while it waits for the device.
struct ReadSession {
    CancellationToken cancellation;
    int fd = -1;
    quint64 generation = 0;
    QString port; // the device's path, for the press record
    std::shared_ptr<PressPath> path;
};
