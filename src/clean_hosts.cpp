#include "clean_hosts.h"

#include <string>

#include "file_steps.h"
#include "journal.h"
#include "remove_domain.h"

namespace hostsclean {

CleanOutcome cleanHostsFile(FileSystem& fileSystem, const NativeString& hostsPath,
                            std::string_view substring) {
  // Held until the run ends.
  const LockResult locked = fileSystem.lockFile(hostsPath, lockPatience);
  if (locked.busy) {
    return {{},
            Error("lock " + toUtf8(hostsPath) +
                  ": another process holds a lock on the file; gave up waiting after " +
                  std::to_string(lockPatience.count() / 1000) + " seconds")};
  }
  if (locked.error) {
    return {{}, locked.error};
  }
  // The journal's places come from the file the lock holds, whatever the
  // spelling of its path.
  const JournalTarget journal = journalTargetFor(fileSystem, locked);
  // A file that is there but cannot be locked cannot be read either (no
  // right to it, a folder, a device), which the read reports; a journal it
  // may have waits for a run that can read the file. (And on Windows,
  // "NUL.hostsclean-journal" is NUL itself.)
  if ((locked.lock || locked.missing) && !locked.resolvedPath.empty()) {
    if (Error err = settleJournals(fileSystem, hostsPath, journal, substring)) {
      return {{}, err};
    }
  }
  ReadResult read = fileSystem.readFile(hostsPath);
  if (read.error) {
    return {read.error, {}};
  }
  if (locked.resolvedPath.empty() || !isSameFile(read.identity, locked.identity)) {
    return {{}, changedWhileCleaning(hostsPath)};
  }
  return {{}, removeDomain(fileSystem, hostsPath, read.content, read.identity, substring, journal)};
}

}  // namespace hostsclean
