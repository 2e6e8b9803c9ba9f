#include <signal.h>

#include <utility>

#include "background_thread.h"

namespace hostsclean {
namespace {

// A new thread starts with its creator's signal mask: the creator blocks
// every signal for the start alone, and this puts its own mask back on every
// path out.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

}  // namespace

// Blocked, not ignored: a disposition is the whole process's, and the hold on
// interrupts (interrupt_hold_posix.cpp) is the main thread's to set and put
// back.
std::thread startBackgroundThread(std::function<void()> work) {
  const AllSignalsBlocked blocked;
  return std::thread(std::move(work));
}

}  // namespace hostsclean
