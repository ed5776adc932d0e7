#pragma once

#include "manager/Inbox.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class RecordWriter;
class ServerNotifier;
class SoundTrigger;

// The options a press is handled with, as the main thread last set them.
struct PressOptions {
    bool playSound = true;
    bool makeApiRequest = true;
    // The prefix and "/api/v1/usbserial/", fully encoded, to which the character is added;
    // empty when the prefix cannot make a request.
    QByteArray urlBase;
    // The same as text, for the "Invalid URL: " line.
    QString urlText;
    // None until a playable sound has been prepared, and never while sound is off from the
    // start.
    std::shared_ptr<SoundTrigger> sound;
    // The question being played (SerialPortManager::question()), for the press record.
    quint64 question = 1;
};

// What a read loop needs to react to a press without waiting for the main thread: the options,
// the sound, the notifier, and the inbox through which its lines reach the log. One per manager,
// shared with its read loops, which may outlive it for a moment.
struct PressPath {
    // Any thread: a copy, taken under a short lock.
    PressOptions options() const {
        std::lock_guard guard(m_optionsLock);
        return m_options;
    }
    // Any thread: counts the changes, so that a read loop copies the options only when they
    // have changed since its last copy, not for every press.
    quint64 optionsVersion() const { return m_optionsVersion.load(std::memory_order_acquire); }
    // Main thread, on every change of an option.
    void setOptions(PressOptions options) {
        std::lock_guard guard(m_optionsLock);
        m_options = std::move(options);
        m_optionsVersion.fetch_add(1, std::memory_order_release);
    }

    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<ServerNotifier> notifier;
    std::shared_ptr<RecordWriter> record; // none when presses are not recorded
    std::atomic<quint64> nextPressId{1};
    // Made once per manager, before any read loop starts: with a press's id, its key, unique
    // across runs.
    QByteArray runId;

private:
    mutable std::mutex m_optionsLock;
    PressOptions m_options;
    std::atomic<quint64> m_optionsVersion{0};
};
