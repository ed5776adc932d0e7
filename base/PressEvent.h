#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// A press as it was read, for whoever shows presses as they come (the window's board): in
// press order, on the main thread, right after its "Received" line.
struct PressEvent {
    quint64 sequence = 0; // the press's number in this manager, from 1, in press order
    QString button;       // "1" or "2"
    QDateTime readAt;     // when its byte was read (UTC)
    qint64 readAtNs = 0;  // the same moment on the steady clock, for the gaps between presses
    quint64 question = 0; // the question being played when it was read, as its record row says
};

Q_DECLARE_METATYPE(PressEvent)
