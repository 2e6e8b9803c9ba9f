// Another process for the Win32 lock tests, as a second run would be: locks
// the file named by its first argument, tells on its standard output
// whether it got the lock ("l") or found it held ("b"), and keeps what it got
// for the milliseconds of its second argument.

#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

#include <chrono>
#include <cwchar>

#include "platform.h"

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 3) {
    return 2;
  }
  const hostsclean::LockResult result =
      hostsclean::systemFileSystem().lockFile(arguments[1], std::chrono::milliseconds(0));
  const char told = result.lock                                               ? 'l'
                    : result.outcome == hostsclean::LockResult::Outcome::busy ? 'b'
                                                                              : '-';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &told, 1, &written, nullptr);
  Sleep(static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 10)));
  return written == 1 ? 0 : 1;
}
