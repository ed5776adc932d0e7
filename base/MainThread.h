#pragma once

// The main thread's side of the hand-off: every manager property lives on the main thread;
// background work reaches it only through postToMainThread, and never waits for it.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Any thread: runs `step` on the main thread soon, in the order steps were posted, and returns
// at once. False (and `step` is dropped here) once the application is going away.
bool postToMainThread(std::function<void()> step);

// A loop on the main thread: `step` runs every `interval` after the previous step has finished,
// until it returns false or the loop is cancelled. The waits never block the event loop.
class MainThreadLoop : public QObject {
    Q_OBJECT
public:
    MainThreadLoop(std::chrono::milliseconds interval, std::function<bool()> step,
                   QObject* parent = nullptr);
    void start();
    void cancel();

private:
    QTimer m_timer;
    std::function<bool()> m_step;
};
