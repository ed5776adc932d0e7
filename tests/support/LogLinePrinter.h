#pragma once

#include "base/LogEntry.h"

#include <QMetaType>
#include <QTest>

Q_DECLARE_METATYPE(LogLine)

// A LogLine as a failed comparison prints it.
namespace QTest {
template <> inline char* toString(const LogLine& line) {
    return QTest::toString(QStringLiteral("%1 (kind %2)").arg(line.message).arg(int(line.type)));
}
} // namespace QTest
