#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hostsclean {

// Text in the platform's own form for paths and arguments: bytes on POSIX,
// UTF-16 on Windows, so that a path reaches the file system unchanged.
using NativeString = std::filesystem::path::string_type;

inline NativeString nativeFromAscii(std::string_view ascii) {
  return NativeString(ascii.begin(), ascii.end());
}

// The UTF-8 form of a native string, for messages; never fails (invalid
// sequences become U+FFFD where the platform uses UTF-16).
std::string toUtf8(const NativeString& text);

}  // namespace hostsclean
