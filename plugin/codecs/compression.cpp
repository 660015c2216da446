#include "codecs/compression.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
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

// Puts zlib's gzip writer on a second descriptor of the output the platform
// layer opened by the UTF-16 name (nothing else differs from gzopen's
// stream). zlib owns that descriptor and gzclose closes it; the OutputFile
// keeps its own, to move the file into place afterwards.
GzFile AdoptDescriptor(const platform::File& file, const char* mode) {
  platform::File second;
  if (file.Duplicate(&second) != 0) return GzFile();
  GzFile gz(gzdopen(second.Descriptor(), mode));
  if (!gz) return gz;
  second.ReleaseDescriptor();
  // A larger buffer than zlib's 8 KB saves system calls; the bytes are the same.
  gzbuffer(gz.get(), kChunk);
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
  OutputFile outFile;
  if (const int error = outFile.Open(output, &in); error != 0) return error;
  GzFile out = AdoptDescriptor(outFile.file(), GzipWriteMode(level).c_str());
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
  if (const int error = CloseGzip(out); error != 0) return error;
  return outFile.Commit();
}

// The gzip reader as zlib's gzread reads: members one after another, bytes
// after the last member that start no new one ignored, and a file that does
// not start like gzip copied as it is. It is zlib's inflate driven directly,
// because gzread drops everything one call decoded when that call meets
// corrupt data: it stops at the first corrupt byte instead. Like every file
// command it leaves the output as it was when it fails (OutputFile).
int DecompressFile(std::u16string_view input, std::u16string_view output) {
  platform::File in;
  if (const int error = platform::OpenFileForReading(input, &in); error != 0) return error;
  OutputFile out;
  if (const int error = out.Open(output, &in); error != 0) return error;
  ChunkBuffer inBuffer = NewChunkBuffer(kChunk);
  ChunkBuffer outBuffer = NewChunkBuffer(kChunk);
  if (!inBuffer || !outBuffer) return kNoMemory;

  z_stream strm{};
  if (inflateInit2(&strm, 15 + 16) != Z_OK) return kNoMemory;
  struct InflateEnd {
    z_stream* s;
    ~InflateEnd() { inflateEnd(s); }
  } end{&strm};

  bool atEnd = false;
  // Tops up the input so that at least `want` bytes are there, unless the file ends.
  auto fill = [&](std::size_t want) -> int {
    if (strm.avail_in > 0 && strm.next_in != inBuffer.get()) std::memmove(inBuffer.get(), strm.next_in, strm.avail_in);
    strm.next_in = inBuffer.get();
    while (strm.avail_in < want && !atEnd) {
      std::size_t got = 0;
      if (const int error = in.Read(inBuffer.get() + strm.avail_in, kChunk - strm.avail_in, &got); error != 0) return error;
      if (got == 0) atEnd = true;
      strm.avail_in += static_cast<uInt>(got);
    }
    return 0;
  };
  auto startsMember = [&] { return strm.avail_in >= 2 && strm.next_in[0] == 0x1f && strm.next_in[1] == 0x8b; };

  if (const int error = fill(2); error != 0) return error;
  if (!startsMember()) {
    // Not gzip: copied unchanged.
    while (strm.avail_in > 0) {
      if (const int error = out.Write(strm.next_in, strm.avail_in); error != 0) return error;
      strm.avail_in = 0;
      host::HostYield();
      if (const int error = fill(1); error != 0) return error;
    }
    return out.Commit();
  }
  for (;;) {
    if (strm.avail_in == 0) {
      if (const int error = fill(1); error != 0) return error;
    }
    strm.next_out = outBuffer.get();
    strm.avail_out = static_cast<uInt>(kChunk);
    const int ret = strm.avail_in == 0 ? Z_BUF_ERROR : inflate(&strm, Z_NO_FLUSH);
    const std::size_t produced = kChunk - strm.avail_out;
    if (produced > 0) {
      if (const int error = out.Write(outBuffer.get(), produced); error != 0) return error;
      host::HostYield();
    }
    if (ret == Z_STREAM_END) {
      if (const int error = fill(2); error != 0) return error;
      if (!startsMember()) break;  // the end, or bytes after the last member
      inflateReset(&strm);
      continue;
    }
    if (ret == Z_BUF_ERROR && strm.avail_in == 0 && atEnd) return Z_BUF_ERROR;  // cut short
    if (ret != Z_OK && ret != Z_BUF_ERROR) return ret == Z_NEED_DICT ? Z_DATA_ERROR : ret;
  }
  return out.Commit();
}

}  // namespace uvo::codecs
