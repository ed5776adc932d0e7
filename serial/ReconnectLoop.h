#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// The pace of waiting for a box: an attempt every `interval` (the first one `interval` after
// start(), not at once) until one succeeds or stop(). A hint that something under /dev changed
// tries at once, and while the box is there but refuses to open, again every 10 ms a few times:
// udev sets a new node's group and mode a few milliseconds after the node appears, and an open
// before that is refused. Main thread; the waits never block the event loop.
class ReconnectLoop : public QObject {
    Q_OBJECT
public:
    enum class Attempt { reconnected, notListed, openFailed };
    // One try. `quiet`: a hint's, which may fall in the moment before udev has set the node up,
    // so its failures are not to be told.
    using Try = std::function<Attempt(bool quiet)>;

    ReconnectLoop(std::chrono::milliseconds interval, Try attempt, QObject* parent = nullptr);

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Something under /dev or in udev's tty subsystem changed: while running, try at once.
    void hint();

    static constexpr int settleRetries = 20;
    static constexpr auto settleInterval = std::chrono::milliseconds(10);

private:
    void tick();
    void settle();

    Try m_attempt;
    bool m_running = false;
    QTimer m_tick;   // the next attempt at the pace
    QTimer m_settle; // the next quick retry after a hint
    int m_settleRetriesLeft = 0;
};
