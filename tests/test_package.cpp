// The Debian package, built from this build directory as `make package` builds it: its files,
// its control fields, its dependencies against what the program links, and what it ships
// checked by the desktop's own validators.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The outcome of one child process. When the program cannot be started or runs out of time, ok
// stays false, out stays empty and err holds the reason, so a caller can print both texts without
// asking which case it was.
struct Run {
    bool ok = false; // ran and exited with status 0
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& arguments, int timeoutMs = 60000) {
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed child to go, so that the QProcess is not destroyed while it still
        // runs.
        process.waitForFinished();
        result.err = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return result;
    }
    // The exit code means something only after a normal exit, so a crash has to be ruled out as
    // well.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// A macro rather than a function, because QVERIFY2 fails a test by returning from the function it
// stands in; inside a helper it would leave only the helper.
#define QVERIFY_RUN(r) QVERIFY2((r).ok, qPrintable((r).out + (r).err))

} // namespace

class PackageTest : public QObject {
    Q_OBJECT
private slots:
    void debianPackage() {
        // An ordinary if, not #if, so the macro must be defined with a value in every build,
        // sanitized or not.
        if (TAPWARDEN_SANITIZED)
            QSKIP("A sanitized build is not for installing; the plain build checks the package.");
        // A missing tool fails the test with a hint instead of skipping it, and does so before the
        // slow packaging step.
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate",
                                 "appstreamcli", "readelf", "gzip", "groff"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing: scripts/install-deps --test "
                                               "installs it")
                                    .arg(QLatin1String(tool))));
        QTemporaryDir out;
        QVERIFY(out.isValid());

        // Into a directory of its own, so that it leaves what `make package` made alone.
        const Run pack = run(
            QStringLiteral("cpack"),
            {"-G", "DEB", "--config", TAPWARDEN_BUILD_DIR "/CPackConfig.cmake", "-B", out.path()},
            240000);
        QVERIFY_RUN(pack);
        // Comparing the whole list demands exactly one package with exactly this name; a second
        // .deb would fail too. QCOMPARE returns on a mismatch, so front() below never meets an
        // empty list.
        const QStringList debs = QDir(out.path()).entryList({"*.deb"}, QDir::Files);
        QCOMPARE(debs,
                 QStringList{"tapwarden_" TAPWARDEN_VERSION "_" + debianArchitecture() + ".deb"});
        const QString deb = out.filePath(debs.front());

        // Reads one control field of the built package. A failing dpkg-deb gives an empty string,
        // which the comparisons and the isEmpty() checks below turn into a failure.
        const auto field = [&](const char* name) {
            const Run r = run(QStringLiteral("dpkg-deb"), {"-f", deb, QLatin1String(name)});
            return r.ok ? r.out.trimmed() : QString();
        };
        QCOMPARE(field("Package"), QStringLiteral("tapwarden"));
        QCOMPARE(field("Version"), QStringLiteral(TAPWARDEN_VERSION));
        QCOMPARE(field("Architecture"), debianArchitecture());
        QVERIFY(!field("Maintainer").isEmpty());
        QVERIFY(!field("Description").isEmpty());

        // Exactly these files, nothing of the build or the tests.
        const Run contents = run(QStringLiteral("dpkg-deb"), {"--contents", deb});
        QVERIFY_RUN(contents);
        QStringList files;
        // A line reads like "-rwxr-xr-x root/root 1234 2024-01-01 00:00 ./usr/bin/tapwarden". A
        // leading d marks a directory, and the text after the last space is the path, which holds
        // as long as no packaged path contains a space.
        for (const QString& line : contents.out.split('\n', Qt::SkipEmptyParts))
            if (!line.startsWith('d'))
                files << line.section(' ', -1);
        files.sort();
        QCOMPARE(files, (QStringList{
                            "./usr/bin/tapwarden",
                            "./usr/lib/systemd/user/tapwarden.service",
                            "./usr/share/applications/tapwarden.desktop",
                            "./usr/share/icons/hicolor/scalable/apps/tapwarden.svg",
                            "./usr/share/man/man1/tapwarden.1.gz",
                            "./usr/share/metainfo/io.github.tapwarden.Tapwarden.metainfo.xml",
                        }));

        QTemporaryDir root;
        QVERIFY(root.isValid());
        // Unpacks the files without installing them, so this needs no root rights and runs no
        // maintainer scripts.
        QVERIFY_RUN(run(QStringLiteral("dpkg-deb"), {"--extract", deb, root.path()}));
        const QString binary = root.filePath("usr/bin/tapwarden");

        // Every library the program links comes from a package it depends on.
        const QSet<QString> depends = packageNames(field("Depends"));
        const Run dynamic = run(QStringLiteral("readelf"), {"--dynamic", binary});
        QVERIFY_RUN(dynamic);
        // From "(NEEDED)  Shared library: [libc.so.6]" this captures libc.so.6.
        const QRegularExpression needed(QStringLiteral("\\(NEEDED\\).*\\[(.+)\\]"));
        int libraries = 0;
        for (const auto& match : needed.globalMatch(dynamic.out)) {
            const QString owner = owningPackage(match.captured(1));
            // Checked before the lookup because an empty Depends field splits into one empty name,
            // which an empty owner would match.
            QVERIFY2(!owner.isEmpty(), qPrintable(match.captured(1)));
            QVERIFY2(depends.contains(owner),
                     qPrintable(match.captured(1) + " comes from " + owner +
                                ", which Depends does not name: " + field("Depends")));
            ++libraries;
        }
        // Had the pattern matched nothing, the loop would have checked nothing and passed.
        QVERIFY(libraries > 0);

        // The stripped program still runs.
        const Run version = run(binary, {"--version"});
        QVERIFY_RUN(version);
        QCOMPARE(version.out, QStringLiteral("tapwarden " TAPWARDEN_VERSION "\n"));

        QVERIFY_RUN(run(QStringLiteral("desktop-file-validate"),
                        {root.filePath("usr/share/applications/tapwarden.desktop")}));
        QVERIFY_RUN(
            run(QStringLiteral("appstreamcli"),
                {"validate", "--no-net",
                 root.filePath("usr/share/metainfo/io.github.tapwarden.Tapwarden.metainfo.xml")}));
        // The page is a compressed man page that groff reads without a warning.
        const Run page = run(QStringLiteral("gzip"),
                             {"-dc", root.filePath("usr/share/man/man1/tapwarden.1.gz")});
        QVERIFY_RUN(page);
        QVERIFY(page.out.startsWith(QStringLiteral(".TH TAPWARDEN 1 ")));
        // Driven by hand because run() has no way to feed standard input.
        QProcess groff;
        groff.start(QStringLiteral("groff"), {"-man", "-ww", "-z"});
        groff.write(page.out.toUtf8());
        // The end of input tells groff that the page is complete; without it groff would wait for
        // more until the time-out.
        groff.closeWriteChannel();
        QVERIFY(groff.waitForFinished(30000));
        // Warnings go to standard error, so any text there fails the test.
        QCOMPARE(QString::fromUtf8(groff.readAllStandardError()), QString());

        // The unit starts the program headless from the remembered settings.
        QFile unit(root.filePath("usr/lib/systemd/user/tapwarden.service"));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(unit.readAll()).split('\n');
        // Whole lines are compared, so a commented-out setting or one with extra arguments does
        // not count.
        QVERIFY(lines.contains(QStringLiteral("ExecStart=tapwarden --headless")));
        QVERIFY(lines.contains(QStringLiteral("Restart=on-failure")));
    }

private:
    static QString debianArchitecture() {
        return run(QStringLiteral("dpkg"), {"--print-architecture"}).out.trimmed();
    }

    // "libc6 (>= 2.34), libqt6core6 (>= 6.4.0) | foo" -> {libc6, libqt6core6, foo}
    static QSet<QString> packageNames(const QString& depends) {
        QSet<QString> names;
        // Alternatives split by | all count as dependencies. The cut at the space comes before the
        // cut at the colon: "libfoo:amd64 (>= 1:2.0)" becomes "libfoo:amd64" and then "libfoo", so
        // the colon of a version's epoch never matters.
        for (const QString& item : depends.split(QRegularExpression(QStringLiteral("[,|]"))))
            names.insert(item.trimmed().section(' ', 0, 0).section(':', 0, 0));
        return names;
    }

    // The installed package that holds the library `soname`, without its architecture.
    static QString owningPackage(const QString& soname) {
        // A result such as "libc6:amd64: /usr/lib/x86_64-linux-gnu/libc.so.6" gives libc6. If
        // several packages match, the first line decides.
        const Run r = run(QStringLiteral("dpkg-query"), {"--search", "*/" + soname});
        return r.ok ? r.out.section('\n', 0, 0).section(':', 0, 0) : QString();
    }
};

QTEST_GUILESS_MAIN(PackageTest)
#include "test_package.moc"
