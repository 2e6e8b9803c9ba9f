#include <system_error>

#include "background_thread.h"

namespace hostsclean {

// No thread here yet, so the checksum stays on the reader's thread. Under
// Wine, one run out of some two hundred that read a 200 MiB file with the
// checksum on a thread of its own, right after a run killed mid-rewrite,
// ended with status 1 on an error of Wine's own: its pipe to the server
// gone ("write: Bad file descriptor"). The same case had always passed
// with the run on one thread. Until that is understood, and tried on
// Windows itself, no run takes the risk.
std::thread startBackgroundThread(std::function<void()> /*work*/) {
  throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                          "a background thread");
}

}  // namespace hostsclean
