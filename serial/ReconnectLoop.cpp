/*
 * Repeats an attempt until it reports a reconnection or stop() is called. A slow tick re-arms
 * itself after each miss, while a hint tries at once and, as long as the open fails, again at
 * short intervals. Both paths end through stop(), which silences both timers.
 */
#include "serial/ReconnectLoop.h"

ReconnectLoop::ReconnectLoop(std::chrono::milliseconds interval, Try attempt, QObject* parent)
    : QObject(parent), m_attempt(std::move(attempt)) {
    // Re-armed only after an attempt, so attempts are `interval` apart from one's end to the
    // next one's start.
    m_tick.setSingleShot(true);
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(interval);
    QObject::connect(&m_tick, &QTimer::timeout, this, &ReconnectLoop::tick);
    m_settle.setSingleShot(true);
    m_settle.setTimerType(Qt::PreciseTimer);
    m_settle.setInterval(settleInterval);
    QObject::connect(&m_settle, &QTimer::timeout, this, &ReconnectLoop::settle);
}

void ReconnectLoop::start() {
    m_running = true;
    // The first attempt comes one interval from now, unless a hint brings it sooner.
    m_tick.start();
}

void ReconnectLoop::stop() {
    m_running = false;
    m_tick.stop();
    m_settle.stop();
}

void ReconnectLoop::tick() {
    if (!m_running)
        return;
    if (m_attempt(false) == Attempt::reconnected)
        stop();
    else
        m_tick.start();
}

void ReconnectLoop::hint() {
    if (!m_running)
        return;
    m_settleRetriesLeft = settleRetries;
    settle();
}

void ReconnectLoop::settle() {
    if (!m_running)
        return;
    switch (m_attempt(true)) {
    case Attempt::reconnected:
        stop();
        break;
    case Attempt::openFailed:
        // Counted down before the test: a budget of 3 allows the hint's immediate attempt and two
        // more. The slow tick stays armed meanwhile.
        if (--m_settleRetriesLeft > 0)
            m_settle.start();
        break;
    case Attempt::notListed:
        break; // the event that brings it will tell
    }
}
