#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Helper processes of the test fixtures (audio servers, recorders): started with an environment
// of their own, ended for sure.
namespace childprocess {

// True when something accepts connections on the Unix socket at `path`.
bool socketAnswers(const QByteArray& path);

// Runs `args` with `env` (both complete), stdout and stderr to the given descriptors, stdin
// from /dev/null; -1 if it cannot be started. The child goes when this process dies.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int out, int err);

// Ends a child: SIGTERM, then SIGKILL if it is still there after `grace`; reaps it.
void stop(pid_t pid, std::chrono::milliseconds grace);

// This process's environment with XDG_RUNTIME_DIR and HOME set to `dir`, so that a server
// started with it keeps its sockets and files there, away from any the user runs.
std::vector<std::string> privateEnvironment(const std::string& dir);

// The last lines of the log file at `path`, joined with " | ": for a failure message.
QString logTail(const QString& path);

} // namespace childprocess
