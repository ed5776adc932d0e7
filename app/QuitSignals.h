#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a closed terminal or ssh session) as a request to quit, told on
// the main thread: the handler only writes the signal's number into a pipe, which the event
// loop reads, so no thread is cut short in the middle of anything. The first signal of each
// kind is a request; a second of the same kind ends the process as it would have without this.
// A signal ignored when the program starts (nohup, a background job) is left ignored.
// One at a time; the handlers stay for the process's life, so that a signal during the quit
// itself is not the end of it.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the signals could not be taken over; they then end the process as usual.
    bool isWatching() const { return m_notifier != nullptr; }

signals:
    void quitRequested(int signal);

private:
    QSocketNotifier* m_notifier = nullptr;
};
