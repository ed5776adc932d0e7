// The press record: a CSV file a day with a row for every press, as the press ended, read back
// with a CSV parser; a player's name that would break a row, a day change, quitting with a
// press still out, a folder that cannot be written.
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <ctime>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Response = HttpTestServer::Response;

namespace {

QList<QStringList> readRecord(const QString& directory, const QDate& day) {
    QFile file(directory + u'/' + PressRecord::fileName(day));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseCsv(QString::fromUtf8(file.readAll()));
}

QStringList headerFields() {
    return PressRecord::header.split(u',');
}

// `lastWords`: what it says as it goes, when its log goes with it.
std::unique_ptr<SerialPortManager> recordingManager(const PtyDevice& device,
                                                    const QString& recordDir, const QString& prefix,
                                                    QStringList* lastWords = nullptr) {
    SerialPortManager::Options options = optionsOnDevice(device);
    options.reconnectInterval = std::chrono::hours(1);
    options.pressRecordDirectory = recordDir;
    if (lastWords)
        options.lastWords = [lastWords](const QString& line) { *lastWords << line; };
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setUrlPrefix(prefix);
    m->refreshPorts();
    m->connect();
    return m;
}

} // namespace

class PressRecordTest : public QObject {
    Q_OBJECT
private slots:
    // Every outcome as a row, in the order they ended: the read time, the port and button, the
    // outcome with its status, player and clients, the round trip and the log lines.
    void aRowForEveryPress() {
        HttpTestServer server;
        // As the log shows it: on one line.
        const QString tricky = QStringLiteral("Red, \"the\\x0afast\" one");
        server.setResponseFor(
            "/api/v1/usbserial/1",
            {.body = R"({"player":"Red, \"the\nfast\" one","clientsNotified":2})"});
        server.setResponseFor("/api/v1/usbserial/2",
                              {.status = 409, .body = R"({"error":"game not started"})"});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PtyDevice device;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        auto m = recordingManager(device, dir.path(), server.origin());
        QVERIFY(m->isConnected());
        const qsizetype start = qsizetype(m->logEntries().size());
        const auto press = [&](const char* c, qsizetype lines) {
            const qsizetype wanted = lines + outcomeLines(logMessages(*m, start)).size();
            QVERIFY(device.write(c));
            QTRY_COMPARE_WITH_TIMEOUT(outcomeLines(logMessages(*m, start)).size(), wanted, 10000);
        };

        press("1", 1);
        press("2", 2);
        m->setUrlPrefix(QStringLiteral("http://127.0.0.1:%1").arg(HttpTestServer::refusedPort()));
        press("1", 1);
        m->setMakeApiRequest(false);
        QVERIFY(device.write("2"));
        QTRY_COMPARE(logMessages(*m, start).last(), received('2'));
        m->setMakeApiRequest(true);
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        m->setUrlPrefix(server.origin() + QStringLiteral("/silent"));
        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 3);
        m->disconnect();
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const QStringList outcomes = outcomeLines(logMessages(*m, start));

        // Written on the record's own thread, soon after.
        QTRY_COMPARE(readRecord(dir.path(), before.toLocalTime().date()).size(), 6);
        const QList<QStringList> rows = readRecord(dir.path(), before.toLocalTime().date());
        QCOMPARE(rows[0], headerFields());
        struct Expected {
            const char* button;
            const char* outcome;
            const char* status;
            QString player;
            const char* clients;
            QString message;
            const char* sends; // 0: the server cannot have it
        };
        // The lines begin with "-", which a spreadsheet would take for a formula.
        const QList<Expected> expected{
            {"1", "notified", "200", tricky, "2", u'\'' + outcomes[0], "1"},
            {"2", "server_error", "409", {}, "", u'\'' + outcomes[1] + u'\n' + outcomes[2], "1"},
            {"1", "failed", "", {}, "", u'\'' + outcomes[3], "0"}, // refused: never written
            {"2", "not_sent", "", {}, "", {}, "0"},
            {"1", "cancelled", "", {}, "", u'\'' + outcomes[4], "1"},
        };
        QStringList keys;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QStringList& row = rows[i + 1];
            QCOMPARE(row.size(), headerFields().size());
            const QDateTime time = QDateTime::fromString(row[0], Qt::ISODateWithMs);
            QVERIFY2(time.isValid() && time >= before.addMSecs(-1) && time <= after,
                     qPrintable(row[0]));
            QVERIFY2(QRegularExpression(QStringLiteral(R"(\.\d{3}[+-]\d{2}:\d{2}$)"))
                         .match(row[0])
                         .hasMatch(),
                     qPrintable(row[0]));
            QCOMPARE(row[1], device.slavePath());
            QCOMPARE(row[2], QString::fromLatin1(expected[i].button));
            QCOMPARE(row[3], QString::fromLatin1(expected[i].outcome));
            QCOMPARE(row[4], QString::fromLatin1(expected[i].status));
            QCOMPARE(row[5], expected[i].player);
            QCOMPARE(row[6], QString::fromLatin1(expected[i].clients));
            if (QLatin1String(expected[i].outcome) == QLatin1String("not_sent")) {
                QCOMPARE(row[7], QString());
            } else {
                bool number = false;
                QVERIFY(row[7].toDouble(&number) >= 0 && number);
            }
            QCOMPARE(row[8], expected[i].message);
            QCOMPARE(row[10], QString::fromLatin1(expected[i].sends));
            QCOMPARE(row[11], QStringLiteral("1"));
            keys << row[9];
        }
        // Each press has a key of its own, and the server got it with the press.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
        QCOMPARE(server.requests().size(), 3);
        for (const qsizetype i : {0, 1, 4})
            QCOMPARE(
                QString::fromLatin1(server.requests()[i == 4 ? 2 : i].header("Idempotency-Key")),
                keys[i]);
        // The log's line of the notified press names the same player.
        QVERIFY(outcomes[0].contains(tricky));
    }

    // Each row's place in its question and its time after the question's first press: a team's
    // repeats have no place, the next question starts afresh, a question the host goes back to
    // carries on where it was, and a new quiz starts afresh again.
    void placesInTheQuestion() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PtyDevice device;
        auto m = recordingManager(device, dir.path(), QStringLiteral("http://127.0.0.1"));
        m->setMakeApiRequest(false);
        QVERIFY(m->isConnected());
        QList<qint64> readNs;
        QObject::connect(m.get(), &SerialPortManager::pressRead, m.get(),
                         [&](const PressEvent& press) { readNs << press.readAtNs; });
        const auto press = [&](const char* buttons) {
            for (const char* c = buttons; *c; ++c) {
                const qsizetype before = readNs.size();
                QVERIFY(device.write(QByteArray(1, *c)));
                QTRY_COMPARE(readNs.size(), before + 1);
                QTest::qWait(5);
            }
        };
        press("112");
        m->nextQuestion();
        press("21");
        m->previousQuestion();
        press("21");
        m->newQuiz();
        press("2");
        m->disconnect();

        const QList<QStringList> rows = readRecord(dir.path(), QDate::currentDate());
        QCOMPARE(rows.size(), 9);
        QCOMPARE(rows[0].mid(rows[0].size() - 3),
                 (QStringList{"question", "place", "after_first_ms"}));
        // question, place; the time after the question's first press (index into readNs).
        const struct {
            const char* question;
            const char* place;
            int first;
        } expected[] = {{"1", "1", 0}, {"1", "", 0}, {"1", "2", 0}, {"2", "1", 3},
                        {"2", "2", 3}, {"1", "", 0}, {"1", "", 0},  {"1", "1", 7}};
        for (qsizetype i = 0; i < 8; ++i) {
            const QStringList& row = rows[i + 1];
            QCOMPARE(row.size(), headerFields().size());
            QCOMPARE(row[12], QLatin1String(expected[i].question));
            QCOMPARE(row[13], QLatin1String(expected[i].place));
            const double ms = double(readNs[i] - readNs[expected[i].first]) / 1e6;
            QCOMPARE(row[14], QString::number(ms, 'f', 3));
            if (i > 0 && expected[i].first == expected[i - 1].first)
                QCOMPARE_GE(row[14].toDouble(), 5.0);
        }
    }

    // A press still out when the program quits is recorded as cancelled: the log is gone by
    // then, the record is not.
    void quittingRecordsWhatIsStillOut() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PtyDevice device;
        auto m = recordingManager(device, dir.path(), server.origin());
        QVERIFY(device.write("2"));
        QTRY_COMPARE(server.requests().size(), 1);
        m.reset();
        const QList<QStringList> rows = readRecord(dir.path(), QDate::currentDate());
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].value(2), QStringLiteral("2"));
        QCOMPARE(rows[1].value(3), QStringLiteral("cancelled"));
        QCOMPARE(rows[1].value(8), QStringLiteral("'-> Fetch failed: Operation canceled after "
                                                  "the press was sent: the server may have it"));
        QCOMPARE(rows[1].value(10), QStringLiteral("1"));
    }

    // A press the server read and then dropped the connection on is sent again by libcurl on a
    // new one: one row, which says it was sent twice, under the key both requests carried.
    void aResentPressHasOneRow() {
        HttpTestServer server;
        server.queueResponse({.body = R"({"player":"Blue","clientsNotified":1})"});
        server.queueResponse({.mode = Response::Mode::rawThenClose});
        server.queueResponse({.body = R"({"player":"Red","clientsNotified":1})"});
        QTemporaryDir dir;
        PtyDevice device;
        auto m = recordingManager(device, dir.path(), server.origin());
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("1"));
        QTRY_COMPARE(outcomeLines(logMessages(*m, start)).size(), 1);
        QVERIFY(device.write("2"));
        QTRY_COMPARE(outcomeLines(logMessages(*m, start)).size(), 3);
        QCOMPARE(outcomeLines(logMessages(*m, start)).mid(1),
                 (QStringList{QStringLiteral("-> Server notified: player Red (1 SSE clients)"),
                              QStringLiteral("-> Sent again on a new connection: the server had "
                                             "closed the kept one without answering")}));

        const QList<QStringList> rows = readRecord(dir.path(), QDate::currentDate());
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[2].value(3), QStringLiteral("notified"));
        QCOMPARE(rows[2].value(10), QStringLiteral("2"));
        QCOMPARE(server.requests().size(), 3);
        QCOMPARE(QString::fromLatin1(server.requests()[1].header("Idempotency-Key")),
                 rows[2].value(9));
        QCOMPARE(server.requests()[2].header("Idempotency-Key"),
                 server.requests()[1].header("Idempotency-Key"));
        QCOMPARE(rows[1].value(10), QStringLiteral("1"));
    }

    // A day's file begun by a version with other columns keeps its header and rows; the day
    // goes on in a file of its own with this header.
    void aFileWithAnotherHeaderIsLeftAsItIs() {
        QTemporaryDir dir;
        const QDate today = QDate::currentDate();
        const QByteArray old = "time,port,button,outcome,http_status,player,clients,round_trip_ms,"
                               "message\r\n2026-01-01T10:00:00.000+00:00,/dev/ttyUSB0,1,not_sent,"
                               ",,,,\r\n";
        const QString first = dir.filePath(PressRecord::fileName(today));
        {
            QFile file(first);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(old);
        }
        PressRecord record(dir.path(), {});
        PressRecord::Row row;
        row.readAt = QDateTime::currentDateTimeUtc();
        row.button = QStringLiteral("2");
        row.outcome = QStringLiteral("not_sent");
        row.pressId = QStringLiteral("abc-1");
        record.add(row);
        record.add(row);

        QFile file(first);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), old);
        QFile next(
            dir.filePath(PressRecord::fileName(today).chopped(4) + QStringLiteral("-2.csv")));
        QVERIFY(next.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(next.readAll()));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0], headerFields());
        QCOMPARE(rows[2].value(9), QStringLiteral("abc-1"));

        // Once that file is there, the next start goes on in it.
        PressRecord again(dir.path(), {});
        again.add(row);
        next.seek(0);
        QCOMPARE(parseCsv(QString::fromUtf8(next.readAll())).size(), 4);
    }

    // Rows go to the file of the local day their press was read on, each file with its header.
    void aFileADay() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList problems;
        PressRecord record(dir.path(), [&](const QString& p) { problems << p; });
        const QDate day(2026, 3, 1);
        const auto at = [](QDate d, QTime t) { return QDateTime(d, t, Qt::LocalTime).toUTC(); };
        record.add(
            {.readAt = at(day, QTime(23, 59, 59, 999)), .button = "1", .outcome = "not_sent"});
        record.add({.readAt = at(day.addDays(1), QTime(0, 0, 0, 1)),
                    .button = "2",
                    .outcome = "not_sent"});
        record.add(
            {.readAt = at(day.addDays(1), QTime(0, 0, 1)), .button = "1", .outcome = "not_sent"});
        QCOMPARE(problems, QStringList());

        const QList<QStringList> first = readRecord(dir.path(), day);
        const QList<QStringList> second = readRecord(dir.path(), day.addDays(1));
        QCOMPARE(first.size(), 2);
        QCOMPARE(first[0], headerFields());
        QVERIFY(first[1][0].startsWith(QStringLiteral("2026-03-01T23:59:59.999")));
        QCOMPARE(second.size(), 3);
        QCOMPARE(second[0], headerFields());
        QVERIFY(second[1][0].startsWith(QStringLiteral("2026-03-02T00:00:00.001")));
        QCOMPARE(second[2][2], QStringLiteral("1"));
    }

    // The time of a row is worked out from its moment and the zone's offset then, looked up
    // once a second, by plain arithmetic: in the zone's own words on either side of a change of
    // the clocks, for offsets of hours and minutes either side of UTC, and in the file of the
    // local day, which may not be UTC's.
    void timesAreLocal_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("time");
        QTest::newRow("winter") << QByteArray("Europe/Berlin") << "2026-01-15T12:00:00.000+01:00";
        QTest::newRow("before the clocks go forward")
            << QByteArray("Europe/Berlin") << "2026-03-29T01:59:59.999+01:00";
        QTest::newRow("after") << QByteArray("Europe/Berlin") << "2026-03-29T03:00:00.000+02:00";
        QTest::newRow("before the clocks go back")
            << QByteArray("Europe/Berlin") << "2026-10-25T02:59:59.999+02:00";
        QTest::newRow("half an hour behind, UTC the next day")
            << QByteArray("America/St_Johns") << "2026-07-01T23:30:00.500-02:30";
        QTest::newRow("three quarters ahead")
            << QByteArray("Asia/Kathmandu") << "2026-12-31T23:59:59.999+05:45";
        QTest::newRow("UTC the day before")
            << QByteArray("Pacific/Chatham") << "2026-01-01T00:00:00.001+13:45";
        QTest::newRow("before 1970") << QByteArray("UTC") << "1969-12-31T23:59:59.999+00:00";
    }
    void timesAreLocal() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, time);
        const QByteArray previous = qgetenv("TZ");
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        auto restore = qScopeGuard([&] {
            if (hadZone)
                qputenv("TZ", previous);
            else
                qunsetenv("TZ");
            ::tzset();
        });
        qputenv("TZ", zone);
        ::tzset();
        const QDateTime at = QDateTime::fromString(time, Qt::ISODateWithMs);
        QVERIFY(at.isValid());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PressRecord record(dir.path(), {});
        record.add({.readAt = at.toUTC(), .button = "1", .outcome = "not_sent"});
        const QDate day = QDate::fromString(time.left(10), Qt::ISODate);
        const QList<QStringList> rows = readRecord(dir.path(), day);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1][0], time);
        QCOMPARE(PressRecord::csvLine({.readAt = at.toUTC()}).section(u',', 0, 0), time);
    }

    // Quoted where RFC 4180 needs it; in any column, a text a spreadsheet would run as a
    // formula (a player's name is the server's, and in the end the players' own) is kept as
    // text.
    void fields_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << "Blue"
                               << "Blue";
        QTest::newRow("comma") << "Blue, Red"
                               << "\"Blue, Red\"";
        QTest::newRow("quote") << "say \"hi\""
                               << "\"say \"\"hi\"\"\"";
        QTest::newRow("line break") << "a\nb"
                                    << "\"a\nb\"";
        QTest::newRow("carriage return") << "a\rb"
                                         << "\"a\rb\"";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("equals") << "=HYPERLINK(\"http://x\",\"y\")"
                                << "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        QTest::newRow("plus") << "+1"
                              << "'+1";
        QTest::newRow("minus") << "-> Fetch failed"
                               << "'-> Fetch failed";
        QTest::newRow("at") << "@SUM(1)"
                            << "'@SUM(1)";
        QTest::newRow("tab") << "\tx"
                             << "'\tx";
        QTest::newRow("carriage return first") << "\r=1"
                                               << "\"'\r=1\"";
        QTest::newRow("inside is fine") << "a=b"
                                        << "a=b";
    }
    void fields() {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QCOMPARE(PressRecord::csvField(text), field);
    }

    // Every text column of a row is guarded, also the port and the message; read back, each
    // field is what was given, but for the mark.
    void everyTextColumnIsGuarded() {
        PressRecord::Row row{.readAt = QDateTime::currentDateTimeUtc(),
                             .port = "=cmd|' /C calc'!A0",
                             .button = "+1",
                             .outcome = "@x",
                             .httpStatus = 200,
                             .player = "-2+3",
                             .clients = 1,
                             .roundTripUs = 1500,
                             .message = "=1\n=2",
                             .pressId = "-x-1"};
        const QList<QStringList> read = parseCsv(PressRecord::csvLine(row) + "\r\n");
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].mid(1),
                 (QStringList{"'=cmd|' /C calc'!A0", "'+1", "'@x", "200", "'-2+3", "1", "1.500",
                              "'=1\n=2", "'-x-1", "0", "1", "0", "", ""}));
    }

    // A write that the disk takes only in part (here: past the file size limit), of a row or of
    // a new file's header, leaves no broken line in front of the next row: every row read back
    // is whole, in the day's own file, and the problem says what happened.
    void aShortWriteLeavesWholeRows_data() {
        QTest::addColumn<bool>("header");
        QTest::newRow("a row") << false;
        QTest::newRow("the header") << true;
    }
    void aShortWriteLeavesWholeRows() {
        QFETCH(bool, header);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList problems;
        PressRecord record(dir.path(), [&](const QString& p) { problems << p; });
        const QDateTime at = QDateTime::currentDateTimeUtc();
        const QString path = dir.filePath(PressRecord::fileName(at.toLocalTime().date()));
        if (!header)
            record.add({.readAt = at, .button = "1", .outcome = "not_sent"});
        const qint64 size = QFileInfo(path).size();
        QVERIFY(header || size > 0);

        // Room for part of the next line only; the signal the limit sends is ignored, as write()
        // then fails with EFBIG instead.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        QCOMPARE(::sigaction(SIGXFSZ, &ignore, &previous), 0);
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        const rlimit saved = limit;
        limit.rlim_cur = rlim_t(size + 20);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        record.add({.readAt = at,
                    .button = "2",
                    .outcome = "notified",
                    .player = "Red, \"the fast\" one",
                    .message = "-> Server notified: player Red"});
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        QCOMPARE(::sigaction(SIGXFSZ, &previous, nullptr), 0);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems[0].startsWith("The press record cannot be written to " + path + ": "),
                 qPrintable(problems[0]));
        QVERIFY2(!problems[0].endsWith(QStringLiteral(": Success")), qPrintable(problems[0]));

        // The row that could not be written is told, in the file and once, when the next goes
        // in.
        record.add({.readAt = at, .button = "1", .outcome = "cancelled"});
        QCOMPARE(problems, (QStringList{problems[0], QStringLiteral("The press record is written "
                                                                    "again: 1 row could not be "
                                                                    "written")}));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
                 QStringList{PressRecord::fileName(at.toLocalTime().date())});
        const QList<QStringList> rows = readRecord(dir.path(), at.toLocalTime().date());
        QCOMPARE(rows.size(), header ? 3 : 4);
        QCOMPARE(rows[0], headerFields());
        for (const QStringList& row : rows)
            QCOMPARE(row.size(), headerFields().size());
        const QStringList& marker = rows[rows.size() - 2];
        QCOMPARE(marker[3], PressRecord::notRecorded);
        QCOMPARE(marker[8], QStringLiteral("1 row could not be written before this row"));
        QCOMPARE(marker[11], QStringLiteral("1")); // the presses it stood for
        QCOMPARE(marker[0], rows.last()[0]);
        QCOMPARE(rows.last()[2], QStringLiteral("1"));
        QCOMPARE(rows.last()[3], QStringLiteral("cancelled"));
        if (!header)
            QCOMPARE(rows[1][2], QStringLiteral("1"));
    }

    // A day's file whose last row was cut off before this run (the power went in the middle of
    // a write, inside a quoted field or not) gets that row ended first: the next row is a row
    // of its own, and so is every one after it.
    void aRowCutOffBeforeThisRunIsEnded_data() {
        QTest::addColumn<QByteArray>("cut");
        QTest::newRow("in a plain field") << QByteArray("2026-01-01T10:00:00.000+00:00,/dev/tty");
        QTest::newRow("in a quoted field")
            << QByteArray("2026-01-01T10:00:00.000+00:00,/dev/ttyUSB0,1,notified,200,"
                          "\"Red, the \"\"fast");
        QTest::newRow("after a line break in a quoted field")
            << QByteArray("2026-01-01T10:00:00.000+00:00,/dev/ttyUSB0,1,failed,,,,,\"'-> a\r\n");
    }
    void aRowCutOffBeforeThisRunIsEnded() {
        QFETCH(QByteArray, cut);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDateTime at = QDateTime::currentDateTimeUtc();
        {
            QFile file(dir.filePath(PressRecord::fileName(at.toLocalTime().date())));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(PressRecord::header.toUtf8() + "\r\n" + cut);
        }
        PressRecord record(dir.path(), {});
        record.add({.readAt = at, .button = "1", .outcome = "cancelled"});
        record.add({.readAt = at, .button = "2", .outcome = "not_sent"});

        const QList<QStringList> rows = readRecord(dir.path(), at.toLocalTime().date());
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], headerFields());
        for (const QStringList& row : rows.mid(2))
            QCOMPARE(row.size(), headerFields().size());
        QCOMPARE(rows[2].mid(2, 2), (QStringList{"1", "cancelled"}));
        QCOMPARE(rows[3].mid(2, 2), (QStringList{"2", "not_sent"}));
    }

    // The record is the user's alone: its folder, and any folder made on the way to it, only
    // the user may enter (0700), its files only the user may read (0600), also those an older
    // version made for everyone to read.
    void theRecordIsPrivate_data() {
        QTest::addColumn<bool>("existing");
        QTest::newRow("made now") << false;
        QTest::newRow("made by an older version") << true;
    }
    void theRecordIsPrivate() {
        QFETCH(bool, existing);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const mode_t oldMask = ::umask(022);
        auto restore = qScopeGuard([oldMask] { ::umask(oldMask); });
        const QString folder = dir.filePath(QStringLiteral("data/tapwarden"));
        const QString path = folder + u'/' + PressRecord::fileName(QDate::currentDate());
        if (existing) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(
                folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(PressRecord::header.toUtf8() + "\r\n");
            file.close();
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadGroup | QFile::ReadOther));
        }
        QStringList problems;
        PressRecord record(folder, [&](const QString& p) { problems << p; });
        record.add(
            {.readAt = QDateTime::currentDateTimeUtc(), .button = "1", .outcome = "not_sent"});
        QCOMPARE(problems, QStringList());
        const auto mode = [](const QString& p) {
            struct stat st {};
            return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
        };
        QCOMPARE(mode(path), mode_t(0600));
        QCOMPARE(mode(folder), mode_t(0700));
        if (!existing)
            QCOMPARE(mode(dir.filePath(QStringLiteral("data"))), mode_t(0700));
        QCOMPARE(readRecord(folder, QDate::currentDate()).size(), 2);
    }

    // Where the day's file or the folder is not the user's own plain file and folder, the record
    // is not written, never through a link into another file, and the log says why, once: a
    // link (even one to nowhere, which would otherwise be made), a FIFO (which would block),
    // another name of a file (a hard link), a folder that is a link, a folder or a file of
    // another user.
    void filesItCannotTrustAreNotWritten_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("folderTold");
        QTest::newRow("a link to another file") << "link"
                                                << "it is a symbolic link" << false;
        QTest::newRow("a link to nowhere") << "dangling"
                                           << "it is a symbolic link" << false;
        QTest::newRow("a FIFO") << "fifo"
                                << "it is not a regular file" << false;
        QTest::newRow("a hard link") << "hard link"
                                     << "it has another name as well (a hard link)" << false;
        QTest::newRow("the folder a link") << "folder link"
                                           << "the folder is a symbolic link" << true;
        QTest::newRow("a folder of another user") << "foreign folder"
                                                  << "the folder belongs to another user" << true;
        QTest::newRow("a file of another user") << "foreign file"
                                                << "it belongs to another user" << false;
    }
    void filesItCannotTrustAreNotWritten() {
        QFETCH(QString, what);
        QFETCH(QString, reason);
        QFETCH(bool, folderTold);
        if (what.startsWith(QStringLiteral("foreign")) && ::geteuid() != 0)
            QSKIP("Only root can give a file to another user");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString victim = elsewhere + QStringLiteral("/.bash_login");
        const QByteArray victimText = "echo hello\n";
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(victimText);
        }
        const QString folder = dir.filePath(QStringLiteral("tapwarden"));
        const QString name = PressRecord::fileName(QDate::currentDate());
        const QString path = folder + u'/' + name;
        const QByteArray pathBytes = QFile::encodeName(path);
        if (what == QLatin1String("folder link")) {
            QVERIFY(QFile::link(elsewhere, folder));
        } else {
            QVERIFY(QDir().mkpath(folder));
        }
        constexpr uid_t someoneElse = 65533;
        if (what == QLatin1String("link")) {
            QVERIFY(QFile::link(victim, path));
        } else if (what == QLatin1String("dangling")) {
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/made"), path));
        } else if (what == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(pathBytes.constData(), 0600), 0);
        } else if (what == QLatin1String("hard link")) {
            QCOMPARE(::link(QFile::encodeName(victim).constData(), pathBytes.constData()), 0);
        } else if (what == QLatin1String("foreign folder")) {
            QVERIFY(QFile::link(victim, path));
            QCOMPARE(::lchown(QFile::encodeName(folder).constData(), someoneElse, someoneElse), 0);
        } else if (what == QLatin1String("foreign file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QCOMPARE(::chown(pathBytes.constData(), someoneElse, someoneElse), 0);
        }

        QStringList problems;
        PressRecord record(folder, [&](const QString& p) { problems << p; });
        record.prepare();
        PressRecord::Row row{.readAt = QDateTime::currentDateTimeUtc(),
                             .button = "1",
                             .outcome = "notified",
                             .player = "echo owned"};
        record.add(row);
        record.add(row);
        QCOMPARE(problems,
                 QStringList{QStringLiteral("The press record cannot be written to ") +
                             (folderTold ? folder : path) + QStringLiteral(": ") + reason});
        QCOMPARE(record.unwritten(), (PressRecord::Count{2, 2}));
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), victimText);
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral(".bash_login")});
    }

    // A folder that cannot be written is said once, at the start; presses go on as usual, and
    // at the end, how many rows the record is missing.
    void anUnwritableFolderIsSaidOnce() {
        HttpTestServer server;
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":1})"});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QString folder = plain.fileName() + QStringLiteral("/record");
        PtyDevice device;
        QStringList lastWords;
        auto m = recordingManager(device, folder, server.origin(), &lastWords);
        QVERIFY(device.write("12"));
        QTRY_COMPARE(outcomeLines(logMessages(*m)).size(), 2);
        QTest::qWait(50);
        const QStringList problems = logMessages(*m).filter(QStringLiteral("press record"));
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems[0].startsWith(QStringLiteral("The press record cannot be written to ") +
                                        folder + QStringLiteral(": ")),
                 qPrintable(problems[0]));
        QStringList rest = otherLines(logMessages(*m));
        rest.removeAll(problems[0]);
        QCOMPARE(rest, (QStringList{QStringLiteral("Connected to ") + device.slavePath() +
                                        QStringLiteral(" at 115200 baud"),
                                    received('1'), received('2')}));
        m.reset();
        QCOMPARE(lastWords, QStringList{QStringLiteral("2 rows could not be written to the press "
                                                       "record in ") +
                                        folder});
    }
};

QTEST_MAIN(PressRecordTest)
#include "test_press_record.moc"
