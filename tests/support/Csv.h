#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// An RFC 4180 reader, written apart from the writer it checks: records end with CRLF; a field
// is quoted when it holds a comma, a quote or a line break, and a quote inside is doubled. An
// unterminated last record is returned as it stands, so that it shows up as a failure.
inline QList<QStringList> parseCsv(const QString& text) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            record << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.isEmpty() || !record.isEmpty() || quoted)
        records << (record << field);
    return records;
}
