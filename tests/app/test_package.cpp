// The Debian package, built from this build directory as `make package` builds it: its files,
// its control fields, its dependencies against what the program links and the libcurl it
// needs, its documents, and what lintian and the desktop's own validators make of it.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>

namespace {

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
        process.waitForFinished();
        result.err = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return result;
    }
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

#define QVERIFY_RUN(r) QVERIFY2((r).ok, qPrintable((r).out + (r).err))

// Skips the current check, saying what to install, when `tool` is not on this machine.
#define REQUIRE_TOOL(tool)                                                                         \
    do {                                                                                           \
        if (QStandardPaths::findExecutable(QStringLiteral(tool)).isEmpty())                        \
            QSKIP(tool " is missing: scripts/install-deps --test installs it");                    \
    } while (false)

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The paragraphs of a Debian control-style file (DEP-5 copyright), each a map of field name to
// value; a continuation line keeps its leading space, so " ." and the indentation stay visible.
QList<QMap<QString, QString>> paragraphs(const QString& text) {
    QList<QMap<QString, QString>> result;
    QMap<QString, QString> current;
    QString field;
    for (const QString& line : text.split('\n')) {
        if (line.trimmed().isEmpty()) {
            if (!current.isEmpty())
                result << current;
            current.clear();
        } else if (line.startsWith(' ') || line.startsWith('\t')) {
            current[field] += '\n' + line;
        } else {
            field = line.section(':', 0, 0);
            current[field] = line.section(':', 1).trimmed();
        }
    }
    if (!current.isEmpty())
        result << current;
    return result;
}

} // namespace

class PackageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (TAPWARDEN_SANITIZED)
            QSKIP("A sanitized build is not for installing; the plain build checks the package.");
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf", "gzip"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing: scripts/install-deps installs it")
                                    .arg(QLatin1String(tool))));
        out = std::make_unique<QTemporaryDir>();
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(out->isValid() && root->isValid());

        // Into a directory of its own, so that it leaves what `make package` made alone.
        const Run pack = run(
            QStringLiteral("cpack"),
            {"-G", "DEB", "--config", TAPWARDEN_BUILD_DIR "/CPackConfig.cmake", "-B", out->path()},
            240000);
        QVERIFY_RUN(pack);
        const QStringList debs = QDir(out->path()).entryList({"*.deb"}, QDir::Files);
        QCOMPARE(debs,
                 QStringList{"tapwarden_" TAPWARDEN_VERSION "_" + debianArchitecture() + ".deb"});
        deb = out->filePath(debs.front());
        QVERIFY_RUN(run(QStringLiteral("dpkg-deb"), {"--extract", deb, root->path()}));
    }

    void contents() {
        QCOMPARE(field("Package"), QStringLiteral("tapwarden"));
        QCOMPARE(field("Version"), QStringLiteral(TAPWARDEN_VERSION));
        QCOMPARE(field("Architecture"), debianArchitecture());
        QVERIFY(!field("Maintainer").isEmpty());
        QVERIFY(!field("Description").isEmpty());

        // Exactly these files, nothing of the build or the tests.
        const Run contents = run(QStringLiteral("dpkg-deb"), {"--contents", deb});
        QVERIFY_RUN(contents);
        QStringList files;
        for (const QString& line : contents.out.split('\n', Qt::SkipEmptyParts))
            if (!line.startsWith('d'))
                files << line.section(' ', -1);
        files.sort();
        QCOMPARE(files, (QStringList{
                            "./usr/bin/tapwarden",
                            "./usr/lib/systemd/user/tapwarden.service",
                            "./usr/share/applications/tapwarden.desktop",
                            "./usr/share/doc/tapwarden/README.md.gz",
                            "./usr/share/doc/tapwarden/changelog.gz",
                            "./usr/share/doc/tapwarden/copyright",
                            "./usr/share/icons/hicolor/scalable/apps/tapwarden.svg",
                            "./usr/share/lintian/overrides/tapwarden",
                            "./usr/share/man/man1/tapwarden.1.gz",
                            "./usr/share/metainfo/io.github.tapwarden.tapwarden.metainfo.xml",
                        }));

        // The stripped program still runs.
        const Run version = run(root->filePath("usr/bin/tapwarden"), {"--version"});
        QVERIFY_RUN(version);
        QCOMPARE(version.out, QStringLiteral("tapwarden " TAPWARDEN_VERSION "\n"));

        // The unit starts the program headless from the remembered settings.
        const QStringList lines =
            readText(root->filePath("usr/lib/systemd/user/tapwarden.service")).split('\n');
        QVERIFY(lines.contains(QStringLiteral("ExecStart=tapwarden --headless")));
        QVERIFY(lines.contains(QStringLiteral("Restart=on-failure")));
    }

    void dependencies() {
        const QString depends = field("Depends");
        // Every library the program links comes from a package it depends on.
        QSet<QString> names;
        for (const QString& item : depends.split(QRegularExpression(QStringLiteral("[,|]"))))
            names.insert(item.trimmed().section(' ', 0, 0).section(':', 0, 0));
        const Run dynamic =
            run(QStringLiteral("readelf"), {"--dynamic", root->filePath("usr/bin/tapwarden")});
        QVERIFY_RUN(dynamic);
        const QRegularExpression needed(QStringLiteral("\\(NEEDED\\).*\\[(.+)\\]"));
        int libraries = 0;
        for (const auto& match : needed.globalMatch(dynamic.out)) {
            const QString owner = owningPackage(match.captured(1));
            QVERIFY2(!owner.isEmpty(), qPrintable(match.captured(1)));
            QVERIFY2(names.contains(owner),
                     qPrintable(match.captured(1) + " comes from " + owner +
                                ", which Depends does not name: " + depends));
            ++libraries;
        }
        QVERIFY(libraries > 0);

        // libcurl's symbols would allow any libcurl of the last many years; the options the
        // notifier sets need the one the build requires, and no weaker bound is shown beside it.
        const QRegularExpression curl(QStringLiteral("(?:^|[,|])\\s*libcurl4 \\(([^)]*)\\)"));
        int bounds = 0;
        for (const auto& match : curl.globalMatch(depends)) {
            const QString bound = match.captured(1);
            QVERIFY2(bound.startsWith(QLatin1String(">= ")) &&
                         run(QStringLiteral("dpkg"),
                             {"--compare-versions", bound.mid(3), "ge", TAPWARDEN_CURL_MINIMUM})
                             .ok,
                     qPrintable(depends));
            ++bounds;
        }
        QVERIFY2(bounds == 1, qPrintable(depends));
    }

    // Lintian has its say on the whole package: policy, hardening, the documents, the man page.
    // Any tag at all fails; what it would get wrong is overridden in the package, with a reason.
    void lintianFindsNothing() {
        REQUIRE_TOOL("lintian");
        const Run lintian =
            run(QStringLiteral("lintian"), {"--pedantic", "--display-info", deb}, 240000);
        QVERIFY2(lintian.ok && lintian.out.isEmpty(), qPrintable(lintian.out + lintian.err));
    }

    // Lintian cannot tell, with the fortification overridden: the program's own code is built
    // with Debian's hardening, from dpkg-buildflags.
    void programIsHardened() {
        const QJsonDocument commands = QJsonDocument::fromJson(
            readText(TAPWARDEN_BUILD_DIR "/compile_commands.json").toUtf8());
        QVERIFY(commands.isArray());
        int sources = 0;
        for (const QJsonValue& entry : commands.array()) {
            const QString file = entry[QLatin1String("file")].toString();
            if (!QRegularExpression(QStringLiteral("/(app|manager|serial|reactions)/[^/]+\\.cpp$"))
                     .match(file)
                     .hasMatch())
                continue;
            const QString command = entry[QLatin1String("command")].toString();
            for (const char* flag : {"-D_FORTIFY_SOURCE=", "-fstack-protector-strong"})
                QVERIFY2(command.contains(QLatin1String(flag)),
                         qPrintable(file + " is built without " + flag));
            ++sources;
        }
        QVERIFY(sources > 10);
        // And linked with it: lintian checks relro and bind-now on the program itself.
        const Run symbols = run(QStringLiteral("readelf"),
                                {"--wide", "--dyn-syms", root->filePath("usr/bin/tapwarden")});
        QVERIFY_RUN(symbols);
        QVERIFY(symbols.out.contains(QLatin1String("__stack_chk_fail")));
    }

    void metadata() {
        REQUIRE_TOOL("appstreamcli");
        REQUIRE_TOOL("desktop-file-validate");
        const QString desktop = root->filePath("usr/share/applications/tapwarden.desktop");
        const Run desktopCheck = run(QStringLiteral("desktop-file-validate"), {desktop});
        QVERIFY2(desktopCheck.ok && desktopCheck.out.isEmpty(),
                 qPrintable(desktopCheck.out + desktopCheck.err));

        const QString metainfo =
            root->filePath("usr/share/metainfo/io.github.tapwarden.tapwarden.metainfo.xml");
        const Run validate = run(QStringLiteral("appstreamcli"),
                                 {"validate", "--pedantic", "--no-net", "--no-color", metainfo});
        // Every issue, pedantic ones too, is a line of its own: "P: id:line: tag".
        const QRegularExpression issue(QStringLiteral("^[EWIP]: "),
                                       QRegularExpression::MultilineOption);
        QVERIFY2(validate.ok && !issue.match(validate.out).hasMatch(),
                 qPrintable(validate.out + validate.err));

        // What the validator does not check: the file is named after the id, the launchable
        // is the desktop file shipped beside it, and the newest release is this version.
        QMap<QString, QString> first; // element -> its first text, or version for a release
        QXmlStreamReader xml(readText(metainfo));
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QString name = xml.name().toString();
            if (first.contains(name))
                continue;
            if (name == QLatin1String("release"))
                first[name] = xml.attributes().value(QLatin1String("version")).toString();
            else if (name == QLatin1String("id") || name == QLatin1String("launchable"))
                first[name] = xml.readElementText();
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(first.value("id") + ".metainfo.xml", QFileInfo(metainfo).fileName());
        QCOMPARE(first.value("launchable"), QFileInfo(desktop).fileName());
        QCOMPARE(first.value("release"), QStringLiteral(TAPWARDEN_VERSION));
    }

    void documents() {
        // The changelog is one dpkg reads, and its newest entry is this version.
        const Run changelog = run(QStringLiteral("gzip"),
                                  {"-dc", root->filePath("usr/share/doc/tapwarden/changelog.gz")});
        QVERIFY_RUN(changelog);
        QTemporaryDir plain;
        QFile text(plain.filePath("changelog"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(changelog.out.toUtf8());
        text.close();
        const Run parsed = run(QStringLiteral("dpkg-parsechangelog"),
                               {"-l", text.fileName(), "--show-field", "Version"});
        QVERIFY_RUN(parsed);
        QCOMPARE(parsed.out.trimmed(), QStringLiteral(TAPWARDEN_VERSION));

        // The copyright file is machine-readable, every licence it names is given, and the
        // program's is the text of LICENSE, whole.
        const QList<QMap<QString, QString>> copyright =
            paragraphs(readText(root->filePath("usr/share/doc/tapwarden/copyright")));
        QVERIFY(copyright.size() >= 3);
        QCOMPARE(copyright.front().value("Format"),
                 QStringLiteral("https://www.debian.org/doc/packaging-manuals/"
                                "copyright-format/1.0/"));
        QMap<QString, QString> licences; // short name -> text
        QString programLicence;
        QString programCopyright;
        for (const auto& paragraph : copyright.mid(1)) {
            const QString name = paragraph.value("License").section('\n', 0, 0);
            QVERIFY2(!name.isEmpty(), qPrintable(paragraph.keys().join(' ')));
            if (paragraph.contains("Files")) {
                if (paragraph.value("Files") == QLatin1String("*")) {
                    programLicence = name;
                    programCopyright = paragraph.value("Copyright");
                }
            } else {
                licences[name] = paragraph.value("License").section('\n', 1);
            }
        }
        for (const auto& paragraph : copyright)
            if (paragraph.contains("Files"))
                QVERIFY2(licences.contains(paragraph.value("License")),
                         qPrintable(paragraph.value("License") + " has no text"));

        const QString license = readText(TAPWARDEN_SOURCE_DIR "/LICENSE");
        const QRegularExpressionMatch terms =
            QRegularExpression(QStringLiteral("Copyright \\(c\\) ([^\n]+)\n\n(.+)"),
                               QRegularExpression::DotMatchesEverythingOption)
                .match(license);
        QVERIFY(terms.hasMatch());
        QCOMPARE(programCopyright, terms.captured(1));
        QString given = licences.value(programLicence);
        given.replace(QStringLiteral("\n .\n"), QStringLiteral("\n\n"));
        given.replace(QStringLiteral("\n "), QStringLiteral("\n"));
        QCOMPARE(given.trimmed(), terms.captured(2).trimmed());
    }

    // The user unit as systemd reads it: no warning of systemd-analyze verify, and a fence
    // that its security check rates as "OK" or better. The program it names is the packaged
    // one; the check of the manual page is left to manPage().
    void userUnitPassesSystemd() {
        REQUIRE_TOOL("systemd-analyze");
        QString unit = readText(root->filePath("usr/lib/systemd/user/tapwarden.service"));
        QVERIFY(!unit.isEmpty());
        // What would shut the box out or keep the settings and the record from being written.
        QVERIFY2(!unit.contains(QLatin1String("\nPrivateDevices=")), "it would hide the box");
        const QRegularExpression writable(QStringLiteral("^ReadWritePaths=(.*)$"),
                                          QRegularExpression::MultilineOption);
        const QStringList paths = writable.match(unit).captured(1).split(u' ');
        for (const char* folder :
             {"%h/.config/tapwarden", "%h/.local/share/tapwarden", "%t/tapwarden"})
            QVERIFY2(paths.contains(QLatin1String(folder)), qPrintable(paths.join(u' ')));
        // ProtectSystem=strict leaves the home folders writable: only this fences them in.
        QVERIFY(unit.contains(QLatin1String("\nProtectHome=read-only\n")));

        QTemporaryDir runtime; // a user's manager needs one, even for a check
        QVERIFY(runtime.isValid());
        unit.replace(QStringLiteral("\nExecStart=tapwarden "),
                     "\nExecStart=" + root->filePath("usr/bin/tapwarden") + u' ');
        const QString copy = runtime.filePath("tapwarden.service");
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(unit.toUtf8());
        file.close();
        QProcess verify;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        verify.setProcessEnvironment(environment);
        verify.start(QStringLiteral("systemd-analyze"), {"verify", "--user", "--man=no", copy});
        QVERIFY(verify.waitForFinished(60000));
        const QString said =
            QString::fromUtf8(verify.readAllStandardOutput() + verify.readAllStandardError());
        QVERIFY2(verify.exitStatus() == QProcess::NormalExit && verify.exitCode() == 0 &&
                     said.isEmpty(),
                 qPrintable(said));

        const Run security =
            run(QStringLiteral("systemd-analyze"), {"security", "--offline=yes", copy});
        const QRegularExpressionMatch level =
            QRegularExpression(QStringLiteral("Overall exposure level for tapwarden.service: "
                                              "([0-9.]+) "))
                .match(security.out);
        QVERIFY2(level.hasMatch(), qPrintable(security.out + security.err));
        // systemd's bands: below 1 SAFE, below 5 OK, below 7.5 MEDIUM, below 9 EXPOSED, then
        // UNSAFE (9.6 with no fence at all).
        QVERIFY2(level.captured(1).toDouble() < 5.0, qPrintable(security.out));
    }

    // The man page is one that groff reads without a warning.
    void manPage() {
        REQUIRE_TOOL("groff");
        const Run page = run(QStringLiteral("gzip"),
                             {"-dc", root->filePath("usr/share/man/man1/tapwarden.1.gz")});
        QVERIFY_RUN(page);
        QVERIFY(page.out.startsWith(QStringLiteral(".TH TAPWARDEN 1 ")));
        QProcess groff;
        groff.start(QStringLiteral("groff"), {"-man", "-Tutf8", "-ww", "-z"});
        groff.write(page.out.toUtf8());
        groff.closeWriteChannel();
        QVERIFY(groff.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(groff.readAllStandardError()), QString());
    }

private:
    QString field(const char* name) const {
        const Run r = run(QStringLiteral("dpkg-deb"), {"-f", deb, QLatin1String(name)});
        return r.ok ? r.out.trimmed() : QString();
    }

    static QString debianArchitecture() {
        return run(QStringLiteral("dpkg"), {"--print-architecture"}).out.trimmed();
    }

    // The installed package that holds the library `soname` for this machine's architecture,
    // without its architecture: another architecture's copy (such as the 32-bit libc that
    // compilers' multilib packages bring) is not what the program loads.
    static QString owningPackage(const QString& soname) {
        const QString multiarch =
            run(QStringLiteral("dpkg-architecture"), {"-qDEB_HOST_MULTIARCH"}).out.trimmed();
        const Run r =
            run(QStringLiteral("dpkg-query"), {"--search", "*/" + multiarch + '/' + soname});
        return r.ok ? r.out.section('\n', 0, 0).section(':', 0, 0) : QString();
    }

    std::unique_ptr<QTemporaryDir> out;  // the package
    std::unique_ptr<QTemporaryDir> root; // its files, unpacked
    QString deb;
};

QTEST_GUILESS_MAIN(PackageTest)
#include "test_package.moc"
