#pragma once

#include <QString>

// What a test can see of this process (and its children) from /proc: which descriptors are
// open, which threads run and how long they ran.

// Descriptors of this process that refer to `path` (resolved through /proc/self/fd).
int openDescriptorsOn(const QString& path);
// Threads of this process named `name`, from /proc/self/task.
int threadsNamed(const QString& name);
// The same for process `pid` (a child), from /proc/PID/task.
int threadsNamedIn(qint64 pid, const QString& name);
// The time threads of this process named `name` have run, from /proc/self/task, in
// nanoseconds.
qint64 threadsRunTimeNs(const QString& name);
// The write(2) calls (and the like) threads of this process named `name` have made, from the
// "syscw" of /proc/self/task/TID/io.
qint64 threadsWriteCalls(const QString& name);
// The application's read loops.
inline int readThreadCount() {
    return threadsNamed(QStringLiteral("tapwarden-read"));
}
