#pragma once

#include "serial/PortDiscovery.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// The seams of a SerialPortManager, with production defaults: tests hand in their own device
// list or device tree, sound file, server time-out and a quicker reconnect pace.
struct ManagerOptions {
    static inline const QString defaultSoundLocation = QStringLiteral(":/08-fastest_player.wav");

    // Empty: the platform's discovery. Ports from here have no description and no identity, so
    // reconnecting waits for the same path.
    std::function<QStringList()> portSource;
    // Where the platform's discovery looks (Linux): the tty class of sysfs and the nodes.
    QString sysfsRoot = discovery::defaultSysfsRoot;
    QString devRoot = discovery::defaultDevRoot;
    // Hot-plug events (inotify on devRoot, udev's monitor where udevd runs) keep the list
    // current and bring a box back as soon as it appears. Off, or with no source working, the
    // list is refreshed every reconnectInterval instead.
    bool hotplugEvents = true;
    QString soundLocation = defaultSoundLocation;
    // Where the sound's messages go ("Failed to load sound: ..."), on whichever thread has them;
    // empty: standard output.
    std::function<void(const QString& line)> soundMessages{};
    // How long after its read a press may still be reported: waiting its turn and in flight
    // together. A press past it ends as timed out and is never sent late.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
    // A PEM file of the certificate authorities the server's certificate is checked against;
    // empty: the system's.
    QByteArray certificateAuthorities{};
    std::chrono::milliseconds reconnectInterval = std::chrono::milliseconds(500);
    // Where every press is recorded (PressRecord); empty: nowhere. The application gives
    // PressRecord::defaultDirectory().
    QString pressRecordDirectory{};
    // Where what the manager says as it goes with its log goes (the rows of the press record
    // that could not be written); empty: standard error. Not used after finish().
    std::function<void(const QString& line)> lastWords{};
};
