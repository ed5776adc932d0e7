// The press record's repair of a day's file whose last row was cut off (a disk that took a write
// only in part, the power gone in the middle of one): the rows before it, as this writer writes
// them with any texts, cut at any byte. The next row written starts on a line of its own and
// reads back whole, and nothing that was in the file changes.
#include "FuzzInput.h"

#include "manager/PressRecord.h"
#include "support/Csv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

namespace {

PressRecord::Row rowFrom(const QStringList& texts, qint64 atMs) {
    PressRecord::Row row;
    row.readAt = QDateTime::fromMSecsSinceEpoch(atMs, Qt::UTC);
    row.port = texts.value(0);
    row.button = texts.value(1);
    row.outcome = texts.value(2);
    row.player = texts.value(3);
    row.message = texts.value(4);
    row.pressId = texts.value(5);
    return row;
}

} // namespace

// The input: two bytes for where the file is cut (from its end), then texts split at NUL bytes,
// six a row, the last row's being the one written after the cut.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    const quint16 cutFromEnd = quint16(data[0] << 8 | data[1]);
    const QStringList texts = inputFields(data + 2, size - 2, 1).first().split(QChar(u'\0'));
    // Noon UTC of one day, so that the day's file is the same at an offset of 0.
    const qint64 noonMs = 1'798'718'400'000;
    const QDate day = QDateTime::fromMSecsSinceEpoch(noonMs, Qt::UTC).date();

    QByteArray before = PressRecord::header.toUtf8() + "\r\n";
    const qsizetype headerSize = before.size();
    QList<QStringList> rowTexts;
    for (qsizetype i = 0; i + 6 <= texts.size(); i += 6)
        rowTexts << texts.mid(i, 6);
    if (rowTexts.isEmpty())
        rowTexts << QStringList(6, QString());
    const PressRecord::Row next = rowFrom(rowTexts.takeLast(), noonMs);
    for (const QStringList& r : rowTexts)
        before += PressRecord::csvLine(rowFrom(r, noonMs), 0).toUtf8() + "\r\n";
    // Cut inside the rows, never into the header (that is another version's file).
    const qsizetype cut = std::min<qsizetype>(cutFromEnd, before.size() - headerSize);
    before.chop(cut);

    const QString path = QDir(dir.path()).filePath(PressRecord::fileName(day));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(before) == before.size());
    }
    {
        QStringList problems;
        PressRecord record(dir.path(), [&](const QString& problem) { problems << problem; });
        record.write({{next, 0}});
        FUZZ_CHECK(problems.isEmpty(), "%s", qPrintable(problems.join(u'\n')));
    }
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    FUZZ_CHECK(after.startsWith(before), "what was in the file changed");
    const QString line = PressRecord::csvLine(next, 0) + QStringLiteral("\r\n");
    FUZZ_CHECK(after.endsWith(line.toUtf8()), "the row is not at the end");
    // Between them at most the end of the row that was cut.
    const QByteArray owed =
        after.mid(before.size(), after.size() - before.size() - line.toUtf8().size());
    FUZZ_CHECK(owed.isEmpty() || owed == "\r\n" || owed == "\n" || owed == "\"\r\n", "%s",
               owed.constData());
    // Read back, the last record is the row as it was written, whole.
    const QList<QStringList> records = parseCsv(QString::fromUtf8(after));
    FUZZ_CHECK(!records.isEmpty());
    FUZZ_CHECK(records.last() == parseCsv(line).first(), "the last record is not the row");
    FUZZ_CHECK(QFile::remove(path));
    return 0;
}
