#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <vector>

// A private PipeWire with its PulseAudio server (pipewire-pulse) and a null sink ("nullsink"),
// for measuring the program on PipeWire as on PulseAudio: its own session bus, PipeWire,
// WirePlumber (which links streams to the sink) and pipewire-pulse, all in a fresh temporary
// directory, away from any server the user runs. Needs the Debian packages pipewire,
// pipewire-pulse and wireplumber, dbus and pulseaudio-utils (pactl). Sets PULSE_SERVER like
// PulseAudioServer; construct it before the application object.
class PipeWireServer {
public:
    // Starts it all and waits until the pulse server answers and has the sink (up to about
    // 15 s). Never throws: on failure isRunning() is false and failure() says why.
    PipeWireServer();
    // Stops them all, restores PULSE_SERVER, removes the directory.
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    bool isRunning() const { return m_running; }
    QString failure() const { return m_failure; }
    // The value given to PULSE_SERVER, "unix:DIR/pulse/native".
    QString address() const { return m_address; }

private:
    pid_t start(const QString& program, const std::vector<std::string>& arguments,
                const QString& log);
    QString logTail(const QString& name) const;

    QTemporaryDir m_dir;
    std::vector<std::string> m_environment;
    std::vector<pid_t> m_children; // started first, stopped last
    bool m_running = false;
    QString m_address;
    QString m_failure;
    QByteArray m_previousServer;
    bool m_hadPreviousServer = false;
};
