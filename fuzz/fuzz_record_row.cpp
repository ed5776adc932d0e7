// The press record's row writer: any texts and numbers. Read back by an RFC 4180 reader the row
// is one record with a field a column, each field what was written (a text a spreadsheet would
// run as a formula marked with an apostrophe, nothing else changed); its time, worked out by
// hand, is the moment at the offset it was given.
#include "FuzzInput.h"

#include "manager/PressRecord.h"
#include "support/Csv.h"

#include <cstring>

namespace {

QString guarded(const QString& text) {
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    return !text.isEmpty() && formulaStarts.contains(text.front()) ? u'\'' + text : text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 24)
        return 0;
    qint64 numbers[3];
    std::memcpy(numbers, data, sizeof numbers);
    const QStringList texts = inputFields(data + 24, size - 24, 5);

    PressRecord::Row row;
    row.readAt = QDateTime::fromMSecsSinceEpoch(numbers[0] % 4102444800000LL, Qt::UTC);
    row.port = texts[0];
    row.button = texts[1];
    row.outcome = texts[2];
    row.player = texts[3];
    row.message = texts[4];
    row.httpStatus = int(numbers[1] % 1000);
    row.clients = numbers[1] >> 16;
    row.roundTripUs = numbers[2];

    const QList<QStringList> records = parseCsv(PressRecord::csvLine(row) + QStringLiteral("\r\n"));
    const QStringList columns = PressRecord::header.split(u',');
    FUZZ_CHECK(records.size() == 1, "%lld records", qlonglong(records.size()));
    const QStringList& fields = records[0];
    FUZZ_CHECK(fields.size() == columns.size(), "%lld fields", qlonglong(fields.size()));
    const QDateTime time = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
    FUZZ_CHECK(time.isValid() && time.toMSecsSinceEpoch() == row.readAt.toMSecsSinceEpoch(), "%s",
               qPrintable(fields[0]));
    FUZZ_CHECK(fields[1] == guarded(row.port));
    FUZZ_CHECK(fields[2] == guarded(row.button));
    FUZZ_CHECK(fields[3] == guarded(row.outcome));
    FUZZ_CHECK(fields[4] == (row.httpStatus > 0 ? QString::number(row.httpStatus) : QString()));
    FUZZ_CHECK(fields[5] == guarded(row.player));
    FUZZ_CHECK(fields[6] == (row.clients >= 0 ? QString::number(row.clients) : QString()));
    if (row.roundTripUs >= 0) {
        bool ok = false;
        const double ms = fields[7].toDouble(&ok);
        FUZZ_CHECK(ok && std::abs(ms * 1000.0 - double(row.roundTripUs)) <=
                             1.0 + 1e-12 * double(row.roundTripUs));
    } else {
        FUZZ_CHECK(fields[7].isEmpty());
    }
    FUZZ_CHECK(fields[8] == guarded(row.message));

    // The time at any offset of whole minutes up to 14 hours either side of UTC: the same
    // moment, at that offset.
    const int minutes = int((quint64(numbers[2]) >> 48) % (2 * 14 * 60 + 1)) - 14 * 60;
    const QString atOffset = PressRecord::csvTime(row.readAt.toMSecsSinceEpoch(), minutes * 60);
    const QDateTime parsed = QDateTime::fromString(atOffset, Qt::ISODateWithMs);
    FUZZ_CHECK(parsed.isValid() && parsed.toMSecsSinceEpoch() == row.readAt.toMSecsSinceEpoch() &&
                   parsed.offsetFromUtc() == minutes * 60,
               "%s at %d minutes", qPrintable(atOffset), minutes);
    return 0;
}
