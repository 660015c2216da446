// Files on POSIX systems, by their names' UTF-8 form. Every file call goes
// through the table `os`.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/files.h"
#include "platform/system_calls_posix.h"

namespace uvo::platform {
namespace {

// One read or write call moves at most this much, well inside ssize_t on
// every system.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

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
  struct stat status {};
  if (os.fileStatus(fd_, &status) != 0) return errno;
  *size = static_cast<std::int64_t>(status.st_size);
  return 0;
}

int File::Read(void* buffer, std::size_t size, std::size_t* count) {
  *count = 0;
  for (;;) {
    const ssize_t got = os.fileRead(fd_, buffer, std::min(size, kMaxIo));
    if (got >= 0) {
      *count = static_cast<std::size_t>(got);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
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
    const ssize_t put = os.fileWrite(fd_, at, std::min(size, kMaxIo));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += put;
    size -= static_cast<std::size_t>(put);
    if (written != nullptr) *written += static_cast<std::size_t>(put);
  }
  return 0;
}

int File::Seek(std::int64_t offset) {
  return os.fileSeek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int File::Close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  return os.fileClose(fd) != 0 && errno != EINTR ? errno : 0;
}

bool File::SameFileAs(const File& other) const {
  struct stat mine {}, theirs {};
  if (fd_ < 0 || other.fd_ < 0) return false;
  if (os.fileStatus(fd_, &mine) != 0 || os.fileStatus(other.fd_, &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

int File::Identity(FileIdentity* identity) const {
  struct stat status {};
  if (fd_ < 0) return EBADF;
  if (os.fileStatus(fd_, &status) != 0) return errno;
  identity->device = static_cast<std::uint64_t>(status.st_dev);
  identity->inode = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

int File::EmptyIfRegular() {
  struct stat status {};
  if (fd_ < 0) return EBADF;
  if (os.fileStatus(fd_, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return 0;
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
  struct stat status {};
  if (nativePath.empty() || nativePath.find('\0') != std::string::npos || os.pathStatus(nativePath.c_str(), &status) != 0) {
    return stamp;
  }
  constexpr std::int64_t kNs = 1000000000;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.inode = static_cast<std::uint64_t>(status.st_ino);
  stamp.size = static_cast<std::int64_t>(status.st_size);
#if defined(__APPLE__)
  // Darwin names the POSIX st_mtim and st_ctim after their type.
  const timespec& modified = status.st_mtimespec;
  const timespec& changed = status.st_ctimespec;
#else
  const timespec& modified = status.st_mtim;
  const timespec& changed = status.st_ctim;
#endif
  stamp.modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * kNs + modified.tv_nsec;
  stamp.changedNs = static_cast<std::int64_t>(changed.tv_sec) * kNs + changed.tv_nsec;
  return stamp;
}

int FileSize(std::u16string_view path, std::int64_t* size) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  struct stat status {};
  if (os.pathStatus(native.c_str(), &status) != 0) return errno;
  *size = static_cast<std::int64_t>(status.st_size);
  return 0;
}

int RegularFileAt(const std::string& native) {
  struct stat status {};
  if (os.pathStatus(native.c_str(), &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

int ReadRegularFile(const std::string& native, std::size_t maxBytes, std::string* bytes) {
  if (native.empty() || native.find('\0') != std::string::npos) return ENOENT;
  // O_NONBLOCK: a FIFO without a writer opens at once instead of waiting
  // for one (and a device with a slow open does not hold the thread); what
  // was opened is then judged by its descriptor, so nothing can take the
  // path's place between a check and the read. A regular file ignores the
  // flag.
  int fd;
  do {
    fd = os.fileOpen(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  File file(fd);
  struct stat status {};
  if (os.fileStatus(fd, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maxBytes) return EFBIG;
  bytes->assign(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t count = 0;
  if (const int error = file.ReadFull(bytes->data(), bytes->size(), &count); error != 0) return error;
  bytes->resize(count);
  return 0;
}

char SearchPathSeparator() { return ':'; }

int OpenFileForReading(std::u16string_view path, File* file) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  int fd;
  do {
    fd = os.fileOpen(native.c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

int OpenRegularFileWithoutLinks(std::u16string_view path, File* file) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  // A folder is opened only to look inside it (O_PATH needs no read right).
#if UVO_LINUX_CALLS
  constexpr int kFolderAccess = O_PATH;
#else
  constexpr int kFolderAccess = O_RDONLY;
#endif
  int folder = os.fileOpen(native[0] == '/' ? "/" : ".", kFolderAccess | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder < 0) return errno;
  std::size_t at = 0;
  int error = 0;
  for (;;) {
    while (at < native.size() && native[at] == '/') ++at;
    const std::size_t end = std::min(native.find('/', at), native.size());
    const std::string part = native.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") {
      error = EINVAL;
      break;
    }
    const bool last = native.find_first_not_of('/', end) == std::string::npos;
    // O_NONBLOCK: a FIFO is opened without waiting for a writer, then refused.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                           : kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
      fd = os.fileOpenAt(folder, part.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error = errno;
      break;
    }
    os.fileClose(folder);
    folder = fd;
    if (last) {
      struct stat status {};
      if (os.fileStatus(fd, &status) != 0) {
        error = errno;
      } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
      } else {
        os.fileControl(fd, F_SETFL, os.fileControl(fd, F_GETFL, 0) & ~O_NONBLOCK);
        *file = File(fd);
        return 0;
      }
      break;
    }
    at = end;
  }
  os.fileClose(folder);
  return error;
}

int OpenFileForWriting(std::u16string_view path, File* file, const File* input, bool* created, bool nonBlocking) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  const int extra = nonBlocking ? O_NONBLOCK : 0;
  // Created exclusively where nothing is there yet (O_EXCL also refuses a
  // link, dangling or not), so that UVO knows which files it made. Opened
  // without O_TRUNC, so that a path naming the input can be refused before
  // anything is lost; emptied afterwards. Something made or removed between
  // the two opens sends the loop round again.
  int fd = -1;
  bool made = false;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    do {
      fd = os.fileOpen(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      made = true;
      break;
    }
    if (errno != EEXIST) return errno;
    do {
      fd = os.fileOpen(native.c_str(), O_WRONLY | O_CLOEXEC | extra, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != ENOENT) return errno;
    struct stat link {};
    if (fd < 0 && os.linkStatus(native.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // A link to a file not there yet: its target is made, as a plain open
      // would; the path names the link, so the file counts as not made here.
      do {
        fd = os.fileOpen(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return errno;
    }
  }
  if (fd < 0) return EEXIST;
  File opened(fd);
  if (input != nullptr && opened.SameFileAs(*input)) return EINVAL;
  // Devices and pipes have nothing to empty (ftruncate refuses them).
  if (const int error = opened.EmptyIfRegular(); error != 0) {
    FileIdentity identity;
    if (made && opened.Identity(&identity) == 0) RemoveIfSameFile(path, identity);
    return error;
  }
  *file = std::move(opened);
  if (created != nullptr) *created = made;
  return 0;
}

int OpenFileForAppending(std::u16string_view path, File* file, bool nonBlocking) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  int fd;
  do {
    fd = os.fileOpen(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

int OpenPrivateFileForAppending(std::u16string_view path, File* file) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  int fd;
  do {
    fd = os.fileOpen(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

int RemoveFile(std::u16string_view path) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  return os.fileRemove(native.c_str()) != 0 ? errno : 0;
}

char16_t DirectorySeparator() { return u'/'; }

namespace {

int RemoveNativeIfSameFile(const std::string& native, const FileIdentity& identity) {
  struct stat named {};
  if (os.linkStatus(native.c_str(), &named) != 0) return errno;
  if (!S_ISREG(named.st_mode) || static_cast<std::uint64_t>(named.st_dev) != identity.device ||
      static_cast<std::uint64_t>(named.st_ino) != identity.inode) {
    return 0;
  }
  return os.fileRemove(native.c_str()) != 0 ? errno : 0;
}

// Follows the symbolic links at the end of a path, so that the file replaced
// is the one a link names and the link itself stays. The links of the
// folders on the way need no following: the new file is made in the same
// folder, whichever way it is reached. Stops at what is not a link, missing
// or not (the open that follows reports what is wrong with it).
int FollowLinks(std::string* path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (os.linkStatus(path->c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
    std::string target(4096, '\0');
    const ssize_t length = os.fileReadLink(path->c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (length == 0) return ENOENT;
    if (static_cast<std::size_t>(length) == target.size()) return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') {
      const std::size_t slash = path->rfind('/');
      if (slash != std::string::npos) target.insert(0, *path, 0, slash + 1);
    }
    *path = std::move(target);
  }
  return ELOOP;  // as the system's own limit on links in a row
}

// Makes a new, empty file with a name of its own in the folder of `beside`;
// hidden, so that folder listings do not show it while it is written.
int MakeTemporaryBeside(const std::string& beside, std::string* name, int* fd) {
  static std::uint32_t sequence = 0;
  const std::size_t slash = beside.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : beside.substr(0, slash + 1);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[48];
    std::snprintf(unique, sizeof unique, ".uvo-%x-%lx-%x.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long>(now.tv_nsec), ++sequence);
    *name = folder + unique;
    do {
      *fd = os.fileOpen(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (*fd < 0 && errno == EINTR);
    if (*fd >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

int RemoveIfSameFile(std::u16string_view path, const FileIdentity& identity) {
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  return RemoveNativeIfSameFile(native, identity);
}

int OpenReplacement(std::u16string_view path, const File* input, File* file, Replacement* replacement) {
  *replacement = Replacement();
  std::string native;
  if (const int error = NativePath(path, &native); error != 0) return error;
  if (const int error = FollowLinks(&native); error != 0) return error;
  // The destination opened for writing, without emptying it: the same
  // refusals as writing into it (a folder, no permission), the test against
  // the input, and its kind and permission bits.
  int fd;
  do {
    fd = os.fileOpen(native.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno != ENOENT) return errno;
  bool replacing = false;
  mode_t mode = 0;
  if (fd >= 0) {
    File existing(fd);
    if (input != nullptr && existing.SameFileAs(*input)) return EINVAL;
    struct stat status {};
    if (os.fileStatus(fd, &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) {
      *file = std::move(existing);
      replacement->destination = std::move(native);
      return 0;
    }
    replacing = true;
    mode = status.st_mode & 07777;
  }
  std::string temporary;
  if (const int error = MakeTemporaryBeside(native, &temporary, &fd); error != 0) return error;
  File made(fd);
  FileIdentity identity;
  int error = made.Identity(&identity);
  if (error == 0 && replacing && os.fileMode(fd, mode) != 0) error = errno;
  if (error != 0) {
    made.Close();
    os.fileRemove(temporary.c_str());
    return error;
  }
  *file = std::move(made);
  replacement->destination = std::move(native);
  replacement->temporary = std::move(temporary);
  replacement->identity = identity;
  return 0;
}

int CommitReplacement(Replacement* replacement) {
  int error = 0;
  if (!replacement->temporary.empty() &&
      os.fileRename(replacement->temporary.c_str(), replacement->destination.c_str()) != 0) {
    error = errno;
    DiscardReplacement(replacement);
  }
  *replacement = Replacement();
  return error;
}

void DiscardReplacement(Replacement* replacement) {
  if (!replacement->temporary.empty()) RemoveNativeIfSameFile(replacement->temporary, replacement->identity);
  *replacement = Replacement();
}

}  // namespace uvo::platform
