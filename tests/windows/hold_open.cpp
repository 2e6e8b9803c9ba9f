// Does to a file what a scanner, an indexer or a backup agent does to one
// just written: opens it as soon as it appears, for reading, sharing its
// reading and writing but not its deletion, and holds it for a while.
//
//   hold_open.exe PATH MILLISECONDS READY [SHARING [VIEW]]
//
// SHARING "read" shares only the reading (as a reader that keeps writers
// out), "none" nothing, "all" its deletion too (as a scanner that stands in
// no one's way), "readwrite" its reading and writing (as without it). VIEW:
// for that many milliseconds from the open, a view of the file is mapped
// too, which refuses its cuts and removals while it lasts. READY is made
// once PATH is watched for, READY.held once it is held. Exits 0 once PATH
// was held and let go, 1 when it could not be opened within a minute or
// mapped, 2 on a wrong call.

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

bool made(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  return file != INVALID_HANDLE_VALUE && CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || argc > 6) {
    return 2;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc >= 5) {
    const std::wstring sharing = argv[4];
    if (sharing == L"read") {
      share = FILE_SHARE_READ;
    } else if (sharing == L"none") {
      share = 0;
    } else if (sharing == L"all") {
      share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (sharing != L"readwrite") {
      return 2;
    }
  }
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const DWORD view = argc == 6 ? static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)) : 0;
  if (view > hold) {
    return 2;
  }
  if (!made(argv[3])) {
    return 2;
  }
  // No pause between the tries: a journal's partial name may be there for a
  // few milliseconds only.
  const ULONGLONG giveUp = GetTickCount64() + 60000;
  HANDLE file = INVALID_HANDLE_VALUE;
  while ((file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) == INVALID_HANDLE_VALUE) {
    if (GetTickCount64() >= giveUp) {
      return 1;
    }
  }
  if (!made(std::wstring(argv[3]) + L".held")) {
    return 2;
  }
  if (view != 0) {
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* const mapped =
        mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (mapped == nullptr) {
      return 1;
    }
    Sleep(view);
    UnmapViewOfFile(mapped);
    CloseHandle(mapping);
  }
  Sleep(hold - view);
  CloseHandle(file);
  return 0;
}
