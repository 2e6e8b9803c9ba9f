#include "clean_hosts.h"

#include <string>

#include "recovery.h"
#include "remove_domain.h"

namespace hostsclean {

CleanOutcome cleanHostsFile(FileSystem& fileSystem, const NativeString& hostsPath,
                            std::string_view substring) {
  // Held until the run ends.
  const LockResult locked = fileSystem.lockFile(hostsPath, lockPatience);
  if (locked.busy) {
    return {{},
            Error("lock " + toUtf8(hostsPath) +
                  ": another run of hostsclean is rewriting the file; gave up waiting after " +
                  std::to_string(lockPatience.count() / 1000) + " seconds")};
  }
  // A file that is there but cannot be locked cannot be read either (no
  // right to it, a folder, a device), which the read reports; a journal it
  // may have waits for a run that can read the file. (And on Windows,
  // "NUL.hostsclean-journal" is NUL itself.)
  if (locked.lock || locked.missing) {
    if (Error err = settleInterruptedRewrite(fileSystem, hostsPath, substring)) {
      return {{}, err};
    }
  }
  ReadResult read = fileSystem.readFile(hostsPath);
  if (read.error) {
    return {read.error, {}};
  }
  return {{}, removeDomain(fileSystem, hostsPath, read.content, read.identity, substring)};
}

}  // namespace hostsclean
