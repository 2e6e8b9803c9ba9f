#pragma once

// Shared by the Win32 platform files and their tests only.

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <string_view>

#include "error.h"
#include "native_string.h"

namespace hostsclean::win32 {

// Which of another program's holds a step waits out. Scanners, indexers and
// backup agents open a file that was just written without sharing its
// writing or deletion, or lock a range of it, and let go soon after.
enum class Holds {
  // The hosts file's own opens: a share mode or a lock that keeps the run
  // out. Access denied there is no rights, and final.
  sharing,
  // The journal's own steps: those, and access denied while the name's
  // deletion is pending: Windows refuses every open of such a name until the
  // last handle on it goes, and a scanner may hold one for a moment.
  sharingAndPendingDelete,
  // A removal through a handle that holds DELETE: a share mode, a lock, and
  // access denied, which through such a handle, once the file is not
  // read-only (isReadOnlyRefusal()), is a view another program mapped of the
  // file. (A cut meets such a view as ERROR_USER_MAPPED_FILE, which every
  // kind waits out.)
  sharingAndMappedView,
};

// Whether a call that failed with `code` is worth trying again, `holds`
// being what its step waits out. `deletePending` is asked only where
// mayBeDeletePending(code): whether the name is one whose deletion is
// pending (isDeletePending()).
bool isPassingHold(DWORD code, Holds holds, const std::function<bool()>& deletePending);

// Whether a call may have failed so for a name whose deletion is pending:
// access denied (Windows refuses every open of such a name), or the name
// taken (as Wine, which still opens it, answers a create or a rename onto
// it).
bool mayBeDeletePending(DWORD code);

// Whether a removal through a handle that holds DELETE was refused with
// `code` by the file's read-only attribute, as the handle tells its
// `attributes`, which the run then clears through the handle and asks again:
// Windows before 1809, and the plain disposition, refuse a read-only file as
// they refuse a mapped view, with access denied.
bool isReadOnlyRefusal(DWORD code, DWORD attributes);

// Whether a code says that another program holds the file: a share mode, a
// locked range, or a view it mapped (which refuses a cut).
bool isHeldByAnother(DWORD code);

// Whether `path` names a file whose deletion is pending: listed in its folder,
// and refused to any open or, opened, telling so.
bool isDeletePending(const NativeString& path);

// How long, in all, a step waits out such a hold.
inline constexpr DWORD holdPatienceMilliseconds = 2000;

// Tries `attempt` (ERROR_SUCCESS, or the code of the call that failed) again
// after each failure that isPassingHold(), pausing between the tries (short
// pauses at first, growing), until the pauses come to
// holdPatienceMilliseconds; gives the last try's code. A deletion is pending
// when one of `names` is. `pause` stands in for Sleep in the tests.
DWORD retryPassingHolds(Holds holds, std::initializer_list<NativeString> names,
                        const std::function<DWORD()>& attempt);
DWORD retryPassingHolds(Holds holds, const std::function<bool()>& deletePending,
                        const std::function<DWORD()>& attempt,
                        const std::function<void(DWORD milliseconds)>& pause);

// "OPERATION PATH: TEXT", and for a hold of another program's, "OPERATION
// PATH: another program holds it (TEXT)", since the system's own text for
// a pending deletion, as for a view refusing a removal, is access denied.
// `held`: the code is such a hold, whatever it says.
Error stepError(std::string_view operation, const NativeString& path, DWORD code,
                bool held = false);

}  // namespace hostsclean::win32
