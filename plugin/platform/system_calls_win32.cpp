// The Windows table of system calls, and the codes of its failures: Windows
// Sockets errors for the socket calls, errno for the C run-time library's
// file calls, Windows errors for the Windows file functions.
#include "platform/system_calls_win32.h"

namespace uvo::platform {

// The default member initializers fill in each entry's function, failure value and error kind; the
// counts and armed failures are kept apart, in system_calls.cpp.
const WindowsCalls os{};

// Several Windows errors share one errno, so the exact cause is lost: a sharing violation and a
// denied access both give EACCES. Read GetLastError before any other call can replace it.
int ErrnoOfWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    // Unlisted codes end here, 0 (no error) included, so call this only after a failure. An armed
    // kInputOutput on a kSystem entry gives ERROR_GEN_FAILURE, which becomes EINVAL here, not EIO.
    default:
      return EINVAL;
  }
}

namespace detail {

// The kind chooses the set of codes before the failure chooses one in it: kAccessDenied is
// WSAEACCES for a socket entry, ERROR_ACCESS_DENIED for a handle entry and EACCES for a descriptor
// entry.
int PlatformFailureCode(ErrorKind kind, SystemFailure failure) {
  if (kind == ErrorKind::kSocket) {
    switch (failure) {
      case SystemFailure::kConnectionReset: return WSAECONNRESET;
      case SystemFailure::kConnectionRefused: return WSAECONNREFUSED;
      case SystemFailure::kConnectionAborted: return WSAECONNABORTED;
      case SystemFailure::kAddressInUse: return WSAEADDRINUSE;
      case SystemFailure::kWouldBlock: return WSAEWOULDBLOCK;
      case SystemFailure::kNetworkDown: return WSAENETDOWN;
      case SystemFailure::kTooManyOpen: return WSAEMFILE;
      case SystemFailure::kNoBuffers: return WSAENOBUFS;
      // Windows Sockets has no disk-full error, so this shares its code with kNoBuffers, and a
      // caller cannot tell the two apart.
      case SystemFailure::kDiskFull: return WSAENOBUFS;
      case SystemFailure::kAccessDenied: return WSAEACCES;
      case SystemFailure::kNoSuchFile: return WSAENOTSOCK;
      case SystemFailure::kInvalidArgument: return WSAEINVAL;
      case SystemFailure::kInputOutput: return WSAENETRESET;
    }
    return WSAEINVAL;
  }
  if (kind == ErrorKind::kSystem) {
    switch (failure) {
      case SystemFailure::kDiskFull: return ERROR_DISK_FULL;
      case SystemFailure::kAccessDenied: return ERROR_ACCESS_DENIED;
      case SystemFailure::kNoSuchFile: return ERROR_FILE_NOT_FOUND;
      case SystemFailure::kTooManyOpen: return ERROR_TOO_MANY_OPEN_FILES;
      case SystemFailure::kNoBuffers: return ERROR_NOT_ENOUGH_MEMORY;
      case SystemFailure::kInvalidArgument: return ERROR_INVALID_PARAMETER;
      // The network failures, kWouldBlock and kInputOutput all give this one general error.
      default: return ERROR_GEN_FAILURE;
    }
  }
  // Only kErrno is left here, since both branches above return for every failure.
  switch (failure) {
    case SystemFailure::kDiskFull: return ENOSPC;
    case SystemFailure::kAccessDenied: return EACCES;
    case SystemFailure::kNoSuchFile: return ENOENT;
    case SystemFailure::kTooManyOpen: return EMFILE;
    case SystemFailure::kNoBuffers: return ENOMEM;
    case SystemFailure::kInvalidArgument: return EINVAL;
    case SystemFailure::kWouldBlock: return EAGAIN;
    // Connection failures, kAddressInUse and kNetworkDown join kInputOutput here, as file calls
    // have no closer code.
    default: return EIO;
  }
}

// The kind must be the one PlatformFailureCode was given, or the code lands where the caller does
// not look; SystemEntry passes its own kind_ to both.
void SetPlatformError(ErrorKind kind, int code) {
  if (kind == ErrorKind::kSocket) {
    ::WSASetLastError(code);
  } else if (kind == ErrorKind::kSystem) {
    ::SetLastError(static_cast<DWORD>(code));
  } else {
    errno = code;
  }
}

}  // namespace detail
}  // namespace uvo::platform
