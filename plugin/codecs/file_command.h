// The common front of the file commands (MacBinary, BinHex, gzip, picture
// files): reading the two paths, the result codes they share, and the output
// file that takes the place of the old one only when the command succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/command_call.h"
#include "platform/files.h"

namespace uvo::codecs {

// The operation RunFileCommand runs, by its number.
enum class FileKind : int {
  kMacBinaryEncode = 0,
  kMacBinaryDecode = 1,
  kBinHexEncode = 2,
  kBinHexDecode = 3,
  kCompress = 4,
  kDecompress = 5,
};

// Result codes of the file commands besides the C library's error numbers.
inline constexpr int kFileDone = 0;
inline constexpr int kNoSuchFile = 2;         // ENOENT: also the answer to an empty path
inline constexpr int kNotMacBinary = 3;       // the first 128 bytes are no MacBinary header
inline constexpr int kNoMemory = 12;          // ENOMEM
inline constexpr int kFileTooLarge = 27;      // EFBIG: 2147483648 bytes or more
inline constexpr int kInputEndedEarly = -7;
inline constexpr int kCorruptBinHex = -13;

inline constexpr std::int64_t kMaxFileSize = 2147483647;

// Reads the two path parameters (1 and 2); an empty one gives 2. Otherwise
// both go through NormalisePath and the operation of `kind` runs on them
// (kCompress takes its level from parameter 3). The result goes into the
// result slot.
void RunFileCommand(CommandCall& call, FileKind kind);

// Opens a file a command reads and gives its size: the open's error, or 27
// for a file of 2147483648 bytes or more (nothing of it is read).
int OpenInputFile(std::u16string_view path, platform::File* file, std::int64_t* size);

// A copy buffer of one call. Every call has its own: the file commands give
// the host turns between chunks, and another host process may run a file
// command during such a turn.
using ChunkBuffer = std::unique_ptr<std::uint8_t[]>;
// None when the memory is not there.
ChunkBuffer NewChunkBuffer(std::size_t size);

// The file a command writes, through a platform::Replacement: the bytes go
// into a new file beside the output, which Commit moves into place. Unless
// Commit succeeded, the output stays exactly as it was when the owner goes
// (and a missing one stays missing); no partial output is ever left. Links
// and devices as platform::OpenReplacement says.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `input` is the file the command reads; a path naming that same file is
  // refused (EINVAL) before anything is made. nullptr when there is none.
  int Open(std::u16string_view path, const platform::File* input);
  int Write(const void* bytes, std::size_t size) { return file_.Write(bytes, size); }
  // The open file, for a writer that takes a descriptor of its own (gzip).
  const platform::File& file() const { return file_; }
  // Closes the file and moves it into place; a failed close is a failed
  // write, and the output stays as it was.
  int Commit();

 private:
  platform::File file_;
  platform::Replacement replacement_;
  bool committed_ = false;
};

}  // namespace uvo::codecs
