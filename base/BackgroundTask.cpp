/*
 * Runs a callable on its own thread, reporting a failed start as false.
 */
#include "base/BackgroundTask.h"

#include <system_error>
#include <thread>

#include <pthread.h>

bool startBackgroundTask(const char* name, std::function<void()> body) {
    try {
        std::thread thread(std::move(body));
        ::pthread_setname_np(thread.native_handle(), name);
        // A std::thread destroyed while still joinable would terminate the process.
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false; // the system has no thread to spare
    }
}
