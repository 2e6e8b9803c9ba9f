#pragma once

// Paths on Windows: how the system calls take them, and how the one
// spelling of an open file is found. Shared by the Win32 platform files and
// their tests only.

#include <windows.h>

#include <functional>
#include <string_view>
#include <vector>

#include "native_string.h"

namespace hostsclean::win32 {

// The path as the system calls take it: made full and plain (the current
// folder in front of a relative one; `.`, `..` and `/` resolved), and, when
// too long for the old limit, in the "\\?\" form, which has none and which
// systems without long paths turned on still take. A path given in the
// "\\?\" form is taken as it is (no trailing dots or spaces dropped), and
// one in the "\\.\" form stays in it. Messages keep the path as it was
// given.
NativeString systemPath(const NativeString& path);

// Each folder from the one below the volume's root down to `folder`, as
// given (not as the system calls take it).
std::vector<NativeString> foldersBelowRoot(const NativeString& folder);

// Where the one spelling of an open file can come from, each empty when it
// gives none.
struct PathSources {
  // GetFinalPathNameByHandleW with these flags, as the system gives it.
  std::function<NativeString(DWORD flags)> finalPath;
  // `path`, full and plain, each name as the folder holding it spells it,
  // when it still names the open file.
  std::function<NativeString(const NativeString& path)> spelledOnDisk;
  NativeString openedAs;  // the path the file was opened by
  // Whether a path, as the system calls take it, reaches the open file.
  std::function<bool(const NativeString& path)> namesFile;
};

// The spelling the system gives the object, with every link and alias
// resolved: the normalized final path; where a volume or driver has none
// (RAM disks, some network folders), the opened name spelled as on disk, then
// the volume GUID form; where even that fails (Wine past MAX_PATH), the
// opened path spelled as on disk. A final path is given in the form people
// type, unless that form would lose a name's trailing dot or space; one
// that does not reach the open file (Wine drops such a dot) is passed
// over. Empty when none names the file.
NativeString resolvedPath(const PathSources& sources);

struct ResolvedPath {
  NativeString path;  // empty: none names the file
  // Why not: GetFinalPathNameByHandleW's own error, read right after the
  // call; ERROR_SUCCESS where it gave a path that reaches another file or
  // none.
  DWORD error = ERROR_SUCCESS;
};

// The same for an open handle.
ResolvedPath resolvedPathOf(HANDLE handle, const NativeString& openedAs);

// Whether two paths name the same place as Windows compares names: ordinal,
// ignoring case by the system's own table, never a language's rules (so the
// Turkish dotted and dotless i stay letters of their own).
bool isSamePath(std::wstring_view a, std::wstring_view b);

}  // namespace hostsclean::win32
