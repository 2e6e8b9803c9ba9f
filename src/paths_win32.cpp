/*
 * Converts paths to the form system calls take and finds one spelling for an open file.
 * resolvedPath holds only the order of preference; resolvedPathOf hands it the Win32 calls as
 * callbacks bound to the handle. Those callbacks let a candidate through only if opening it again
 * reaches a file with the handle's id. The opens and searches here go through systemPath, so they
 * work on long paths too.
 */
#include "paths_win32.h"

#include <filesystem>
#include <string>

#include "file_facts_win32.h"

namespace hostsclean::win32 {
namespace {

constexpr std::wstring_view longPrefix = L"\\\\?\\";
constexpr std::wstring_view longUncPrefix = L"\\\\?\\UNC\\";

NativeString fullPathOf(const NativeString& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // The returned length leaves out the null when the path fits and counts it when it does not. A
    // path of 300 characters first returns 301 against a buffer of 260; the second call returns
    // 300, which is below 301. The loop asks again because the current folder can change between
    // calls.
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      return path;
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// The "\\?\" form back to the one people type; a volume GUID form keeps it,
// since no other form reaches that volume, and so does a path that the
// typed form's normalization would change (a name ending in a dot or a
// space).
NativeString typedForm(const NativeString& path) {
  NativeString typed = path;
  // \\?\UNC\server\share becomes \\server\share. In \\?\C:\hosts the colon is at index 5, which
  // marks a drive path and gives C:\hosts.
  if (path.starts_with(longUncPrefix)) {
    typed = L"\\\\" + path.substr(longUncPrefix.size());
  } else if (path.starts_with(longPrefix) && path.size() > 6 && path[5] == L':') {
    typed = path.substr(longPrefix.size());
  }
  return fullPathOf(typed) == typed ? typed : path;
}

// `error` is written only on failure, so the caller must set it beforehand.
NativeString finalPathName(HANDLE handle, DWORD flags, DWORD& error) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), flags);
    if (length == 0) {
      error = GetLastError();
      return {};
    }
    const bool fits = length < path.size();
    path.resize(length);
    if (fits) {
      return path;
    }
  }
}

// Asks for attributes only, so no right to read the data is needed, and follows links, since the
// question is which file the path finally reaches.
bool namesTheSameFile(const NativeString& path, HANDLE handle) {
  const HANDLE other = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) {
    return false;
  }
  const FileId id = fileIdOf(handle);
  // An empty id means none could be had; without the first test, two unknown files would count as
  // the same.
  const bool same = id != FileId{} && fileIdOf(other) == id;
  CloseHandle(other);
  return same;
}

// Each name after the root as the folder holding it spells it: its case,
// and its long name for a short one.
NativeString spelledAsOnDisk(const NativeString& fullPath) {
  const std::filesystem::path path(fullPath);
  std::filesystem::path spelled = path.root_path();
  // Each search uses the spelling built so far. The root is kept as given, and one name that is
  // not found makes the whole result empty.
  for (const std::filesystem::path& name : path.relative_path()) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(systemPath((spelled / name).native()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      return {};
    }
    FindClose(search);
    spelled /= found.cFileName;
  }
  return spelled.native();
}

}  // namespace

std::vector<NativeString> foldersBelowRoot(const NativeString& folder) {
  std::vector<NativeString> folders;
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    prefix /= part;
    // The root parts, C: and the backslash after it, have no relative path and are skipped, so
    // C:\a\b gives C:\a and C:\a\b.
    if (prefix.has_relative_path()) {
      folders.push_back(prefix.native());
    }
  }
  return folders;
}

NativeString systemPath(const NativeString& path) {
  if (path.starts_with(longPrefix)) {
    return path;
  }
  const NativeString full = fullPathOf(path);
  // With MAX_PATH at 260, a full path of 247 characters stays plain and one of 248 is prefixed.
  // That is where CreateDirectoryW's limit lies, as it keeps room for an 8.3 name.
  constexpr std::size_t roomForAName = 12;
  if (full.size() + roomForAName < MAX_PATH || full.starts_with(L"\\\\.\\")) {
    return full;
  }
  // The prefix turns normalization off, so it goes only before a path already made full.
  if (full.size() > 2 && full[1] == L':' && full[2] == L'\\') {
    return NativeString(longPrefix) + full;
  }
  if (full.starts_with(L"\\\\")) {
    return NativeString(longUncPrefix) + full.substr(2);
  }
  return full;
}

NativeString resolvedPath(const PathSources& sources) {
  // No path and a path that leads elsewhere both become empty, so each step below simply falls
  // through to the next.
  const auto reaching = [&](NativeString path) {
    return !path.empty() && sources.namesFile(path) ? path : NativeString();
  };
  if (NativeString normalized =
          reaching(typedForm(sources.finalPath(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)));
      !normalized.empty()) {
    return normalized;
  }
  if (const NativeString opened = sources.finalPath(FILE_NAME_OPENED | VOLUME_NAME_DOS);
      !opened.empty()) {
    // No `reaching` here: spelledOnDisk itself answers only for a path that still names the open
    // file.
    if (NativeString spelled = sources.spelledOnDisk(typedForm(opened)); !spelled.empty()) {
      return spelled;
    }
  }
  for (const DWORD name : {DWORD{FILE_NAME_NORMALIZED}, DWORD{FILE_NAME_OPENED}}) {
    if (NativeString guid = reaching(sources.finalPath(name | VOLUME_NAME_GUID)); !guid.empty()) {
      return guid;
    }
  }
  return sources.spelledOnDisk(sources.openedAs);
}

ResolvedPath resolvedPathOf(HANDLE handle, const NativeString& openedAs) {
  ResolvedPath result;
  bool asked = false;
  result.path = resolvedPath({
      .finalPath =
          [&](DWORD flags) {
            DWORD error = ERROR_SUCCESS;
            NativeString path = finalPathName(handle, flags, error);
            // resolvedPath asks for the normalized DOS form first, so that call sets the error. It
            // can stay set when a later form succeeds, so an empty path is the sign of failure.
            if (!asked) {
              result.error = error;  // the first form's, the one the others stand in for
              asked = true;
            }
            return path;
          },
      .spelledOnDisk =
          [&](const NativeString& path) {
            const NativeString spelled = spelledAsOnDisk(typedForm(fullPathOf(path)));
            return !spelled.empty() && namesTheSameFile(spelled, handle) ? spelled : NativeString();
          },
      .openedAs = openedAs,
      .namesFile = [&](const NativeString& path) { return namesTheSameFile(path, handle); },
  });
  return result;
}

// Lengths are passed, so the views need no terminating null. A failed comparison returns 0 and
// counts as different.
bool isSamePath(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace hostsclean::win32
