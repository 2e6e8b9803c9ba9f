#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "checksum.h"

namespace hostsclean {

// Below this the checksum stays on the reader's thread. A thread's start, its
// end and the few times each thread wakes the other cost some 0.4 ms in all
// on a virtual machine (a vCPU that sleeps is woken through the host), more
// than the overlap saves on a small text: read from tmpfs into fresh memory,
// 1 MiB took 1.09 instead of 0.71 ms with the thread, 4 MiB 2.1 instead of
// 1.7, 8 MiB about the same (3.3 against 3.1), 16 MiB 6.6 instead of 7.0 and
// 200 MiB 58 instead of 93 (the read alone, medians of 15 to 100 runs, each
// in a process of its own, on 8 vCPUs of an AMD EPYC).
inline constexpr std::size_t checksumThreadFrom = std::size_t{8} << 20;

// The checksum of a text that is being read into memory, taken as its bytes
// land. For a large text it runs on a thread of its own, a read or so behind
// the reader, so that the reads' system calls and the checksum (bound by its
// own chain of multiplications, not by memory) overlap instead of taking
// turns; for a small one, or where no thread can be started, each landing is
// checksummed at once on the reader's thread.
class FollowingChecksum {
 public:
  // `expectedSize`: what the file's size said, which tells whether a thread
  // pays for itself.
  explicit FollowingChecksum(std::size_t expectedSize);
  FollowingChecksum(const FollowingChecksum&) = delete;
  FollowingChecksum& operator=(const FollowingChecksum&) = delete;
  // Stops the thread, whatever it has still to take, and waits for it: the
  // text's memory may go once this returns.
  ~FollowingChecksum();

  // The text at `text` holds its final bytes [0, length); `text` may have
  // moved since the last call, but only after catchUp().
  void landed(const char* text, std::size_t length);
  // Returns once every byte that has landed is taken, so that the text's
  // memory may move.
  void catchUp();
  // The checksum of every byte that has landed; the thread ends with it, and
  // nothing lands after.
  std::uint64_t value();

 private:
  enum class End { notYet, onceCaughtUp, now };
  void endThread(End end);
  void follow();

  Checksum checksum_;  // the thread's, while there is one, until it ends
  std::size_t taken_ = 0;
  // The rest, and `taken_` while there is a thread, are shared with it.
  std::mutex mutex_;
  std::condition_variable moreLanded_;
  std::condition_variable caughtUp_;
  const char* text_ = nullptr;
  std::size_t landed_ = 0;
  End end_ = End::notYet;
  std::thread thread_;  // not joinable: the checksum is taken inline
};

}  // namespace hostsclean
