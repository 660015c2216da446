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
  // The descriptor, handed to a library that closes it itself (zlib's
  // gzdopen); the File no longer owns it.
  int ReleaseDescriptor();

 private:
  friend int OpenFileForReading(std::u16string_view, File*);
  friend int OpenFileForWriting(std::u16string_view, File*, const File*, bool*, bool);
  friend int OpenFileForAppending(std::u16string_view, File*, bool);
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The size of the file a path names.
int FileSize(std::u16string_view path, std::int64_t* size);

int OpenFileForReading(std::u16string_view path, File* file);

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
int RemoveFile(std::u16string_view path);

// Removes what the path names only when it is the regular file of that
// identity (a link at the path is not followed, so it is never the file):
// what took the path's place since is left alone.
int RemoveIfSameFile(std::u16string_view path, const FileIdentity& identity);

// The name the operating system's file functions take for a UTF-16 path:
// on POSIX systems its UTF-8 form. Fails with EILSEQ for an unpaired
// surrogate and with EINVAL for a U+0000 (it would cut the name short), and
// with ENOENT for the empty path.
int NativePath(std::u16string_view path, std::string* native);

// The separator between the folders of a path on this system ("/" here, "\\"
// on Windows); the host writes "/" in the paths it hands over.
char16_t DirectorySeparator();

}  // namespace uvo::platform
