#pragma once

#include <QLocale>
#include <QString>

class QDateTime;
struct LogEntry;

// The locale's long time format without its time zone: hour (with AM/PM where the locale uses
// it), minutes and seconds; with `milliseconds`, the seconds carry three decimals.
QString timeOfDayFormat(const QLocale& locale, bool milliseconds = false);

// `timestamp` (UTC) as local date and time in `locale`, to the millisecond.
QString fullTimeText(const QDateTime& timestamp, const QLocale& locale);

// A round trip of `us` microseconds in milliseconds with one decimal, e.g. "12.3 ms".
QString roundTripText(qint64 us, const QLocale& locale = QLocale::c());

// `entry` as one line of text: the local time with milliseconds (24-hour, the same in every
// locale, so pasted lines read and sort alike everywhere), a space, the message verbatim, and
// after a tab the round trip where the entry has one. A saved line gives the full date and
// the offset from UTC too (ISO 8601), so a file read later or elsewhere is unambiguous.
QString copiedLine(const LogEntry& entry);
QString savedLine(const LogEntry& entry);
