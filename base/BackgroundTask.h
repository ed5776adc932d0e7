#pragma once

#include <functional>

// Starts `body` on a thread of its own, detached: nobody joins it, so the main thread can never
// be stuck waiting for a loop that is itself waiting for the main thread. The body must own
// (through shared pointers) everything it touches. `name` (at most 15 characters) shows in
// debuggers and in /proc. False when no thread could be started.
bool startBackgroundTask(const char* name, std::function<void()> body);
