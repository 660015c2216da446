// The operating system's socket and file calls, counted and made to fail on
// demand. Every socket and file call of the platform layer goes through one
// table per platform (system_calls_posix.h, system_calls_win32.h), each entry
// typed as the call it stands for; a test names an entry and the call to
// fail, and that call then fails the way the system fails it: it gives the
// system's failure value and leaves the system's own error code (errno, or
// on Windows the Windows Sockets or Windows error) where the layer reads it,
// so that the layer's own error handling is what gets tested, on every
// platform alike.
//
// Nothing here includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace uvo::platform {

// One entry per call of the platform layer (the same call used for two
// purposes, a close of a socket and of a file, has two entries).
enum class SystemCall : std::uint8_t {
  // sockets
  kSocketOpen,       // socket
  kSocketClose,      // close / closesocket
  kSocketControl,    // fcntl / ioctlsocket FIONBIO
  kSetOption,        // setsockopt
  kGetOption,        // getsockopt
  kBind,
  kListen,
  kAccept,           // accept4 / accept
  kConnect,
  kLocalName,        // getsockname
  kPeerName,         // getpeername
  kShutdown,
  kSend,
  kReceive,          // recv (the probe's peek too)
  kSendTo,
  kReceiveFrom,      // recvfrom / recvmsg
  kPoll,             // poll / WSAPoll
  kReadableCount,    // ioctl / ioctlsocket FIONREAD
  // files
  kFileOpen,         // open, openat / _wsopen_s, CreateFileW (a replacement's new file too)
  kFileRead,
  kFileWrite,
  kFileSeek,
  kFileStatus,       // fstat / stat / lstat, GetFileInformationByHandle
  kFileTruncate,     // ftruncate / _chsize_s
  kFileMode,         // fchmod
  kFileDuplicate,    // fcntl F_DUPFD_CLOEXEC / _dup
  kFileClose,
  kFileRemove,       // unlink / _wunlink
  kFileRename,       // rename / MoveFileExW / ReplaceFileW
  kFileReadLink,     // readlink
  kFileControl,      // fcntl F_GETFL / F_SETFL on a file
  kCount
};

// Failures a test asks for by what they mean; each platform gives the code
// its own call reports for it (ECONNRESET or WSAECONNRESET, ENOSPC or
// ERROR_DISK_FULL, ...).
enum class SystemFailure : std::uint8_t {
  kConnectionReset,
  kConnectionRefused,
  kConnectionAborted,
  kAddressInUse,
  kWouldBlock,
  kNetworkDown,
  kTooManyOpen,
  kNoBuffers,
  kDiskFull,
  kAccessDenied,
  kNoSuchFile,
  kInvalidArgument,
  kInputOutput,
};

// From now on, the `nth` call of the entry (1: the next one) fails with the
// platform's code for `failure`, and so do the `times` - 1 calls after it
// (times 0: every call from the nth on). Replaces what the entry had armed.
void FailSystemCall(SystemCall call, std::uint32_t nth, SystemFailure failure, std::uint32_t times = 1);
// The same with the platform's own code as it stands (errno value, Windows
// Sockets or Windows error code, whichever the entry's call reports).
void FailSystemCallWithCode(SystemCall call, std::uint32_t nth, int code, std::uint32_t times = 1);
// Disarms every entry (the counts go on).
void ClearSystemCallFailures();
// Calls of the entry since the process started, failed ones included.
std::uint64_t SystemCallCount(SystemCall call);
// Calls of the entry made to fail since the process started.
std::uint64_t SystemCallFailures(SystemCall call);
// The entry's name ("send", "file_open", ...).
std::string_view SystemCallName(SystemCall call);

namespace detail {

// Where an entry's call leaves its error code.
enum class ErrorKind : std::uint8_t {
  kErrno,    // the C library's errno
  kSocket,   // Windows Sockets (WSAGetLastError)
  kSystem,   // Windows (GetLastError)
};

// Counts a call of the entry; true when it is to fail, with the code in
// *code (the armed failure in the platform's code for `kind`).
bool SystemCallFails(SystemCall call, ErrorKind kind, int* code);
// The platform's code for a failure, for calls reporting through `kind`
// (defined by each platform's table).
int PlatformFailureCode(ErrorKind kind, SystemFailure failure);
// Leaves `code` where calls reporting through `kind` leave theirs.
void SetPlatformError(ErrorKind kind, int code);

// One entry of a platform's table: the call it stands for, typed as that
// call, and the value the call gives when it fails.
template <typename Signature>
class SystemEntry;

template <typename Result, typename... Arguments>
class SystemEntry<Result(Arguments...)> {
 public:
  using Function = Result (*)(Arguments...);
  SystemEntry(SystemCall call, Function function, Result failed, ErrorKind kind = ErrorKind::kErrno)
      : call_(call), kind_(kind), function_(function), failed_(failed) {}

  Result operator()(Arguments... arguments) const {
    int code = 0;
    if (SystemCallFails(call_, kind_, &code)) {
      SetPlatformError(kind_, code);
      return failed_;
    }
    return function_(arguments...);
  }

  SystemCall call() const { return call_; }

 private:
  SystemCall call_;
  ErrorKind kind_;
  Function function_;
  Result failed_;
};

}  // namespace detail
}  // namespace uvo::platform
