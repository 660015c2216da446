// Files opened by UTF-16 name, the part of file handling that differs
// between operating systems.
//
// Every operation returns 0 or the C library's error number of the failure
// (errno on POSIX systems), so that the file commands can hand it to the
// host as it is. A File closes its descriptor when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::platform {

// Which file an open descriptor is: it stays the same whatever happens to the
// file's names.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct Replacement;

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // The file's size in bytes.
  int Size(std::int64_t* size) const;
  // Reads up to `size` bytes; *count is 0 only at the end of the file.
  int Read(void* buffer, std::size_t size, std::size_t* count);
  // Reads until `size` bytes are in or the file ends; *count says how many.
  int ReadFull(void* buffer, std::size_t size, std::size_t* count);
  // Writes all the bytes or fails; *written (when given) says how many went
  // into the file either way.
  int Write(const void* bytes, std::size_t size, std::size_t* written = nullptr);
  // Moves the read/write position to `offset` from the start.
  int Seek(std::int64_t offset);
  // Closes the file; the result is the close's own error (a late write
  // failure of some file systems shows only here).
  int Close();

  // True when both are open on the same file (after links are followed).
  bool SameFileAs(const File& other) const;
  int Identity(FileIdentity* identity) const;
  // Empties the file when it is a regular file; devices and pipes have
  // nothing to empty and are left alone.
  int EmptyIfRegular();

  int Descriptor() const { return fd_; }
  // A second File on the same open file (its own descriptor), for a library
  // that closes what it is given while this one stays open.
  int Duplicate(File* second) const;
  // The descriptor, handed to a library that closes it itself (zlib's
  // gzdopen); the File no longer owns it.
  int ReleaseDescriptor();

 private:
  friend int OpenFileForReading(std::u16string_view, File*);
  friend int OpenRegularFileWithoutLinks(std::u16string_view, File*);
  friend int OpenFileForWriting(std::u16string_view, File*, const File*, bool*, bool);
  friend int OpenFileForAppending(std::u16string_view, File*, bool);
  friend int OpenPrivateFileForAppending(std::u16string_view, File*);
  friend int OpenReplacement(std::u16string_view, const File*, File*, Replacement*);
  friend int ReadRegularFile(const std::string&, std::size_t, std::string*);
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a file looks like from outside, to tell whether it changed since it
// was last read: a path that names nothing has `exists` false. A file
// replaced (new inode), rewritten (size, modification or change time) or
// removed gives a different stamp.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file a native path (bytes in the system's character set)
// names, links followed.
FileStamp StampOfNativePath(const std::string& nativePath);

// The size of the file a path names.
int FileSize(std::u16string_view path, std::int64_t* size);

// Whether a native path (links followed) names a regular file: 0, the
// error of looking it up (ENOENT...), EISDIR for a folder and EINVAL for
// anything else that is not a regular file (a FIFO, a device, a socket),
// which a library that opens by name could block on.
int RegularFileAt(const std::string& native);

// Reads the whole regular file a native path names (links followed), of at
// most maxBytes: 0, the open's error (ENOENT...), EISDIR for a folder,
// EINVAL for anything else that is no regular file (a FIFO, a device, a
// socket) and EFBIG for a larger file. The open never waits (a FIFO
// without a writer is refused, not waited for) and the file is judged by
// what was opened, so no check-then-open race lets one in.
int ReadRegularFile(const std::string& native, std::size_t maxBytes, std::string* bytes);

// The separator between the folders of a list of folders (SSL_CERT_DIR):
// ':' here, ';' on Windows.
char SearchPathSeparator();

int OpenFileForReading(std::u16string_view path, File* file);

// Opens a regular file for reading only when the path names it as it is
// written: no part of it is a symbolic link, "." or "..". Each folder is
// opened from the one before it without following a link, so whatever is
// renamed or swapped for a link meanwhile, the file opened is the one the
// path's text names (a check of that text is a check of the file). ELOOP
// (or ENOTDIR) when a part is a link, EINVAL for "." or ".." and for a file
// that is not a regular one (a FIFO or device is never waited on), the
// error of the failing step otherwise (ENOENT...).
int OpenRegularFileWithoutLinks(std::u16string_view path, File* file);

// Creates the file or empties it. When `input` is given and the path names
// the very file `input` is open on, nothing is changed and the result is
// EINVAL: emptying it would destroy the data about to be read.
// *created (when given) says whether the file was made by this call: a path
// that names anything already there, a link included, was not.
// nonBlocking: a FIFO or device that would block gives an error number
// (ENXIO without a reader, EAGAIN when full) instead of waiting; a regular
// file is not affected.
int OpenFileForWriting(std::u16string_view path, File* file, const File* input = nullptr,
                       bool* created = nullptr, bool nonBlocking = false);

// Opens the file for writing at its end; creates it when it is missing.
int OpenFileForAppending(std::u16string_view path, File* file, bool nonBlocking = false);
// Opens a file that only its owner may read for writing at its end, without
// waiting on a FIFO or device: for secrets written as they come. A missing
// file is made with permissions 0600 on POSIX systems; on Windows with a
// protected access list whose one entry lets the current user read, write
// and delete it. An existing file keeps its own.
int OpenPrivateFileForAppending(std::u16string_view path, File* file);
int RemoveFile(std::u16string_view path);

// Removes what the path names only when it is the regular file of that
// identity (a link at the path is not followed, so it is never the file):
// what took the path's place since is left alone.
int RemoveIfSameFile(std::u16string_view path, const FileIdentity& identity);

// A file written beside the file a path names and moved over it when it is
// whole, so that what the path names changes only on success: until
// CommitReplacement the destination keeps its bytes, and a discarded
// replacement leaves nothing behind. The one place of that rule for every
// command that writes a file (codecs::OutputFile owns one).
//
// - A path whose last part is a symbolic link (a chain of them included)
//   replaces the file the link names, and the link stays; a dangling link
//   gets its target only on success.
// - A destination that is no regular file (a device, a pipe) cannot be
//   replaced by a rename: it is opened and written in place, as it always was.
// - A replaced file keeps its permission bits; other hard links to it keep
//   the old bytes, as with any save by rename.
// - The new file is made in the destination's folder, so a folder that
//   takes no new files refuses the command (EACCES) even where the file
//   itself is writable; a destination not open for writing is refused as
//   an open for writing would refuse it.
struct Replacement {
  std::string destination;  // native path of the file replaced (links followed)
  std::string temporary;    // native path of the new file; empty when written in place
  FileIdentity identity;    // of the new file: only that very file is ever removed
};

// Opens the file the bytes go into: the new file beside the destination, or
// the destination itself when it is no regular file. When `input` is given
// and the path names the very file `input` is open on, nothing is made and
// the result is EINVAL.
int OpenReplacement(std::u16string_view path, const File* input, File* file, Replacement* replacement);

// Moves the finished new file over the destination (its File closed first,
// and that close's error reported before this is called). On failure the new
// file is removed and the destination is as it was.
int CommitReplacement(Replacement* replacement);

// Removes the new file of a replacement that is not committed (the caller
// has closed it); the destination stays as it was.
void DiscardReplacement(Replacement* replacement);

// The name the operating system's file functions take for a UTF-16 path:
// on POSIX systems its UTF-8 form. Fails with EILSEQ for an unpaired
// surrogate and with EINVAL for a U+0000 (it would cut the name short), and
// with ENOENT for the empty path.
int NativePath(std::u16string_view path, std::string* native);

// The separator between the folders of a path on this system ("/" here, "\\"
// on Windows); the host writes "/" in the paths it hands over.
char16_t DirectorySeparator();

}  // namespace uvo::platform
