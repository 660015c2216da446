// The POSIX table of system calls, and the errno values of its failures.
#include "platform/system_calls_posix.h"

#include <errno.h>

namespace uvo::platform {

// The header's extern declaration gives this const object external linkage; without it, each const
// at namespace scope would stay private to its file.
const PosixCalls os{};

namespace detail {

// The kind goes unused because every entry of this table keeps the default kErrno.
int PlatformFailureCode(ErrorKind, SystemFailure failure) {
  switch (failure) {
    case SystemFailure::kConnectionReset: return ECONNRESET;
    case SystemFailure::kConnectionRefused: return ECONNREFUSED;
    case SystemFailure::kConnectionAborted: return ECONNABORTED;
    case SystemFailure::kAddressInUse: return EADDRINUSE;
    case SystemFailure::kWouldBlock: return EWOULDBLOCK;
    case SystemFailure::kNetworkDown: return ENETDOWN;
    case SystemFailure::kTooManyOpen: return EMFILE;
    case SystemFailure::kNoBuffers: return ENOBUFS;
    case SystemFailure::kDiskFull: return ENOSPC;
    case SystemFailure::kAccessDenied: return EACCES;
    case SystemFailure::kNoSuchFile: return ENOENT;
    case SystemFailure::kInvalidArgument: return EINVAL;
    case SystemFailure::kInputOutput: return EIO;
  }
  // Only a value outside the enumeration gets here; having no default lets compilers warn about an
  // unhandled new failure.
  return EIO;
}

// SystemEntry calls this just before returning the failure value, so nothing overwrites errno in
// between.
void SetPlatformError(ErrorKind, int code) { errno = code; }

}  // namespace detail
}  // namespace uvo::platform
