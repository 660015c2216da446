// Files on Windows, by UTF-16 name: the C run-time library's descriptors
// (_wsopen_s, _read, _write, _lseeki64, _fstat64: 64-bit sizes and offsets,
// always binary, never inherited), Windows' own functions where the C
// library has none (file identity, the move of a finished replacement,
// a file opened part by part inside held folders). Every file call goes through the table `os`. Errors are the C library's
// errno values (Microsoft's numbers); a Windows error of the Windows
// functions is turned into one (ErrnoOfWindowsError).
//
// Where Windows differs from the POSIX layer:
// - Names are UTF-16 as they are; the same strict checks refuse a name the
//   POSIX layer refuses (an unpaired surrogate, U+0000, the empty name).
// - A symbolic link at a replaced path is replaced itself (its target is
//   not followed); such links need a privilege on Windows and are rare.
// - A replaced file keeps no attributes of the file it replaces; a read-only
//   one is refused, as it refuses to be opened for writing.
// - Opening for writing never blocks (no FIFOs): `nonBlocking` is ignored.
#include "platform/system_calls_win32.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace uvo::platform {
namespace {

constexpr std::size_t kMaxIo = std::size_t{1} << 30;
constexpr int kCommonFlags = _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;

int LastWindowsErrno() { return ErrnoOfWindowsError(::GetLastError()); }

// The UTF-16 name as Windows takes it, after the checks of NativePath.
int WidePath(std::u16string_view path, std::wstring* wide) {
  std::string checked;
  if (const int error = NativePath(path, &checked); error != 0) return error;
  wide->assign(path.begin(), path.end());
  return 0;
}

// A native name (UTF-8, as NativePath gives it) as UTF-16; bytes that are
// not UTF-8 are read in the system's code page, as the C library's
// narrow-character functions would.
int WideOfNative(const std::string& native, std::wstring* wide) {
  wide->clear();
  if (native.empty()) return ENOENT;
  if (native.find('\0') != std::string::npos) return EINVAL;
  for (const UINT page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    const DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int n = ::MultiByteToWideChar(page, flags, native.data(), static_cast<int>(native.size()), nullptr, 0);
    if (n <= 0) continue;
    wide->resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(page, flags, native.data(), static_cast<int>(native.size()), wide->data(), n);
    return 0;
  }
  return EILSEQ;
}

std::string NativeOfWide(std::u16string_view path) {
  std::string native;
  NativePath(path, &native);
  return native;
}

// Opens a descriptor. Windows refuses to open a folder as a file with
// EACCES, where POSIX systems say EISDIR: a folder gives EISDIR here too, so
// that the file commands answer alike.
int OpenWide(const std::wstring& path, int flags, int* fd) {
  *fd = os.fileOpen(path.c_str(), flags | kCommonFlags, kNewFileMode);
  if (*fd >= 0) return 0;
  const int error = errno;
  struct _stat64 status {};
  if (error == EACCES && os.pathStatus(path.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR) {
    return EISDIR;
  }
  return error;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int IdentityOfHandle(HANDLE handle, FileIdentity* identity, BY_HANDLE_FILE_INFORMATION* information) {
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  if (!os.handleStatus(handle, information)) return LastWindowsErrno();
  identity->device = information->dwVolumeSerialNumber;
  identity->inode = (static_cast<std::uint64_t>(information->nFileIndexHigh) << 32) | information->nFileIndexLow;
  return 0;
}

// The identity of what a name names, links not followed when `ownName`.
int IdentityAt(const std::wstring& path, bool ownName, FileIdentity* identity, BY_HANDLE_FILE_INFORMATION* information) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ownName ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE handle = os.handleOpen(path.c_str(), 0, flags);
  if (handle == INVALID_HANDLE_VALUE) return LastWindowsErrno();
  const int error = IdentityOfHandle(handle, identity, information);
  os.handleClose(handle);
  return error;
}

// 100-nanosecond intervals since 1601 to nanoseconds since 1970.
std::int64_t NanosOf(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

int RemoveWideIfSameFile(const std::wstring& path, const FileIdentity& identity) {
  FileIdentity named;
  BY_HANDLE_FILE_INFORMATION information{};
  if (const int error = IdentityAt(path, true, &named, &information); error != 0) return error;
  const DWORD notFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((information.dwFileAttributes & notFile) != 0 || named.device != identity.device ||
      named.inode != identity.inode) {
    return 0;
  }
  return os.fileRemove(path.c_str()) != 0 ? errno : 0;
}

// A new, empty file with a name of its own in the folder of `beside`.
int MakeTemporaryBeside(const std::wstring& beside, std::wstring* name, int* fd) {
  static std::uint32_t sequence = 0;
  const std::size_t slash = beside.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : beside.substr(0, slash + 1);
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t unique[64];
    std::swprintf(unique, 64, L".uvo-%lx-%llx-%x.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(now.QuadPart), ++sequence);
    *name = folder + unique;
    const int error = OpenWide(*name, _O_WRONLY | _O_CREAT | _O_EXCL, fd);
    if (error == 0) return 0;
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) os.fileClose(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) os.fileClose(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int File::Size(std::int64_t* size) const {
  struct _stat64 status {};
  if (os.fileStatus(fd_, &status) != 0) return errno;
  *size = static_cast<std::int64_t>(status.st_size);
  return 0;
}

int File::Read(void* buffer, std::size_t size, std::size_t* count) {
  *count = 0;
  const int got = os.fileRead(fd_, buffer, static_cast<unsigned>(std::min(size, kMaxIo)));
  if (got < 0) return errno;
  *count = static_cast<std::size_t>(got);
  return 0;
}

int File::ReadFull(void* buffer, std::size_t size, std::size_t* count) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  *count = 0;
  while (*count < size) {
    std::size_t got = 0;
    if (const int error = Read(at + *count, size - *count, &got); error != 0) return error;
    if (got == 0) break;
    *count += got;
  }
  return 0;
}

int File::Write(const void* bytes, std::size_t size, std::size_t* written) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  if (written != nullptr) *written = 0;
  while (size > 0) {
    const int put = os.fileWrite(fd_, at, static_cast<unsigned>(std::min(size, kMaxIo)));
    if (put < 0) return errno;
    if (put == 0) return ENOSPC;  // nothing taken: the disk is full
    at += put;
    size -= static_cast<std::size_t>(put);
    if (written != nullptr) *written += static_cast<std::size_t>(put);
  }
  return 0;
}

int File::Seek(std::int64_t offset) { return os.fileSeek(fd_, offset, SEEK_SET) < 0 ? errno : 0; }

int File::Close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  return os.fileClose(fd) != 0 ? errno : 0;
}

bool File::SameFileAs(const File& other) const {
  FileIdentity mine, theirs;
  if (fd_ < 0 || other.fd_ < 0) return false;
  if (Identity(&mine) != 0 || other.Identity(&theirs) != 0) return false;
  return mine.device == theirs.device && mine.inode == theirs.inode;
}

int File::Identity(FileIdentity* identity) const {
  if (fd_ < 0) return EBADF;
  BY_HANDLE_FILE_INFORMATION information{};
  return IdentityOfHandle(OsHandle(fd_), identity, &information);
}

int File::EmptyIfRegular() {
  if (fd_ < 0) return EBADF;
  if (::GetFileType(OsHandle(fd_)) != FILE_TYPE_DISK) return 0;
  std::int64_t size = 0;
  if (const int error = Size(&size); error != 0) return error;
  if (size == 0) return 0;
  return os.fileTruncate(fd_, 0) != 0 ? errno : 0;
}

int File::Duplicate(File* second) const {
  if (fd_ < 0) return EBADF;
  const int fd = os.fileDuplicate(fd_);
  if (fd < 0) return errno;
  *second = File(fd);
  return 0;
}

int File::ReleaseDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

FileStamp StampOfNativePath(const std::string& nativePath) {
  FileStamp stamp;
  std::wstring wide;
  if (WideOfNative(nativePath, &wide) != 0) return stamp;
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION information{};
  if (IdentityAt(wide, false, &identity, &information) != 0) return stamp;
  stamp.exists = true;
  stamp.device = identity.device;
  stamp.inode = identity.inode;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                         information.nFileSizeLow);
  stamp.modifiedNs = NanosOf(information.ftLastWriteTime);
  // Windows keeps no change time here; the creation time stands in (a file
  // replaced is also a new index).
  stamp.changedNs = NanosOf(information.ftCreationTime);
  return stamp;
}

int FileSize(std::u16string_view path, std::int64_t* size) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  struct _stat64 status {};
  if (os.pathStatus(wide.c_str(), &status) != 0) return errno;
  *size = static_cast<std::int64_t>(status.st_size);
  return 0;
}

int RegularFileAt(const std::string& native) {
  std::wstring wide;
  if (const int error = WideOfNative(native, &wide); error != 0) return error;
  struct _stat64 status {};
  if (os.pathStatus(wide.c_str(), &status) != 0) return errno;
  if ((status.st_mode & _S_IFMT) == _S_IFDIR) return EISDIR;
  return (status.st_mode & _S_IFMT) == _S_IFREG ? 0 : EINVAL;
}

int ReadRegularFile(const std::string& native, std::size_t maxBytes, std::string* bytes) {
  std::wstring wide;
  if (native.empty() || native.find('\0') != std::string::npos) return ENOENT;
  if (const int error = WideOfNative(native, &wide); error != 0) return error;
  // Judged by what was opened: a folder is EISDIR (OpenWide), a device or
  // pipe EINVAL.
  int fd = -1;
  if (const int error = OpenWide(wide, _O_RDONLY, &fd); error != 0) return error;
  File file(fd);
  if (::GetFileType(OsHandle(fd)) != FILE_TYPE_DISK) return EINVAL;
  std::int64_t size = 0;
  if (const int error = file.Size(&size); error != 0) return error;
  if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes) return EFBIG;
  bytes->assign(static_cast<std::size_t>(size), '\0');
  std::size_t count = 0;
  if (const int error = file.ReadFull(bytes->data(), bytes->size(), &count); error != 0) return error;
  bytes->resize(count);
  return 0;
}

char SearchPathSeparator() { return ';'; }

int OpenFileForReading(std::u16string_view path, File* file) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  int fd = -1;
  if (const int error = OpenWide(wide, _O_RDONLY, &fd); error != 0) return error;
  *file = File(fd);
  return 0;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path Windows gives for what a handle is open on, or empty.
std::wstring FinalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
  if (n >= path.size()) {
    path.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
  }
  path.resize(n < path.size() ? n : 0);
  return path;
}

// The handles of an open in progress, closed when it ends.
class HeldHandles {
 public:
  HeldHandles() = default;
  HeldHandles(const HeldHandles&) = delete;
  HeldHandles& operator=(const HeldHandles&) = delete;
  ~HeldHandles() {
    for (const HANDLE handle : handles_) os.handleClose(handle);
  }
  void Hold(HANDLE handle) { handles_.push_back(handle); }
  HANDLE Last() const { return handles_.back(); }
  // The last handle, no longer held.
  HANDLE Release() {
    const HANDLE handle = handles_.back();
    handles_.pop_back();
    return handle;
  }

 private:
  std::vector<HANDLE> handles_;
};

// Checks the last of `held`, just opened as `name` in `folder` without
// following a reparse point: ELOOP when it is a link of any kind (a
// symbolic link, a junction, a mounted folder: a reparse point whose tag is
// a name surrogate) or when the folder's entry for the name is not what was
// opened. A reparse point of another kind (a cloud placeholder, a
// deduplicated or compressed file) is opened again through its filter, in
// its place among `held`, and must be the same file. *listed: the name the
// folder lists (the long one).
int CheckOpenedWithoutLinks(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options,
                            HeldHandles* held, std::wstring* listed) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!os.handleAttributes(held->Last(), &tag)) return LastWindowsErrno();
  BY_HANDLE_FILE_INFORMATION information{};
  FileIdentity identity;
  if (const int error = IdentityOfHandle(held->Last(), &identity, &information); error != 0) return error;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return ELOOP;
    const HANDLE followed = os.handleOpenAt(folder, name, access, share, options & ~FILE_OPEN_REPARSE_POINT);
    if (followed == INVALID_HANDLE_VALUE) return LastWindowsErrno();
    os.handleClose(held->Release());
    held->Hold(followed);
    FileIdentity same;
    if (const int error = IdentityOfHandle(followed, &same, &information); error != 0) return error;
    if (same.device != identity.device || same.inode != identity.inode) return ELOOP;
  }
  // The folder's own entry for the name: no reparse point, and (where the
  // file system gives entries an id) the very file opened. A handle's
  // attributes already say so on Windows; Wine shows neither a Linux link
  // nor its swap there, but its entries mark a link to a folder as a
  // reparse point and give the id of what a link names at that moment.
  alignas(8) unsigned char buffer[sizeof(FILE_ID_BOTH_DIR_INFO) + 2 * 512];
  auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);
  if (!os.directoryEntry(folder, name, entry, sizeof buffer)) return LastWindowsErrno();
  if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
  const auto id = static_cast<std::uint64_t>(entry->FileId.QuadPart);
  if (id != 0 && id != ~std::uint64_t{0} && id != identity.inode) return ELOOP;
  listed->assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
  return 0;
}

}  // namespace

// Windows has no openat, but NtCreateFile opens a name inside a folder held
// open (its RootDirectory): each folder of the path is opened inside the
// one before it, and the file inside the last, every one without following
// a reparse point (FILE_OPEN_REPARSE_POINT) and checked
// (CheckOpenedWithoutLinks), so whatever is renamed or swapped for a link
// meanwhile, what is opened is what the path's text names. The folders are
// held until the file is open, without delete sharing: while they are held,
// no Windows program can rename or remove them. The start is the drive's
// root ("C:\"), the share ("\\server\share\"), the current drive's root
// ("\...") or the current folder; "C:name" (a drive's current folder) and
// device paths ("\\?\", "\\.\") are refused with EINVAL, as are ".", "..",
// an empty part, and a part holding a character Windows refuses in names
// (":" of a stream, "*" or "?" of a pattern), all before anything is
// opened. A short (8.3) name is a name as written. Every folder on the way
// must list its entries (FILE_LIST_DIRECTORY) for its entry to be checked.
//
// The file's own path, as Windows gives it, must also be its folder's plus
// the name its folder lists: under Wine, whose handles and entries do not
// show a Linux link to a file, that is what tells one (Wine gives the path
// the link led to, as it was when the file was opened).
int OpenRegularFileWithoutLinks(std::u16string_view path, File* file) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  std::wstring start;
  std::size_t at = 0;
  if (wide.size() >= 2 && IsSeparator(wide[0]) && IsSeparator(wide[1])) {
    if (wide.size() >= 3 && (wide[2] == L'?' || wide[2] == L'.') && (wide.size() == 3 || IsSeparator(wide[3]))) {
      return EINVAL;
    }
    const std::size_t server = std::min(wide.find_first_of(L"\\/", 2), wide.size());
    const std::size_t share = std::min(wide.find_first_of(L"\\/", server + 1), wide.size());
    if (server == 2 || server >= wide.size() || share == server + 1) return EINVAL;
    start = wide.substr(0, share) + L"\\";
    at = share;
  } else if (wide.size() >= 2 && wide[1] == L':') {
    if (wide.size() < 3 || !IsSeparator(wide[2])) return EINVAL;
    start = wide.substr(0, 2) + L"\\";
    at = 2;
  } else if (IsSeparator(wide[0])) {
    start = L"\\";
  } else {
    start = L".";
  }
  std::vector<std::wstring_view> parts;
  for (;;) {
    while (at < wide.size() && IsSeparator(wide[at])) ++at;
    const std::size_t end = std::min(wide.find_first_of(L"\\/", at), wide.size());
    const std::wstring_view part(wide.data() + at, end - at);
    if (part.empty() || part == L"." || part == L"..") return EINVAL;
    for (const wchar_t c : part) {
      if (c < 32 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos) return EINVAL;
    }
    parts.push_back(part);
    if (std::find_if_not(wide.begin() + static_cast<std::ptrdiff_t>(end), wide.end(), IsSeparator) == wide.end()) {
      break;
    }
    at = end;
  }

  HeldHandles held;
  constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const HANDLE root = os.handleOpen(start.c_str(), kFolderAccess, FILE_FLAG_BACKUP_SEMANTICS);
  if (root == INVALID_HANDLE_VALUE) return LastWindowsErrno();
  held.Hold(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const ACCESS_MASK access = last ? GENERIC_READ : kFolderAccess;
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | (last ? FILE_SHARE_DELETE : 0);
    const ULONG options = FILE_OPEN_REPARSE_POINT | (last ? 0 : FILE_DIRECTORY_FILE);
    const HANDLE folder = held.Last();
    const HANDLE opened = os.handleOpenAt(folder, parts[i], access, share, options);
    if (opened == INVALID_HANDLE_VALUE) {
      // A file where a folder was asked for is ENOTDIR, as on POSIX systems.
      return ::GetLastError() == ERROR_DIRECTORY ? ENOTDIR : LastWindowsErrno();
    }
    held.Hold(opened);
    std::wstring listed;
    if (const int error = CheckOpenedWithoutLinks(folder, parts[i], access, share, options, &held, &listed);
        error != 0) {
      return error;
    }
    if (last) {
      BY_HANDLE_FILE_INFORMATION information{};
      FileIdentity identity;
      if (const int error = IdentityOfHandle(held.Last(), &identity, &information); error != 0) return error;
      if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
          ::GetFileType(held.Last()) != FILE_TYPE_DISK) {
        return EINVAL;
      }
      const std::wstring inside = FinalPathOf(folder);
      const std::wstring own = FinalPathOf(held.Last());
      if (inside.empty() || own.empty()) return LastWindowsErrno();
      const std::size_t slash = own.find_last_of(L'\\');
      const int insideLength = static_cast<int>(inside.size()) - (inside.back() == L'\\' ? 1 : 0);
      if (slash == std::wstring::npos ||
          ::CompareStringOrdinal(own.c_str(), static_cast<int>(slash), inside.c_str(), insideLength, TRUE) !=
              CSTR_EQUAL ||
          ::CompareStringOrdinal(own.c_str() + slash + 1, static_cast<int>(own.size() - slash - 1), listed.c_str(),
                                 static_cast<int>(listed.size()), TRUE) != CSTR_EQUAL) {
        return ELOOP;
      }
    }
  }
  const HANDLE handle = held.Release();
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    os.handleClose(handle);
    return EMFILE;
  }
  *file = File(fd);
  return 0;
}

int OpenFileForWriting(std::u16string_view path, File* file, const File* input, bool* created, bool) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  // Made exclusively where nothing is there yet, so that UVO knows which
  // files it made; opened without emptying it, so that a path naming the
  // input is refused before anything is lost, and emptied afterwards.
  int fd = -1;
  bool made = false;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    int error = OpenWide(wide, _O_WRONLY | _O_CREAT | _O_EXCL, &fd);
    if (error == 0) {
      made = true;
      break;
    }
    if (error != EEXIST) return error;
    error = OpenWide(wide, _O_WRONLY, &fd);
    if (error != 0 && error != ENOENT) return error;
  }
  if (fd < 0) return EEXIST;
  File opened(fd);
  if (input != nullptr && opened.SameFileAs(*input)) return EINVAL;
  if (const int error = opened.EmptyIfRegular(); error != 0) {
    FileIdentity identity;
    if (made && opened.Identity(&identity) == 0) {
      opened.Close();
      RemoveWideIfSameFile(wide, identity);
    }
    return error;
  }
  *file = std::move(opened);
  if (created != nullptr) *created = made;
  return 0;
}

int OpenFileForAppending(std::u16string_view path, File* file, bool) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  int fd = -1;
  if (const int error = OpenWide(wide, _O_WRONLY | _O_CREAT | _O_APPEND, &fd); error != 0) return error;
  *file = File(fd);
  return 0;
}

namespace {

// The security of a file only its maker may open, Windows' form of 0600:
// owned by the user the calling thread runs as (its impersonation token,
// else the process's), with one entry, which allows that user to read,
// write and delete it; the list is protected, so that nothing the folder
// hands down to new files is added to it (no Administrators, no SYSTEM, no
// Users). The owner may still change the list, as on every Windows file.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  // False with the reason in GetLastError.
  bool Make() {
    HANDLE token = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      if (::GetLastError() != ERROR_NO_TOKEN || !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
      }
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.assign(size, 0);
    const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!known) {
      ::SetLastError(error);
      return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    list_.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid), 0);
    auto* list = reinterpret_cast<ACL*>(list_.data());
    if (!::InitializeAcl(list, static_cast<DWORD>(list_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER and its SID
  std::vector<unsigned char> list_;  // the ACL, aligned as its vector's storage is
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

// A missing file is made with OwnerOnlySecurity; an existing one is opened
// as it is (its own security stands, as the POSIX layer keeps an existing
// file's mode). The handle may only append (FILE_APPEND_DATA without
// FILE_WRITE_DATA): Windows writes each write at the end of the file, so
// that lines of another process appending to the same log do not overwrite
// one another, as O_APPEND gives on POSIX systems.
int OpenPrivateFileForAppending(std::u16string_view path, File* file) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  OwnerOnlySecurity security;
  if (!security.Make()) return LastWindowsErrno();
  const HANDLE handle =
      os.handleOpenAlways(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, security.Attributes());
  if (handle == INVALID_HANDLE_VALUE) {
    const int error = LastWindowsErrno();
    struct _stat64 status {};
    // A folder: EISDIR, as OpenWide gives it.
    if (error == EACCES && os.pathStatus(wide.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR) {
      return EISDIR;
    }
    return error;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND);
  if (fd < 0) {
    const int error = errno;
    os.handleClose(handle);
    return error;
  }
  *file = File(fd);
  return 0;
}

int RemoveFile(std::u16string_view path) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  return os.fileRemove(wide.c_str()) != 0 ? errno : 0;
}

char16_t DirectorySeparator() { return u'\\'; }

int RemoveIfSameFile(std::u16string_view path, const FileIdentity& identity) {
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  return RemoveWideIfSameFile(wide, identity);
}

int OpenReplacement(std::u16string_view path, const File* input, File* file, Replacement* replacement) {
  *replacement = Replacement();
  std::wstring wide;
  if (const int error = WidePath(path, &wide); error != 0) return error;
  // The destination opened for writing, without emptying it: the same
  // refusals as writing into it, the test against the input, and its kind.
  int fd = -1;
  const int opened = OpenWide(wide, _O_WRONLY, &fd);
  if (opened != 0 && opened != ENOENT) return opened;
  if (opened == 0) {
    File existing(fd);
    if (input != nullptr && existing.SameFileAs(*input)) return EINVAL;
    if (::GetFileType(OsHandle(fd)) != FILE_TYPE_DISK) {
      *file = std::move(existing);
      replacement->destination = NativeOfWide(path);
      return 0;
    }
  }
  std::wstring temporary;
  if (const int error = MakeTemporaryBeside(wide, &temporary, &fd); error != 0) return error;
  File made(fd);
  FileIdentity identity;
  if (const int error = made.Identity(&identity); error != 0) {
    made.Close();
    os.fileRemove(temporary.c_str());
    return error;
  }
  *file = std::move(made);
  replacement->destination = NativeOfWide(path);
  replacement->temporary = NativeOfWide(std::u16string_view(reinterpret_cast<const char16_t*>(temporary.data()),
                                                            temporary.size()));
  replacement->identity = identity;
  return 0;
}

int CommitReplacement(Replacement* replacement) {
  int error = 0;
  if (!replacement->temporary.empty()) {
    std::wstring from, to;
    error = WideOfNative(replacement->temporary, &from);
    if (error == 0) error = WideOfNative(replacement->destination, &to);
    if (error == 0 && !os.fileRename(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) error = LastWindowsErrno();
    if (error != 0) DiscardReplacement(replacement);
  }
  *replacement = Replacement();
  return error;
}

void DiscardReplacement(Replacement* replacement) {
  std::wstring wide;
  if (!replacement->temporary.empty() && WideOfNative(replacement->temporary, &wide) == 0) {
    RemoveWideIfSameFile(wide, replacement->identity);
  }
  *replacement = Replacement();
}

}  // namespace uvo::platform
