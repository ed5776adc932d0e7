#pragma once

#include "manager/Tasks.h"

#include <QNetworkReply>
#include <QPointer>

class SerialPortManager;

// What one read loop shares with the manager that started it. The loop owns `fd`, a duplicate
// of the manager's descriptor, so it can never read a descriptor number that has been closed
// and handed out again; it closes it when it ends.
struct ReadSession {
    CancellationToken cancellation;
    int fd = -1;

    // Main thread only.
    QPointer<SerialPortManager> manager;
    quint64 generation = 0;
    QPointer<QNetworkReply> requestInFlight;

    // Cancelling also ends a server request in flight. Main thread only.
    void cancel();
};
