// What the press record and the headless output cost.
//
//   rows          rows made as the main thread makes them (PressRecord::rowOf), staged and
//                 handed over 64 at a time (a turn of the inbox in a flood) or one at a time,
//                 and written by the record's thread: the main thread's time per row, rows a
//                 second through to the file, and the system calls a row costs the process
//                 (counted with strace -f -c, where it is installed)
//   held button   the program itself, headless, on a pseudo-terminal whose button repeats at
//                 115200 baud ("1\r\n", and a bare "1"), paced to 11,520 bytes/s as the line
//                 carries them, against a server on 127.0.0.1 that answers at once, and with
//                 requests off: megabytes an hour of record and of output, rows and lines per
//                 second, and whether every press is counted in the record
//
// --program PATH runs another build of the program (an older one, for a before and after);
// --seconds N runs each case for N seconds (20 by default). Nothing here fails.
#include "manager/PressRecord.h"
#include "manager/RecordWriter.h"
#include "support/PtyDevice.h"
#include "support/ThreadedHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <csignal>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The bytes a 115200-baud line carries each second (8N1: ten bits a byte).
constexpr double lineBytesPerSecond = 11520.0;

struct RowsRun {
    double mainUsPerRow = 0;  // making, staging and handing over
    double rowsPerSecond = 0; // through to the file
};

// `rows` rows of a press that the server answered, `perHandOver` to a hand-over, into a record
// in a temporary folder.
RowsRun writeRows(int rows, int perHandOver) {
    QTemporaryDir dir;
    RecordWriter writer(dir.path(), {});
    NotificationOutcome outcome;
    outcome.press.port = QStringLiteral("/dev/ttyUSB0");
    outcome.press.character = QStringLiteral("1");
    outcome.kind = NotificationOutcome::Kind::notified;
    outcome.httpStatus = 200;
    outcome.player = QStringLiteral("Team Red");
    outcome.clients = 3;
    outcome.roundTripUs = 412;
    outcome.sends = 1;
    outcome.lines.append({QStringLiteral("-> Server notified: player Team Red (3 SSE clients)"),
                          LogEntryType::apiResponse});
    const QDateTime base = QDateTime::currentDateTimeUtc();
    const auto start = Clock::now();
    Clock::duration main{};
    for (int i = 0; i < rows; ++i) {
        const auto before = Clock::now();
        outcome.press.id = quint64(i) + 1;
        outcome.press.readAt = base.addMSecs(i / 4);
        outcome.press.key = "9f3a5c7e1b2d4f60-" + QByteArray::number(i + 1);
        writer.stage(PressRecord::rowOf(outcome));
        if ((i + 1) % perHandOver == 0)
            writer.handOver();
        main += Clock::now() - before;
        // Presses one at a time: each row is written before the next comes.
        if (perHandOver == 1)
            std::this_thread::sleep_for(200us);
    }
    writer.finish(std::chrono::minutes(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {std::chrono::duration<double, std::micro>(main).count() / rows, rows / seconds};
}

// The system calls of writing `rows` rows (writeRows()), by name, from a run of this program
// under strace; empty if strace is not there or failed.
std::map<QString, qint64> syscallsOfRows(int rows, int perHandOver) {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        return {};
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("strace.txt"));
    QProcess process;
    process.start(strace, {"-f", "-c", "-o", out, QCoreApplication::applicationFilePath(),
                           "--rows-only", QString::number(rows), QString::number(perHandOver)});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::map<QString, qint64> calls;
    static const QRegularExpression line(
        QStringLiteral("^\\s*[\\d.]+\\s+[\\d.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?(\\w+)$"));
    for (const QString& text : QString::fromUtf8(file.readAll()).split(u'\n'))
        if (const auto match = line.match(text); match.hasMatch() && match.captured(2) != "total")
            calls[match.captured(2)] = match.captured(1).toLongLong();
    return calls;
}

void printRows(const char* what, int rows, int perHandOver) {
    const RowsRun run = writeRows(rows, perHandOver);
    std::printf("  %-34s main thread %5.2f us a row", what, run.mainUsPerRow);
    if (perHandOver > 1)
        std::printf(", %8.0f rows/s to the file", run.rowsPerSecond);
    // What a run costs beyond its fixed start and end: the difference of two lengths.
    const std::map<QString, qint64> shorter = syscallsOfRows(rows / 2, perHandOver);
    const std::map<QString, qint64> longer = syscallsOfRows(rows, perHandOver);
    if (shorter.empty() || longer.empty()) {
        std::printf("; system calls not counted (strace is not installed)\n");
        return;
    }
    std::vector<std::pair<double, QString>> perRow;
    double total = 0;
    for (const auto& [name, count] : longer) {
        if (name == QLatin1String("clock_nanosleep"))
            continue; // the benchmark's own pause between presses
        const double each =
            double(count - (shorter.count(name) ? shorter.at(name) : 0)) / (rows - rows / 2);
        if (each >= 0.005)
            perRow.push_back({each, name});
        total += std::max(each, 0.0);
    }
    std::sort(perRow.rbegin(), perRow.rend());
    std::printf("; %.3f system calls a row", total);
    for (size_t i = 0; i < perRow.size() && i < 4; ++i)
        std::printf("%s %s %.3f", i == 0 ? " (" : ",", qPrintable(perRow[i].second),
                    perRow[i].first);
    std::printf("%s\n", perRow.empty() ? "" : ")");
}

struct HeldRun {
    qint64 outputBytes = 0;
    qint64 recordBytes = 0;
    qint64 rows = 0;
    qint64 recordedPresses = 0; // the sum of the record's `presses` column
    qint64 pressesWritten = 0;  // the presses the device sent
    qint64 lines = 0;
    size_t requests = 0;
    double seconds = 0;
    bool ended = false;
};

// Writes `pattern` over and over into the device, `bytesPerSecond` of it, until `stop`.
qint64 pacedWriter(PtyDevice& device, const QByteArray& pattern, double bytesPerSecond,
                   const std::atomic<bool>& stop) {
    const QByteArray many = pattern.repeated(4096 / pattern.size() + 1);
    const auto start = Clock::now();
    qint64 written = 0;
    while (!stop.load()) {
        const double due =
            std::chrono::duration<double>(Clock::now() - start).count() * bytesPerSecond;
        qint64 owed = qint64(due) - written;
        while (owed > 0) {
            // From where the pattern stands, so that "1\r\n" stays whole across writes.
            const qsizetype offset = qsizetype(written % pattern.size());
            const qsizetype n = qsizetype(std::min<qint64>(owed, many.size() - offset - 1));
            if (!device.write(many.mid(offset, n)))
                return written;
            written += n;
            owed -= n;
        }
        std::this_thread::sleep_for(1ms);
    }
    return written;
}

// Fields of an RFC 4180 record file, just enough to sum one column (the rows written here
// quote only where they must).
void countRecord(const QString& path, int pressesColumn, HeldRun& run) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray all = file.readAll();
    run.recordBytes += all.size();
    bool quoted = false;
    int column = 0;
    qsizetype fieldStart = 0;
    bool header = true;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const char c = all[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == '\n')) {
            if (column == pressesColumn && !header)
                run.recordedPresses += all.mid(fieldStart, i - fieldStart).toLongLong();
            ++column;
            fieldStart = i + 1;
            if (c == '\n') {
                if (!header)
                    ++run.rows;
                header = false;
                column = 0;
            }
        }
    }
}

HeldRun heldButton(const QString& program, const QByteArray& pattern, bool requests,
                   std::chrono::seconds length) {
    HeldRun run;
    PtyDevice device;
    ThreadedHttpServer server(ThreadedHttpServer::blueAnswer, ThreadedHttpServer::Keep::count);
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList arguments{
        QStringLiteral("--headless"), QStringLiteral("--port"), device.slavePath(),
        QStringLiteral("--url"),      server.origin(),          QStringLiteral("--no-sound")};
    if (!requests)
        arguments << QStringLiteral("--no-api");
    process.start(program, arguments);
    if (!process.waitForStarted())
        return run;
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains("Connected to ") && waited.elapsed() < 30000) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }

    std::atomic<bool> stop{false};
    qint64 written = 0;
    const auto start = Clock::now();
    std::thread writer([&] { written = pacedWriter(device, pattern, lineBytesPerSecond, stop); });
    while (Clock::now() - start < length) {
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
    }
    stop = true;
    writer.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What is still in the pipe between the device and the program is read before it stops.
    while (device.unread() > 0 && Clock::now() - start < length + 10s) {
        process.waitForReadyRead(20);
        out += process.readAllStandardOutput();
    }
    // The last bytes may still wait in the terminal's input for the program to read them.
    for (const auto settled = Clock::now() + 300ms; Clock::now() < settled;) {
        process.waitForReadyRead(20);
        out += process.readAllStandardOutput();
    }
    ::kill(pid_t(process.processId()), SIGTERM);
    run.ended = process.waitForFinished(30000);
    out += process.readAllStandardOutput();
    if (!run.ended)
        process.kill();

    run.outputBytes = out.size();
    run.lines = out.count('\n');
    run.pressesWritten = pattern == "1"
                             ? written
                             : written / pattern.size() + (written % pattern.size() > 0 ? 1 : 0);
    run.requests = server.arrivalCount();
    const int pressesColumn = 11; // time,port,button,outcome,http_status,player,clients,
                                  // round_trip_ms,message,press_id,sends,presses
    QDirIterator files(home.filePath(QStringLiteral("data/tapwarden")), {"presses-*.csv"},
                       QDir::Files);
    while (files.hasNext())
        countRecord(files.next(), pressesColumn, run);
    return run;
}

void printHeld(const char* what, const HeldRun& run) {
    const double perHour = 3600.0 / std::max(run.seconds, 1e-9) / 1e6;
    std::printf("  %-28s record %8.2f MB/h (%7.0f rows/s)  output %8.2f MB/h (%7.0f lines/s)\n"
                "  %-28s presses %lld sent by the device, %lld in the record%s; %zu requests%s\n",
                what, double(run.recordBytes) * perHour, double(run.rows) / run.seconds,
                double(run.outputBytes) * perHour, double(run.lines) / run.seconds, "",
                qlonglong(run.pressesWritten), qlonglong(run.recordedPresses),
                run.pressesWritten == run.recordedPresses ? " (all)" : "", run.requests,
                run.ended ? "" : "; it did not end on SIGTERM");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QString program = QStringLiteral(TAPWARDEN_BINARY);
    std::chrono::seconds length = 20s;
    const QStringList arguments = QCoreApplication::arguments();
    // The rows alone, for strace to count.
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--rows-only")) {
        writeRows(arguments[2].toInt(), arguments[3].toInt());
        return 0;
    }
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--program"))
            program = arguments[++i];
        else if (arguments[i] == QLatin1String("--seconds"))
            length = std::chrono::seconds(arguments[++i].toInt());
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("Press record rows (a server's answer each):\n");
    printRows("a flood: 64 rows a hand-over", 50000, 64);
    printRows("one at a time, 200 us apart", 5000, 1);
    std::printf("Held button at 115200 baud (%s, %lld s a case):\n", qPrintable(program),
                qlonglong(length.count()));
    for (const bool requests : {true, false}) {
        for (const char* pattern : {"1\r\n", "1"}) {
            const HeldRun run = heldButton(program, pattern, requests, length);
            const QByteArray name =
                QByteArray(pattern == QByteArray("1") ? "\"1\"" : "\"1\\r\\n\"") +
                (requests ? ", server" : ", requests off");
            printHeld(name.constData(), run);
        }
    }
    std::fflush(stdout);
    return 0;
}
