#pragma once

#include "manager/LogEntry.h"

#include <QDateTime>
#include <QList>
#include <QString>

// One button press on its way to the game server.
struct Press {
    quint64 id = 0;
    QString character;      // "1" or "2"
    QString port;           // the device it came from
    QDateTime readAt;       // when its byte was read (UTC)
    qint64 readAtNs = 0;    // the same moment on the steady clock, for its round trip
    quint64 generation = 0; // the read loop that read it
    quint64 question = 0;   // the question being played when its byte was read
};

// How the report of one press ended.
struct NotificationOutcome {
    // notSent: requests were off for it; the notifier never gives it.
    enum class Kind { notified, serverError, failed, cancelled, notSent };

    Press press;
    Kind kind = Kind::failed;
    // What goes into the log for it, in order; empty when the answer is silent.
    QList<LogLine> lines;
    int httpStatus = 0; // of the last answer; 0 without one
    QString player;     // of a notified press
    qint64 clients = -1;
    qint64 roundTripUs = -1; // from the byte's read to the outcome
    // Cancelled because the read loop that read it had been stopped before it was handed in.
    bool fromStoppedLoop = false;
};
