// The POSIX layer's table of system calls (see system_calls.h): every
// socket and file call of socket_posix.cpp, endpoint_posix.cpp and
// files_posix.cpp is made through `os`, so that a test can make any of them
// fail with the errno the system would give.
//
// The one switch for what only Linux has: UVO_LINUX_CALLS is 1 on Linux
// unless the build asks for the portable forms (-DUVO_PORTABLE_POSIX=ON),
// which are what macOS and the BSDs run, so that they are built and tested
// here too:
//
//   Linux                           portable form
//   SOCK_CLOEXEC on socket()        fcntl FD_CLOEXEC after it
//   accept4 SOCK_NONBLOCK|CLOEXEC   accept, then fcntl O_NONBLOCK and FD_CLOEXEC
//   MSG_NOSIGNAL on send            SO_NOSIGPIPE on the socket where the system
//                                   has it; else SIGPIPE held back for the
//                                   calling thread around the send and a
//                                   SIGPIPE the send raised taken back
//   POLLRDHUP (the peer's end)      a peek of one byte
//   recvfrom MSG_TRUNC (real size)  recvmsg and its MSG_TRUNC flag
//   sysinfo (memory status)         sysconf's page counts and getrusage
//   madvise MADV_HUGEPAGE           nothing (a hint)
//   O_PATH (a folder looked into)   O_RDONLY
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system_calls.h"

#if defined(__linux__) && !defined(UVO_PORTABLE_POSIX)
#define UVO_LINUX_CALLS 1
#else
#define UVO_LINUX_CALLS 0
#endif

namespace uvo::platform {

struct PosixCalls {
  template <typename Signature>
  using Entry = detail::SystemEntry<Signature>;
  using C = SystemCall;

  // --- sockets ---
  Entry<int(int, int, int)> socketOpen{C::kSocketOpen, ::socket, -1};
  Entry<int(int)> socketClose{C::kSocketClose, ::close, -1};
  Entry<int(int, int, int)> socketControl{
      C::kSocketControl, +[](int fd, int command, int argument) { return ::fcntl(fd, command, argument); }, -1};
  Entry<int(int, int, int, const void*, socklen_t)> setOption{C::kSetOption, ::setsockopt, -1};
  Entry<int(int, int, int, void*, socklen_t*)> getOption{C::kGetOption, ::getsockopt, -1};
  Entry<int(int, const sockaddr*, socklen_t)> bind{C::kBind, ::bind, -1};
  Entry<int(int, int)> listen{C::kListen, ::listen, -1};
#if UVO_LINUX_CALLS
  Entry<int(int, sockaddr*, socklen_t*, int)> accept{C::kAccept, ::accept4, -1};
#else
  Entry<int(int, sockaddr*, socklen_t*)> accept{C::kAccept, ::accept, -1};
#endif
  Entry<int(int, const sockaddr*, socklen_t)> connect{C::kConnect, ::connect, -1};
  Entry<int(int, sockaddr*, socklen_t*)> localName{C::kLocalName, ::getsockname, -1};
  Entry<int(int, sockaddr*, socklen_t*)> peerName{C::kPeerName, ::getpeername, -1};
  Entry<int(int, int)> shutdown{C::kShutdown, ::shutdown, -1};
  Entry<ssize_t(int, const void*, std::size_t, int)> send{C::kSend, ::send, -1};
  Entry<ssize_t(int, void*, std::size_t, int)> receive{C::kReceive, ::recv, -1};
  Entry<ssize_t(int, const void*, std::size_t, int, const sockaddr*, socklen_t)> sendTo{C::kSendTo, ::sendto, -1};
#if UVO_LINUX_CALLS
  Entry<ssize_t(int, void*, std::size_t, int, sockaddr*, socklen_t*)> receiveFrom{C::kReceiveFrom, ::recvfrom, -1};
#else
  Entry<ssize_t(int, msghdr*, int)> receiveFrom{C::kReceiveFrom, ::recvmsg, -1};
#endif
  Entry<int(pollfd*, nfds_t, int)> poll{C::kPoll, ::poll, -1};
  Entry<int(int, int*)> readableCount{
      C::kReadableCount, +[](int fd, int* count) { return ::ioctl(fd, FIONREAD, count); }, -1};

  // --- files ---
  Entry<int(const char*, int, mode_t)> fileOpen{
      C::kFileOpen, +[](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }, -1};
  Entry<int(int, const char*, int)> fileOpenAt{
      C::kFileOpen, +[](int folder, const char* path, int flags) { return ::openat(folder, path, flags); }, -1};
  Entry<int(int, int, int)> fileControl{
      C::kFileControl, +[](int fd, int command, int argument) { return ::fcntl(fd, command, argument); }, -1};
  Entry<ssize_t(int, void*, std::size_t)> fileRead{C::kFileRead, ::read, -1};
  Entry<ssize_t(int, const void*, std::size_t)> fileWrite{C::kFileWrite, ::write, -1};
  Entry<off_t(int, off_t, int)> fileSeek{C::kFileSeek, ::lseek, -1};
  Entry<int(int, struct stat*)> fileStatus{C::kFileStatus, ::fstat, -1};
  Entry<int(const char*, struct stat*)> pathStatus{C::kFileStatus, ::stat, -1};
  Entry<int(const char*, struct stat*)> linkStatus{C::kFileStatus, ::lstat, -1};
  Entry<int(int, off_t)> fileTruncate{C::kFileTruncate, ::ftruncate, -1};
  Entry<int(int, mode_t)> fileMode{C::kFileMode, ::fchmod, -1};
  Entry<int(int)> fileDuplicate{
      C::kFileDuplicate, +[](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }, -1};
  Entry<int(int)> fileClose{C::kFileClose, ::close, -1};
  Entry<int(const char*)> fileRemove{C::kFileRemove, ::unlink, -1};
  Entry<int(const char*, const char*)> fileRename{C::kFileRename, ::rename, -1};
  Entry<ssize_t(const char*, char*, std::size_t)> fileReadLink{C::kFileReadLink, ::readlink, -1};
};

// The table, made once (system_calls_posix.cpp).
extern const PosixCalls os;

// The flags of every send: no SIGPIPE for a peer that has gone.
#if UVO_LINUX_CALLS
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// Runs a send (a callable giving ssize_t, -1 with errno on failure) so that
// a peer that has gone gives EPIPE and no SIGPIPE. Linux says so with each
// send (kSendFlags), systems with SO_NOSIGPIPE on each socket (set when it
// is made); elsewhere SIGPIPE is held back for the calling thread during the
// send, and one that the send raised is taken back before it is let through
// again (one that was already waiting stays). The process's handling of
// SIGPIPE is never changed.
template <typename Send>
ssize_t WithoutSigpipe(Send send) {
#if UVO_LINUX_CALLS || defined(SO_NOSIGPIPE)
  return send();
#else
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool waiting = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t n = send();
  const int error = errno;
  if (n < 0 && error == EPIPE && !waiting) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
#endif
}

}  // namespace uvo::platform
