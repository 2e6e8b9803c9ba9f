#pragma once

#include <functional>
#include <thread>

namespace hostsclean {

// Starts `work` on a thread of its own that takes none of the process's
// signals, so that each lands in the main thread: the one that holds
// interrupts off around the run's critical steps (interrupt_hold.h) and
// retries the calls a signal cuts short. Throws std::system_error where the
// system starts no thread, and on Windows for now (see its twin).
std::thread startBackgroundThread(std::function<void()> work);

}  // namespace hostsclean
