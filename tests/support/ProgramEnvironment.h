#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <csignal>

// The environment for the built program started as a child: no display (or, with `offscreen`,
// Qt's offscreen one, for the window), and its settings and press record under `home`.
inline QProcessEnvironment programEnvironment(const QString& home, bool offscreen = false) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    if (offscreen)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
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
