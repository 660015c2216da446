// The Windows layer's table of system calls (see system_calls.h): every
// socket and file call of socket_win32.cpp, endpoint_win32.cpp and
// files_win32.cpp is made through `os`, so that a test can make any of them
// fail with the code Windows would give: a Windows Sockets error
// (WSAGetLastError) for the socket calls, errno of the C run-time library
// for its file calls, a Windows error (GetLastError) for the Windows file
// functions.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// select() takes as many sockets at once as the stream table holds.
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/system_calls.h"

// ntdll's listing of a folder's entries, which mingw-w64's winternl.h does
// not declare.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);

namespace uvo::platform {

struct WindowsCalls {
  template <typename Signature>
  using Entry = detail::SystemEntry<Signature>;
  using C = SystemCall;
  using K = detail::ErrorKind;

  // --- sockets (Windows Sockets 2) ---
  Entry<SOCKET(int, int, int)> socketOpen{
      C::kSocketOpen, +[](int af, int type, int protocol) { return ::socket(af, type, protocol); }, INVALID_SOCKET,
      K::kSocket};
  Entry<int(SOCKET)> socketClose{C::kSocketClose, +[](SOCKET s) { return ::closesocket(s); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, long, u_long*)> socketControl{
      C::kSocketControl, +[](SOCKET s, long command, u_long* argument) { return ::ioctlsocket(s, command, argument); },
      SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, int, int, const char*, int)> setOption{
      C::kSetOption,
      +[](SOCKET s, int level, int name, const char* value, int length) {
        return ::setsockopt(s, level, name, value, length);
      },
      SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, int, int, char*, int*)> getOption{
      C::kGetOption,
      +[](SOCKET s, int level, int name, char* value, int* length) {
        return ::getsockopt(s, level, name, value, length);
      },
      SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, const sockaddr*, int)> bind{
      C::kBind, +[](SOCKET s, const sockaddr* a, int n) { return ::bind(s, a, n); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, int)> listen{
      C::kListen, +[](SOCKET s, int backlog) { return ::listen(s, backlog); }, SOCKET_ERROR, K::kSocket};
  Entry<SOCKET(SOCKET, sockaddr*, int*)> accept{
      C::kAccept, +[](SOCKET s, sockaddr* a, int* n) { return ::accept(s, a, n); }, INVALID_SOCKET, K::kSocket};
  Entry<int(SOCKET, const sockaddr*, int)> connect{
      C::kConnect, +[](SOCKET s, const sockaddr* a, int n) { return ::connect(s, a, n); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, sockaddr*, int*)> localName{
      C::kLocalName, +[](SOCKET s, sockaddr* a, int* n) { return ::getsockname(s, a, n); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, sockaddr*, int*)> peerName{
      C::kPeerName, +[](SOCKET s, sockaddr* a, int* n) { return ::getpeername(s, a, n); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, int)> shutdown{
      C::kShutdown, +[](SOCKET s, int how) { return ::shutdown(s, how); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, const char*, int, int)> send{
      C::kSend, +[](SOCKET s, const char* b, int n, int f) { return ::send(s, b, n, f); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, char*, int, int)> receive{
      C::kReceive, +[](SOCKET s, char* b, int n, int f) { return ::recv(s, b, n, f); }, SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, const char*, int, int, const sockaddr*, int)> sendTo{
      C::kSendTo,
      +[](SOCKET s, const char* b, int n, int f, const sockaddr* a, int l) { return ::sendto(s, b, n, f, a, l); },
      SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, char*, int, int, sockaddr*, int*)> receiveFrom{
      C::kReceiveFrom,
      +[](SOCKET s, char* b, int n, int f, sockaddr* a, int* l) { return ::recvfrom(s, b, n, f, a, l); },
      SOCKET_ERROR, K::kSocket};
  // select with a zero time-out (the first argument is ignored by Windows).
  Entry<int(fd_set*, fd_set*, fd_set*)> poll{
      C::kPoll,
      +[](fd_set* readable, fd_set* writable, fd_set* failed) {
        timeval now{0, 0};
        return ::select(0, readable, writable, failed, &now);
      },
      SOCKET_ERROR, K::kSocket};
  // select that waits up to `millis` (the one wait helper's watch).
  Entry<int(fd_set*, fd_set*, fd_set*, long)> waitReady{
      C::kPoll,
      +[](fd_set* readable, fd_set* writable, fd_set* failed, long millis) {
        timeval wait{millis / 1000, (millis % 1000) * 1000};
        return ::select(0, readable, writable, failed, &wait);
      },
      SOCKET_ERROR, K::kSocket};
  Entry<int(SOCKET, u_long*)> readableCount{
      C::kReadableCount, +[](SOCKET s, u_long* count) { return ::ioctlsocket(s, FIONREAD, count); }, SOCKET_ERROR,
      K::kSocket};

  // --- files (the C run-time library's descriptors, by UTF-16 name) ---
  Entry<int(const wchar_t*, int, int)> fileOpen{
      C::kFileOpen,
      +[](const wchar_t* path, int flags, int mode) {
        int fd = -1;
        const errno_t error = ::_wsopen_s(&fd, path, flags, _SH_DENYNO, mode);
        if (error != 0) {
          errno = error;
          return -1;
        }
        return fd;
      },
      -1};
  Entry<int(int, void*, unsigned)> fileRead{
      C::kFileRead, +[](int fd, void* buffer, unsigned size) { return ::_read(fd, buffer, size); }, -1};
  Entry<int(int, const void*, unsigned)> fileWrite{
      C::kFileWrite, +[](int fd, const void* bytes, unsigned size) { return ::_write(fd, bytes, size); }, -1};
  Entry<__int64(int, __int64, int)> fileSeek{
      C::kFileSeek, +[](int fd, __int64 offset, int origin) { return ::_lseeki64(fd, offset, origin); }, -1};
  Entry<int(int, struct _stat64*)> fileStatus{
      C::kFileStatus, +[](int fd, struct _stat64* status) { return ::_fstat64(fd, status); }, -1};
  Entry<int(const wchar_t*, struct _stat64*)> pathStatus{
      C::kFileStatus, +[](const wchar_t* path, struct _stat64* status) { return ::_wstat64(path, status); }, -1};
  // A handle on a file or folder that is there (every sharing allowed):
  // with no access, for reading its identity.
  Entry<HANDLE(const wchar_t*, DWORD, DWORD)> handleOpen{
      C::kFileOpen,
      +[](const wchar_t* path, DWORD access, DWORD flags) {
        return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr);
      },
      INVALID_HANDLE_VALUE, K::kSystem};
  // A file opened, or made with `security` when it is missing (an existing
  // file keeps its own), every sharing allowed.
  Entry<HANDLE(const wchar_t*, DWORD, SECURITY_ATTRIBUTES*)> handleOpenAlways{
      C::kFileOpen,
      +[](const wchar_t* path, DWORD access, SECURITY_ATTRIBUTES* security) {
        return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      },
      INVALID_HANDLE_VALUE, K::kSystem};
  // A file or folder opened by one name inside a folder held open
  // (NtCreateFile with RootDirectory): the name is looked up in that folder
  // itself, whatever its path has become meanwhile. `options` are
  // NtCreateFile's (FILE_OPEN_REPARSE_POINT, FILE_DIRECTORY_FILE); the
  // handle is synchronous, as the C library's descriptors need. A failure
  // leaves the Windows error of its NTSTATUS.
  Entry<HANDLE(HANDLE, std::wstring_view, ACCESS_MASK, ULONG, ULONG)> handleOpenAt{
      C::kFileOpen,
      +[](HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options) {
        if (name.size() > 32767) {
          ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
          return INVALID_HANDLE_VALUE;
        }
        UNICODE_STRING text;
        text.Buffer = const_cast<wchar_t*>(name.data());
        text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE handle = nullptr;
        const NTSTATUS status = ::NtCreateFile(&handle, access, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                                               options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status < 0) {
          ::SetLastError(::RtlNtStatusToDosError(status));
          return INVALID_HANDLE_VALUE;
        }
        return handle;
      },
      INVALID_HANDLE_VALUE, K::kSystem};
  // What a folder held open lists under one name (NtQueryDirectoryFile, one
  // entry of FILE_ID_BOTH_DIR_INFO): the folder's own view of the name,
  // its attributes and file id. A handle answers one such question: the
  // name given first is the one its listing keeps.
  Entry<BOOL(HANDLE, std::wstring_view, FILE_ID_BOTH_DIR_INFO*, ULONG)> directoryEntry{
      C::kFileStatus,
      +[](HANDLE folder, std::wstring_view name, FILE_ID_BOTH_DIR_INFO* entry, ULONG size) {
        if (name.size() > 32767) {
          ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
          return FALSE;
        }
        UNICODE_STRING text;
        text.Buffer = const_cast<wchar_t*>(name.data());
        text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        IO_STATUS_BLOCK io{};
        constexpr auto kIdBothDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(37);
        const NTSTATUS status = ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, entry, size,
                                                       kIdBothDirectoryInformation, TRUE, &text, TRUE);
        if (status != 0) {  // STATUS_BUFFER_OVERFLOW (a part of the entry) too
          ::SetLastError(status < 0 ? ::RtlNtStatusToDosError(status) : ERROR_MORE_DATA);
          return FALSE;
        }
        return TRUE;
      },
      FALSE, K::kSystem};
  // The attributes and reparse tag of what a handle is open on.
  Entry<BOOL(HANDLE, FILE_ATTRIBUTE_TAG_INFO*)> handleAttributes{
      C::kFileStatus,
      +[](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* tag) {
        return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, tag, sizeof *tag);
      },
      FALSE, K::kSystem};
  Entry<BOOL(HANDLE)> handleClose{C::kFileClose, +[](HANDLE handle) { return ::CloseHandle(handle); }, FALSE,
                                  K::kSystem};
  Entry<BOOL(HANDLE, BY_HANDLE_FILE_INFORMATION*)> handleStatus{
      C::kFileStatus,
      +[](HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
        return ::GetFileInformationByHandle(handle, information);
      },
      FALSE, K::kSystem};
  Entry<int(int, __int64)> fileTruncate{
      C::kFileTruncate,
      +[](int fd, __int64 size) {
        const errno_t error = ::_chsize_s(fd, size);
        if (error != 0) {
          errno = error;
          return -1;
        }
        return 0;
      },
      -1};
  Entry<int(int)> fileDuplicate{C::kFileDuplicate, +[](int fd) { return ::_dup(fd); }, -1};
  Entry<int(int)> fileClose{C::kFileClose, +[](int fd) { return ::_close(fd); }, -1};
  Entry<int(const wchar_t*)> fileRemove{C::kFileRemove, +[](const wchar_t* path) { return ::_wunlink(path); }, -1};
  Entry<BOOL(const wchar_t*, const wchar_t*, DWORD)> fileRename{
      C::kFileRename,
      +[](const wchar_t* from, const wchar_t* to, DWORD flags) { return ::MoveFileExW(from, to, flags); }, FALSE,
      K::kSystem};
};

// The table, made once (system_calls_win32.cpp).
extern const WindowsCalls os;

// errno for a Windows error code (GetLastError), as the C run-time library
// maps the codes of its own file functions.
int ErrnoOfWindowsError(DWORD error);

}  // namespace uvo::platform
