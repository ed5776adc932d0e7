// The writer behind the headless output, on a pipe that nobody reads for a while. In a test of
// its own: it starts a thread, which ThreadSanitizer refuses in a process that has started a
// child, as the other headless tests do.
#include "app/LineWriter.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

class LineWriterTest : public QObject {
    Q_OBJECT
private slots:
    // The writer behind the output, on a pipe that nobody reads for a while: writing never
    // waits, the lines that found no room are counted exactly, in their place, once the pipe
    // is read again, and the lines after them follow; also when lines come a few at a time.
    void linesLeftOutAreCounted_data() {
        QTest::addColumn<int>("batch");
        QTest::newRow("a line at a time") << 1;
        QTest::newRow("ten at a time") << 10;
    }
    void linesLeftOutAreCounted() {
        QFETCH(int, batch);
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        const auto closeEnds = qScopeGuard([&] {
            ::close(ends[0]);
            ::close(ends[1]);
        });
        QVERIFY(::fcntl(ends[1], F_SETPIPE_SZ, 4096) > 0);
        {
            LineWriter writer(
                ends[1], [](quint64 count) { return QByteArray::number(count) + " lost\n"; }, 8192);
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < 2000; i += batch) {
                QByteArray lines;
                for (int j = i; j < i + batch; ++j)
                    lines += QByteArray::number(j).rightJustified(63, '0') + '\n';
                writer.write(lines, quint64(batch));
            }
            qInfo("2000 lines handed over in %lld ms, the pipe not read", clock.elapsed());
            QVERIFY(!writer.flush(std::chrono::milliseconds(100)));

            ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
            QByteArray out;
            const auto drain = [&] {
                char buffer[4096];
                ssize_t n = 0;
                while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
                    out.append(buffer, n);
            };
            // Read until all that was handed over is out, then once more for its last write.
            QTRY_VERIFY((drain(), writer.flush(std::chrono::milliseconds(0))));
            drain();
            writer.write("after\n");
            QTRY_VERIFY((drain(), out.endsWith("after\n")));

            QList<QByteArray> lines = out.split('\n');
            QCOMPARE(lines.takeLast(), QByteArray());
            QCOMPARE(lines.takeLast(), QByteArray("after"));
            // In order from the first, nothing doubled, and each count is exactly the lines
            // missing where it stands (lines may also be left out before the writer's thread
            // first runs, and flow again in between or at the very end); the last count comes
            // out with the flush.
            int next = 0;
            int kept = 0;
            for (const QByteArray& line : lines) {
                if (line.endsWith(" lost")) {
                    const int count = line.chopped(5).toInt();
                    QVERIFY2(count > 0, line);
                    next += count;
                } else {
                    QCOMPARE(line.toInt(), next);
                    ++next;
                    ++kept;
                }
            }
            QCOMPARE(next, 2000);
            QVERIFY(kept > 0 && kept < 2000);
        }
    }
};

QTEST_GUILESS_MAIN(LineWriterTest)
#include "test_line_writer.moc"
