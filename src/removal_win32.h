#pragma once

// Shared by the Win32 platform files only.

#include <windows.h>

namespace hostsclean::win32 {

// Takes away the name of the file open on `handle`, which holds DELETE and
// FILE_WRITE_ATTRIBUTES, waiting out another program's hold as the retry
// decision says (Holds::sharingAndMappedView): POSIX semantics where the
// volume has them, so that the name goes as this handle closes, whoever else
// has the file open; else the plain disposition, which leaves the name
// pending until the last handle on it closes. A read-only attribute is
// cleared through the handle first (isReadOnlyRefusal()). Gives
// ERROR_SUCCESS, or the code of the last try.
DWORD removeThrough(HANDLE handle);

}  // namespace hostsclean::win32
