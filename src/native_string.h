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

// The folder a path's name is in: "." for a bare name.
inline NativeString folderOf(const NativeString& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? nativeFromAscii(".") : folder.native();
}

// The UTF-8 form of a native string, for messages; never fails (invalid
// sequences become U+FFFD where the platform uses UTF-16).
std::string toUtf8(const NativeString& text);

}  // namespace hostsclean
