#include "following_checksum.h"

#include <string_view>
#include <system_error>

#include "background_thread.h"

namespace hostsclean {

FollowingChecksum::FollowingChecksum(std::size_t expectedSize) {
  if (expectedSize < checksumThreadFrom) {
    return;
  }
  try {
    thread_ = startBackgroundThread([this] { follow(); });
  } catch (const std::system_error&) {
    // Taken inline, as for a small text: slower, never the user's error.
  }
}

FollowingChecksum::~FollowingChecksum() {
  endThread(End::now);
}

void FollowingChecksum::landed(const char* text, std::size_t length) {
  if (!thread_.joinable()) {
    checksum_.update({text + taken_, length - taken_});
    taken_ = length;
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    text_ = text;
    landed_ = length;
  }
  moreLanded_.notify_one();
}

void FollowingChecksum::catchUp() {
  if (!thread_.joinable()) {
    return;
  }
  std::unique_lock lock(mutex_);
  caughtUp_.wait(lock, [this] { return taken_ == landed_; });
}

// Ends the thread rather than waiting for it to catch up and then stopping
// it: one wake-up of each thread fewer, which on a virtual machine costs some
// 50 to 100 µs each.
std::uint64_t FollowingChecksum::value() {
  endThread(End::onceCaughtUp);
  return checksum_.value();
}

void FollowingChecksum::endThread(End end) {
  if (!thread_.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    end_ = end;
  }
  moreLanded_.notify_one();
  thread_.join();
}

// Takes all that has landed at each turn, so that a thread that fell behind
// catches up in one long update rather than many short ones.
void FollowingChecksum::follow() {
  std::unique_lock lock(mutex_);
  for (;;) {
    moreLanded_.wait(lock, [this] { return end_ != End::notYet || taken_ < landed_; });
    if (end_ == End::now || taken_ == landed_) {
      return;
    }
    const std::string_view bytes(text_ + taken_, landed_ - taken_);
    lock.unlock();
    checksum_.update(bytes);
    lock.lock();
    taken_ += bytes.size();
    if (taken_ == landed_) {
      caughtUp_.notify_one();
    }
  }
}

}  // namespace hostsclean
