#include "codecs/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codecs/blob_rewrite.h"
#include "codecs/file_command.h"
#include "host/commands.h"
#include "host/host_bridge.h"
#include "host/marshal.h"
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

namespace {

// zlib's window bits for each format: +16 asks for a gzip wrapper, +32
// (inflate only) for whichever header is there, negative for none.
int WindowBits(std::int32_t format, bool inflating) {
  switch (format) {
    case kGzipFormat: return 15 + 16;
    case kZlibFormat: return 15;
    case kRawDeflateFormat: return -15;
    case kAutoFormat: return inflating ? 15 + 32 : 0;
    default: return 0;
  }
}

struct ZStream {
  z_stream s{};
  bool inflating = false;
  bool ready = false;
  ~ZStream() {
    if (!ready) return;
    if (inflating) inflateEnd(&s);
    else deflateEnd(&s);
  }
};

}  // namespace

int CompressBytes(std::string_view bytes, std::int32_t format, std::int32_t level, std::string& out) {
  const int bits = WindowBits(format, false);
  if (bits == 0) return kUnknownFormat;
  ZStream z;
  if (deflateInit2(&z.s, level >= 1 && level <= 9 ? level : 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return kNoMemory;
  }
  z.ready = true;
  std::string result;
  result.resize(deflateBound(&z.s, static_cast<uLong>(bytes.size())));
  // Inputs reach 2 GB at most, which uInt holds; the bound leaves deflate room to finish in one call.
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.s.avail_in = static_cast<uInt>(bytes.size());
  z.s.next_out = reinterpret_cast<Bytef*>(result.data());
  z.s.avail_out = static_cast<uInt>(std::min<std::size_t>(result.size(), UINT32_MAX));
  if (deflate(&z.s, Z_FINISH) != Z_STREAM_END) return kNoMemory;
  result.resize(z.s.total_out);
  out = std::move(result);
  return 0;
}

namespace {

// The output grows by a quarter of what it holds (at least kLeastStep), to
// the limit at most: never more than a quarter beyond the result, and no
// memory for bytes the limit does not allow.
constexpr std::size_t kLeastStep = 262144;

// Where Inflate writes: a buffer that grows on request and may move when it
// does (a host handle is locked only around each inflate call).
class InflateOutput {
 public:
  virtual ~InflateOutput() = default;
  virtual std::size_t size() const = 0;
  // Makes the output `size` bytes long, keeping its first bytes. An error
  // number (12, or the host's error) when it cannot.
  virtual int Resize(std::size_t size) = 0;
  virtual std::uint8_t* Lock() = 0;  // null: the host refused (LockError)
  virtual void Unlock() {}
  virtual int LockError() const { return kNoMemory; }
};

// Decompresses a whole input into `out`, which then holds the result in its
// first bytes (the result's size is returned in `produced`) and may be
// longer. A byte beyond the limit is looked for in a byte of its own, so
// that the output never grows past the limit.
int Inflate(std::string_view bytes, std::int32_t format, std::size_t limit, InflateOutput& out,
            std::size_t& produced) {
  const int bits = WindowBits(format, true);
  if (bits == 0) return kUnknownFormat;
  ZStream z;
  z.inflating = true;
  if (inflateInit2(&z.s, bits) != Z_OK) return kNoMemory;
  z.ready = true;
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.s.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  produced = 0;
  for (;;) {
    Bytef probe = 0;
    bool probing = false;
    // (An output that starts longer than the limit is used up to it.)
    const std::size_t usable = std::min(out.size(), limit);
    if (produced == usable) {
      if (usable >= limit) {
        probing = true;  // full at the limit: does any byte follow?
      } else {
        const std::size_t held = out.size();
        const std::size_t step = std::max(held / 4, kLeastStep);
        if (const int error = out.Resize(held + std::min(step, limit - held)); error != 0) return error;
      }
    }
    std::uint8_t* data = nullptr;
    if (probing) {
      z.s.next_out = &probe;
      z.s.avail_out = 1;
    } else {
      data = out.Lock();
      if (data == nullptr) return out.LockError();
      z.s.next_out = data + produced;
      z.s.avail_out = static_cast<uInt>(std::min<std::size_t>(std::min(out.size(), limit) - produced, UINT32_MAX));
    }
    const uInt before = z.s.avail_out;
    const int ret = inflate(&z.s, Z_NO_FLUSH);
    if (data != nullptr) out.Unlock();
    if (probing && z.s.avail_out != before) return kLimitExceeded;
    produced += before - z.s.avail_out;
    if (ret == Z_STREAM_END) {
      // Another gzip member may follow; anything else after the end is ignored.
      const bool another = (format == kGzipFormat || format == kAutoFormat) && z.s.avail_in >= 2 &&
                           z.s.next_in[0] == 0x1f && z.s.next_in[1] == 0x8b;
      if (!another) break;
      inflateReset(&z.s);
      continue;
    }
    if (ret == Z_MEM_ERROR) return kNoMemory;
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) return kCompressedCorrupt;
    if (ret == Z_BUF_ERROR && z.s.avail_in == 0) return kCompressedTruncated;
  }
  return 0;
}

class StringOutput final : public InflateOutput {
 public:
  std::size_t size() const override { return bytes.size(); }
  int Resize(std::size_t size) override {
    try {
      bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    return 0;
  }
  std::uint8_t* Lock() override { return reinterpret_cast<std::uint8_t*>(bytes.data()); }
  std::string bytes;
};

// The BLOB's own handle, from its first byte on.
class HandleOutput final : public InflateOutput {
 public:
  HandleOutput(HostHandle handle, std::size_t size) : handle_(handle), size_(size) {}
  std::size_t size() const override { return size_; }
  int Resize(std::size_t size) override {
    if (!host::HostSetHandleSize(handle_, static_cast<std::int64_t>(size))) return HostError();
    size_ = size;
    return 0;
  }
  std::uint8_t* Lock() override { return host::HostLockHandle(handle_); }
  void Unlock() override { host::HostUnlockHandle(handle_); }
  int LockError() const override { return HostError(); }

 private:
  static int HostError() { return host::LastHostError() != 0 ? host::LastHostError() : kNoMemory; }
  HostHandle handle_;
  std::size_t size_;
};

}  // namespace

int DecompressBytes(std::string_view bytes, std::int32_t format, std::size_t limit, std::string& out) {
  StringOutput output;
  std::size_t produced = 0;
  if (const int result = Inflate(bytes, format, limit, output, produced); result != 0) return result;
  output.bytes.resize(produced);
  out = std::move(output.bytes);
  return 0;
}

// Decompresses the bytes of the BLOB `handle` into the handle itself: the
// compressed bytes are set aside first (a copy of the smaller side), the
// result is written from the handle's first byte on, and the handle grows
// as Inflate asks, so that the memory taken is the result's and a quarter
// more at most, never beyond the limit. Any failure, the host's included,
// puts the compressed bytes back: the BLOB is left as it was.
std::int32_t DecompressHandle(HostHandle handle, std::int32_t format, std::size_t limit) {
  std::string input;
  {
    const LockedHandle locked(handle);
    if (locked.Refused()) return host::LastHostError() != 0 ? host::LastHostError() : kNoMemory;
    try {
      input.assign(locked.View());
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  HandleOutput output(handle, input.size());
  std::size_t produced = 0;
  int result = Inflate(input, format, limit, output, produced);
  if (result == 0 && produced != output.size()) result = output.Resize(produced);
  if (result == 0) return 0;
  // Restored: the handle was only written and resized by Inflate, so its
  // old size and bytes bring it back. (Only a host that refuses this too,
  // right after a refusal, would leave it otherwise.)
  const std::int16_t refusal = host::LastHostError();
  if (output.Resize(input.size()) == 0) {
    if (std::uint8_t* const data = output.Lock(); data != nullptr) {
      std::memcpy(data, input.data(), input.size());
      output.Unlock();
    }
  }
  host::SetLastHostError(refusal);
  return result;
}

}  // namespace uvo::codecs

namespace uvo::commands {

void UVO_CompressBLOB(CommandCall& call) {
  const std::int32_t format = call.Longint(2);
  const std::int32_t level = call.Longint(3);
  call.ReturnLongint(codecs::RewriteBLOB(call, 1, [format, level](std::string_view in, std::string& out) {
    return codecs::CompressBytes(in, format, level, out);
  }));
}

// A limit of 0 allows the largest BLOB; a negative one is refused.
void UVO_DecompressBLOB(CommandCall& call) {
  const std::int32_t format = call.Longint(2);
  const std::int32_t limit = call.Longint(3);
  if (limit < 0) return call.ReturnLongint(codecs::kRewriteBadOption);
  const std::size_t bytes = limit == 0 ? static_cast<std::size_t>(kMaxBytes) : static_cast<std::size_t>(limit);
  const HostHandle handle = *call.Blob(1);
  if (handle != nullptr && host::HostGetHandleSize(handle) > 0) {
    return call.ReturnLongint(codecs::DecompressHandle(handle, format, bytes));
  }
  call.ReturnLongint(codecs::RewriteBLOB(call, 1, [format, bytes](std::string_view in, std::string& out) {
    return codecs::DecompressBytes(in, format, bytes, out);
  }));
}

}  // namespace uvo::commands
