/*
 * Runs the file commands through one function that reads two paths, normalises them, dispatches on
 * the kind and returns the outcome as a longint. The helpers beside it serve the codecs: a
 * size-checked open, a copy buffer, and an output that must be opened, written and then committed,
 * in that order.
 */
#include "codecs/file_command.h"

#include <new>

#include "codecs/binhex.h"
#include "codecs/compression.h"
#include "codecs/macbinary.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {

// The size is checked after the open, so on kFileTooLarge or a failed Size the file is already
// open and stays with the caller's File. A size of 2147483647 passes; one byte more gives 27.
int OpenInputFile(std::u16string_view path, platform::File* file, std::int64_t* size) {
  if (const int error = platform::OpenFileForReading(path, file); error != 0) return error;
  if (const int error = file->Size(size); error != 0) return error;
  return *size > kMaxFileSize ? kFileTooLarge : 0;
}

// The nothrow form gives a null pointer instead of an exception, so callers must test the buffer.
// Its bytes start uninitialised.
ChunkBuffer NewChunkBuffer(std::size_t size) { return ChunkBuffer(new (std::nothrow) std::uint8_t[size]); }

OutputFile::~OutputFile() {
  if (committed_) return;
  // The new file is closed before it is discarded. Early returns and exceptions in a codec both
  // end up here.
  file_.Close();
  platform::DiscardReplacement(&replacement_);
}

int OutputFile::Open(std::u16string_view path, const platform::File* input) {
  return platform::OpenReplacement(path, input, &file_, &replacement_);
}

int OutputFile::Commit() {
  // A failed close may have lost written bytes: the new file is not moved
  // into place, and the destructor removes it.
  if (const int error = file_.Close(); error != 0) return error;
  const int error = platform::CommitReplacement(&replacement_);
  // A failed move leaves this false, so the destructor still discards the new file.
  committed_ = error == 0;
  return error;
}

void RunFileCommand(CommandCall& call, FileKind kind) {
  const std::u16string_view source = TextView(call.Text(1));
  const std::u16string_view destination = TextView(call.Text(2));
  if (source.empty() || destination.empty()) {
    call.ReturnLongint(kNoSuchFile);
    return;
  }
  // Remains the answer when kind matches no case, as the switch has no default.
  int result = kNoMemory;
  try {
    const std::u16string input = NormalisePath(source);
    const std::u16string output = NormalisePath(destination);
    switch (kind) {
      case FileKind::kMacBinaryEncode:
        result = EncodeMacBinaryFile(input, output);
        break;
      case FileKind::kMacBinaryDecode:
        result = DecodeMacBinaryFile(input, output);
        break;
      case FileKind::kBinHexEncode:
        result = EncodeBinHexFile(input, output);
        break;
      case FileKind::kBinHexDecode:
        result = DecodeBinHexFile(input, output);
        break;
      case FileKind::kCompress:
        result = CompressFile(input, output, call.Longint(3));
        break;
      case FileKind::kDecompress:
        result = DecompressFile(input, output);
        break;
    }
  } catch (const std::bad_alloc&) {
    // Covers the path strings as well as the operation; exceptions of other types pass through.
    result = kNoMemory;
  }
  call.ReturnLongint(result);
}

}  // namespace uvo::codecs

namespace uvo::commands {

void UVO_EncodeMacBinaryFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kMacBinaryEncode); }
void UVO_DecodeMacBinaryFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kMacBinaryDecode); }
void UVO_EncodeBinHexFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kBinHexEncode); }
void UVO_DecodeBinHexFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kBinHexDecode); }
void UVO_CompressFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kCompress); }
void UVO_DecompressFile(CommandCall& call) { codecs::RunFileCommand(call, codecs::FileKind::kDecompress); }

}  // namespace uvo::commands
