/*
 * Turns log entries and their times into text, for display and for plain lines. Display times
 * follow the locale: its long time format is taken apart, stripped of the zone and given decimals.
 * Copied and saved lines use fixed formats instead and share one helper that appends the round
 * trip.
 */
#include "app/log/LogText.h"

#include "base/LogEntry.h"

#include <QDateTime>

QString timeOfDayFormat(const QLocale& locale, bool milliseconds) {
    // Three decimals after the seconds, behind the locale's own decimal point.
    QString fraction;
    if (milliseconds) {
        QString point = locale.decimalPoint();
        // The point goes inside a quoted literal, where a quote has to be doubled.
        point.replace(u'\'', QStringLiteral("''"));
        fraction = u'\'' + point + QStringLiteral("'zzz");
    }
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool hasSeconds = false;
    // Each pass takes one quoted literal or one run of the same character. With milliseconds and a
    // decimal point of ".", "h:mm:ss AP t" becomes "h:mm:ss'.'zzz AP ", and the trailing space
    // goes at the end.
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        qsizetype end = i + 1;
        if (c == u'\'') {
            // A quoted literal; '' inside it is a quote.
            while (end < format.size()) {
                if (format[end] == u'\'') {
                    if (end + 1 < format.size() && format[end + 1] == u'\'') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        } else {
            while (end < format.size() && format[end] == c)
                ++end;
        }
        // A quoted literal starts with its quote, so a t inside one is kept.
        if (c != u't') // the zone
            out += format.mid(i, end - i);
        if (c == u's') {
            hasSeconds = true;
            out += fraction;
        }
        i = end;
    }
    if (!hasSeconds)
        return QStringLiteral("HH:mm:ss") + (milliseconds ? QStringLiteral(".zzz") : QString());
    // Brackets that held only the zone go with it.
    out.remove(QStringLiteral("()"));
    // Closes the gap the zone leaves, at either end or between two other parts.
    return out.simplified();
}

QString fullTimeText(const QDateTime& timestamp, const QLocale& locale) {
    const QDateTime local = timestamp.toLocalTime();
    return locale.toString(local.date(), QLocale::LongFormat) + u' ' +
           locale.toString(local.time(), timeOfDayFormat(locale, true));
}

QString roundTripText(qint64 us, const QLocale& locale) {
    QLocale plain = locale;
    // Keeps thousands ungrouped: 1234567 microseconds give "1234.6 ms".
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    return plain.toString(double(us) / 1000.0, 'f', 1) + QStringLiteral(" ms");
}

namespace {

QString withRoundTrip(QString line, const LogEntry& entry) {
    // A negative value means no round trip; zero is a real one and gives "0.0 ms".
    if (entry.roundTripUs >= 0)
        line += u'\t' + roundTripText(entry.roundTripUs);
    return line;
}

} // namespace

QString copiedLine(const LogEntry& entry) {
    const QString time =
        QLocale::c().toString(entry.timestamp.toLocalTime().time(), QStringLiteral("HH:mm:ss.zzz"));
    return withRoundTrip(time + u' ' + entry.message, entry);
}

QString savedLine(const LogEntry& entry) {
    // Asked for the entry's own moment, so lines from either side of a clock change each carry the
    // offset that applied then.
    const QDateTime local = entry.timestamp.toLocalTime();
    // With an explicit offset, so that ISO 8601 carries it.
    const QString time =
        entry.timestamp.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
    return withRoundTrip(time + u' ' + entry.message, entry);
}
