/*
 * Builds a SerialPortManager over a made-up list of ports, together with the Settings that fill
 * it, and reads or writes the settings file directly, so that a test can prepare the file before
 * making a Rig.
 */
#pragma once

#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "support/ManagerOnPorts.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTest>

#include <memory>

// A manager that lists `ports` (changeable), with its settings in `configDir`, as the window
// and the headless run make them: settings first, handed in before the first refresh.
struct Rig {
    Rig(const QString& configDir, QStringList initialPorts) : ports(std::move(initialPorts)) {
        SerialPortManager::Options options;
        // Reads `ports` through `this` at each call, so a change to the list shows the next time
        // the manager asks. The rig must therefore stay where it was built.
        options.portSource = [this] { return ports; };
        manager = std::make_unique<SerialPortManager>(options);
        settings = new Settings(configDir, manager.get());
        settings->restoreInto(*manager);
    }
    SerialPortManager& operator*() const { return *manager; }
    SerialPortManager* operator->() const { return manager.get(); }

    // Declared before the manager and so destroyed after it: the port source has a list for as
    // long as the manager lives.
    QStringList ports;
    std::unique_ptr<SerialPortManager> manager;
    Settings* settings = nullptr;
};

// A missing file and an empty one both give an empty array.
inline QByteArray fileText(const QString& configDir) {
    QFile file(Settings::filePathIn(configDir));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held, making its folder if needed. A failed check returns from this
// function only, not from the calling test.
inline void writeFile(const QString& configDir, const QByteArray& text) {
    const QString path = Settings::filePathIn(configDir);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

inline const QStringList twoBoxes{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};
