#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <QFile>
#include <QStringList>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

// A runtime folder of the child's own in `home` (as $XDG_RUNTIME_DIR: its user's alone, mode
// 0700, owned by whoever owns `home`), so that each run's command channel is its own and no
// test's program meets another's, nor the user's own Tapwarden.
inline QString privateRuntimeDir(const QString& home) {
    const QString dir = home + QStringLiteral("/runtime");
    const QByteArray path = QFile::encodeName(dir);
    ::mkdir(path.constData(), 0700);
    struct stat owner {};
    if (::stat(QFile::encodeName(home).constData(), &owner) == 0) [[maybe_unused]]
        const int changed = ::chown(path.constData(), owner.st_uid, owner.st_gid);
    return dir;
}

// The environment for the built program started as a child: no display (or, with `offscreen`,
// Qt's offscreen one, for the window), and its settings, press record and runtime folder under
// `home`.
inline QProcessEnvironment programEnvironment(const QString& home, bool offscreen = false) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    if (offscreen)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), privateRuntimeDir(home));
    return environment;
}

// SIGTERM, SIGINT and SIGHUP at their defaults in `process`'s child, whatever the tests were
// started with (nohup, a background job of a script): the program leaves one that is ignored
// when it starts ignored.
inline void withDefaultQuitSignals(QProcess& process) {
    process.setChildProcessModifier([] {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int number : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(number, &standard, nullptr);
    });
}

// What a run of the program said and how it ended.
struct ProgramRun {
    int exitCode = -1; // -1: it crashed, or did not end within 30 s and was killed
    QString out;
    QString err;
};

// `program` with `arguments` and `environment`, to its end. With `serveEvents`, this process's
// event loop runs meanwhile, for a window of the test's that the program talks to.
inline ProgramRun runProgram(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& environment, bool serveEvents = false) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    ProgramRun run;
    const bool ended =
        serveEvents ? QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 30000)
                    : child.waitForFinished(30000);
    if (!ended) {
        child.kill();
        child.waitForFinished();
        return run;
    }
    if (child.exitStatus() == QProcess::NormalExit)
        run.exitCode = child.exitCode();
    run.out = QString::fromLocal8Bit(child.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(child.readAllStandardError());
    return run;
}
