// Carrying a replaced file's DACL and owner over to the file that replaces
// it, written over a seam of the three system calls it needs, so that a test
// can see what is set: Wine keeps no security descriptor it is given.
// Windows only; included by files_win32.cc and its test.
#ifndef PLOVIK_PLATFORM_SECURITY_WIN32_H_
#define PLOVIK_PLATFORM_SECURITY_WIN32_H_

#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_common.h"

namespace platform::win32 {

struct SecurityCalls {
  // The parts `what` names of the handle's descriptor, self-relative.
  std::function<std::optional<std::vector<unsigned char>>(HANDLE, SECURITY_INFORMATION what)>
      read;
  // Sets the parts `what` names from `descriptor`, as they are (the DACL's
  // protection and inheritance flags with it: nothing is inherited anew).
  std::function<bool(HANDLE, SECURITY_INFORMATION what, const std::vector<unsigned char>&)>
      write;
  // A second handle to the file that may change its owner; an empty one
  // when the system refuses it.
  std::function<Handle(HANDLE)> reopen_for_owner;
};

// GetKernelObjectSecurity, SetKernelObjectSecurity and ReOpenFile.
const SecurityCalls& system_security_calls();

// `to` takes the DACL of `from` (a failure is FsError::denied, and the
// caller gives up the write), then its owner and group where they differ
// and the system lets this process set them; otherwise the owner stays this
// process's user, who made the file, as on POSIX.
FsError carry_security(HANDLE from, HANDLE to, const SecurityCalls& calls);

}  // namespace platform::win32

#endif  // PLOVIK_PLATFORM_SECURITY_WIN32_H_
