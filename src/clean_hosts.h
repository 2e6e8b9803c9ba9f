#pragma once

#include <chrono>
#include <string_view>

#include "error.h"
#include "native_string.h"
#include "platform.h"

namespace hostsclean {

// How long a run waits for another run that is rewriting the same file.
inline constexpr std::chrono::milliseconds lockPatience{5000};

struct CleanOutcome {
  Error readError = {};     // the file could not be read; nothing was written
  Error rewriteError = {};  // the file could not be rewritten, or was changed by someone else
};

// One run on `hostsPath`: takes the lock that keeps other runs out, settles
// what an interrupted run left, reads the file and rewrites it without the
// lines in which `substring` occurs.
CleanOutcome cleanHostsFile(FileSystem& fileSystem, const NativeString& hostsPath,
                            std::string_view substring);

}  // namespace hostsclean
