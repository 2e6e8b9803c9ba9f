#pragma once

// What the POSIX platform files make of errno and of stat, shared by them
// alone.

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "platform.h"

namespace hostsclean::posix {

Error systemError(std::string_view operation, const NativeString& path, int code);

// Nothing at the path, or a folder on the way that is not a folder.
bool isMissing(int code);

FileIdentity identityOf(const struct stat& status);

NameStanding standingOf(const struct stat& status);

// The system's time, in the units of a file's times (ns since 1970).
std::uint64_t systemTimeNow();

// How far apart two changes of a file must be for its stamps to tell
// them apart, judged by what the file system shows: a kernel tick (20 ms, as
// 1/HZ is at most 10 ms) where its type (statfs's f_type; none where it could
// not be asked) is one known to keep nanoseconds and the file's write and
// change times are not both whole seconds; else 2 s, FAT's step. ext4 with
// 128-byte inodes keeps whole seconds, and its files show it.
std::uint64_t timestampStep(std::optional<std::uint64_t> type, const FileIdentity& identity);

// Whether the file open at `descriptor`, with `identity`, read from
// `started` on, last changed within its file system's timestamp step of
// the read's start, so that a later change may leave its times as they are.
bool isRacy(int descriptor, const FileIdentity& identity, std::uint64_t started);

}  // namespace hostsclean::posix
