#pragma once

#include <string_view>

#include "error.h"
#include "native_string.h"
#include "platform.h"

namespace hostsclean {

// Rewrites `hostsFile` in place from `content`, its text as read a moment
// before, leaving out every line in which `substring` occurs.
//
// Nothing is lost on failure: an over-long line is found before the file is
// opened for writing, and when a write, the cut to length, the flush or the
// close fails, `content` is written back before the error is returned.
Error removeDomain(FileSystem& fileSystem, const NativeString& hostsFile, std::string_view content,
                   std::string_view substring);

}  // namespace hostsclean
