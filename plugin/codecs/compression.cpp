#include "codecs/compression.h"

#include <zlib.h>

#include <cerrno>
#include <memory>

#include "codecs/file_command.h"
#include "host/host_bridge.h"
#include "platform/files.h"

namespace uvo::codecs {
namespace {

constexpr std::size_t kChunk = 262144;

struct GzCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// The result for a gzip stream that reported a failure: the C library's
// error number for zlib's Z_ERRNO, zlib's own error number otherwise.
int GzipError(gzFile file, int systemError) {
  int error = Z_OK;
  gzerror(file, &error);
  if (error == Z_ERRNO) return systemError != 0 ? systemError : EIO;
  return error;
}

// Puts zlib's gzip stream on a descriptor the platform layer opened by the
// UTF-16 name (nothing else differs from gzopen's stream). On success zlib
// owns the descriptor and gzclose closes it; otherwise the File keeps it.
GzFile AdoptDescriptor(platform::File& file, const char* mode) {
  GzFile gz(gzdopen(file.Descriptor(), mode));
  if (gz) {
    file.ReleaseDescriptor();
    // A larger buffer than zlib's 8 KB saves system calls; the bytes are the same.
    gzbuffer(gz.get(), kChunk);
  }
  return gz;
}

// Closes a gzip stream and reports what the close found: for a writer it
// compresses and writes the last buffered bytes, so a full disk may show
// only here.
int CloseGzip(GzFile& gz) {
  errno = 0;
  const int result = gzclose(gz.release());
  if (result == Z_OK) return 0;
  if (result == Z_ERRNO) return errno != 0 ? errno : EIO;
  return result;
}

}  // namespace

std::string GzipWriteMode(std::int32_t level) {
  std::string mode = "wb";
  mode.push_back(static_cast<char>('0' + (level >= 1 && level <= 9 ? level : 6)));
  return mode;
}

int CompressFile(std::u16string_view input, std::u16string_view output, std::int32_t level) {
  platform::File in;
  if (const int error = platform::OpenFileForReading(input, &in); error != 0) return error;
  ChunkBuffer buffer = NewChunkBuffer(kChunk);
  if (!buffer) return kNoMemory;
  platform::File outFile;
  if (const int error = platform::OpenFileForWriting(output, &outFile, &in); error != 0) return error;
  GzFile out = AdoptDescriptor(outFile, GzipWriteMode(level).c_str());
  if (!out) return kNoMemory;

  for (;;) {
    std::size_t got = 0;
    if (const int error = in.ReadFull(buffer.get(), kChunk, &got); error != 0) return error;
    if (got == 0) break;
    errno = 0;
    const int put = gzwrite(out.get(), buffer.get(), static_cast<unsigned>(got));
    if (put < static_cast<int>(got)) {
      if (const int error = GzipError(out.get(), errno); error != 0) return error;
    }
    host::HostYield();
  }
  return CloseGzip(out);
}

int DecompressFile(std::u16string_view input, std::u16string_view output) {
  platform::File inFile;
  if (const int error = platform::OpenFileForReading(input, &inFile); error != 0) return error;
  platform::File out;
  if (const int error = platform::OpenFileForWriting(output, &out, &inFile); error != 0) return error;
  GzFile in = AdoptDescriptor(inFile, "rb");
  if (!in) return kNoMemory;
  ChunkBuffer buffer = NewChunkBuffer(kChunk);
  if (!buffer) return kNoMemory;

  for (;;) {
    errno = 0;
    const int got = gzread(in.get(), buffer.get(), static_cast<unsigned>(kChunk));
    if (got < 0) {
      if (const int error = GzipError(in.get(), errno); error != 0) return error;
      break;  // no error behind the failed read: nothing more will come
    }
    if (got == 0) break;
    if (const int error = out.Write(buffer.get(), static_cast<std::size_t>(got)); error != 0) return error;
    host::HostYield();
    if (gzeof(in.get())) break;
  }
  // zlib reports a stream cut short (Z_BUF_ERROR) by an end of reading, not
  // by a failed read: the error is asked for once more at the end.
  if (const int error = GzipError(in.get(), errno); error != 0) return error;
  return out.Close();
}

}  // namespace uvo::codecs
