#pragma once

#include <string_view>

#include "error.h"
#include "native_string.h"
#include "platform.h"

namespace hostsclean {

// Settles what an interrupted run left for `hostsFile`, filtered with
// `substring`: a journal cut before the file was touched is removed; a file
// that holds its former or its new text whole keeps it; a file torn between
// the two gets its former text back. Then the journal is removed. A file
// that is none of these was changed by someone else: both are left as they
// are and the error says where the former text is kept.
Error settleInterruptedRewrite(FileSystem& fileSystem, const NativeString& hostsFile,
                               std::string_view substring);

}  // namespace hostsclean
