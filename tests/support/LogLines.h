#pragma once

#include "manager/SerialPortManager.h"

#include <QStringList>

// The messages of the manager's log from entry `from` on, oldest first.
inline QStringList logMessages(const SerialPortManager& m, qsizetype from = 0) {
    QStringList out;
    for (auto it = m.logEntries().begin() + from; it != m.logEntries().end(); ++it)
        out << it->message;
    return out;
}

// The line the read loop logs for device byte `b`: the byte as a Latin-1 character, a control
// character (C0, DEL, C1) as \xNN.
inline QString received(unsigned char b) {
    const QString hex = QStringLiteral("%1").arg(b, 2, 16, QChar(u'0'));
    const bool control = b < 0x20 || (b >= 0x7f && b <= 0x9f);
    return QStringLiteral("Received: '") +
           (control ? QStringLiteral("\\x") + hex : QString(QChar(char16_t(b)))) +
           QStringLiteral("' (0x") + hex + QStringLiteral(")");
}

// The lines that report on the server ("-> ..."), and all the others, each in the order logged.
// A press's outcome may come before or after the lines of later bytes, so tests look at each
// kind's own order.
inline QStringList outcomeLines(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("-> ")))
            out << line;
    return out;
}
inline QStringList otherLines(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines)
        if (!line.startsWith(QStringLiteral("-> ")))
            out << line;
    return out;
}
