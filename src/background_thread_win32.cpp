#include <utility>

#include "background_thread.h"

namespace hostsclean {

// Windows sends a console's Ctrl+C, Ctrl+Break and close to a thread of
// their own that runs the handler (interrupt_hold_win32.cpp), never to a
// thread the program started: nothing to keep from this one.
std::thread startBackgroundThread(std::function<void()> work) {
  return std::thread(std::move(work));
}

}  // namespace hostsclean
