#pragma once

#include "base/LogEntry.h"

#include <QByteArray>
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
    // Unique across runs (the manager's run id and `id`): what the server is given to tell a
    // repeat of this press from a new one, and what the press record names it by.
    QByteArray key;
    quint64 question = 0; // the question being played when its byte was read
};

// How the report of one press ended.
struct NotificationOutcome {
    // notSent: requests were off for it.
    enum class Kind { notified, serverError, failed, cancelled, notSent };

    // The press; for a run of presses settled together, the first of them.
    Press press;
    Kind kind = Kind::failed;
    // What goes into the log for it, in order; empty when the answer is silent.
    QList<LogLine> lines;
    int httpStatus = 0; // of the last answer; 0 without one
    QString player;     // of a notified press
    qint64 clients = -1;
    qint64 roundTripUs = -1; // from the byte's read to the outcome
    // How many times its request was written to a connection: 0 when the server cannot have it,
    // 2 when libcurl sent it again on a new connection because the server closed the kept one
    // after reading it without answering.
    int sends = 0;
    // How many presses this outcome stands for: more than 1 for a run of one button's presses
    // that were not sent because they came faster than they could be handled, all of them ended
    // alike, with the ids from press.id on (those of the other button's run beside it, where a
    // flood mixed the buttons, left out).
    quint64 presses = 1;
    // Of a run that went on beside the other button's: the id of its last press. 0 where its
    // presses' ids follow each other.
    quint64 runLastId = 0;
    // The id of the last press it stands for: its presses are its button's from press.id to it.
    quint64 lastPressId() const { return runLastId != 0 ? runLastId : press.id + presses - 1; }
    // Cancelled because the read loop that read it had been stopped before it was handed in.
    bool fromStoppedLoop = false;
};
