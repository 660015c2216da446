// The commands that put data onto a TCP stream: a text (7), a byte range of
// a file (12), a picture (40) and a byte range of a BLOB (74). Each turns
// the host's data into bytes through the encoding pipeline and hands them to
// the sends of stream_send.h, which wait through the command's own
// StreamWait while the socket is full (one busy mark per command). Every
// command looks its stream up again after each host turn.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "codecs/file_command.h"
#include "host/commands.h"
#include "host/commands/host_objects.h"
#include "host/host_bridge.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_send.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "net/tls_seam.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "transfer/encoding_pipeline.h"

namespace uvo::transfer {
namespace {

using net::StreamRecord;

constexpr std::int32_t kPieceSize = 32768;             // largest piece of a BLOB or picture per send
constexpr std::int32_t kFileChunkPassThrough = 131072;  // default file chunk without conversion
constexpr std::int32_t kFileChunkConverted = 32768;     // default file chunk with conversion

// Results of the send commands besides the primitives' 0 and -1 (and
// UVO_StreamSendText's kUnusableFlags, encoding_pipeline.h).
// UVO_StreamSendFile:
constexpr std::int32_t kFileCannotOpen = -2;
constexpr std::int32_t kFileEndedEarly = -7;  // the file was shorter than its range
// UVO_StreamSendBLOB, UVO_StreamSendPicture: the stream can no longer send.
constexpr std::int32_t kBLOBStateLost = -2;
// UVO_StreamSendFile's flag beside the encoding bits: open the file only as
// its path is written, no part of it a link, "." or ".."
// (OpenRegularFileWithoutLinks).
constexpr std::int32_t kFileWithoutLinks = 0x10000;

// A byte range of `size` bytes (size >= 1) as the file and BLOB commands
// read it: last 0 or past the end means the last byte; a first offset past
// last means last alone.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;
};
ByteRange RangeOf(std::int64_t size, std::int32_t first, std::int32_t last) {
  ByteRange range{first, last};
  if (range.last == 0 || range.last >= size || range.last < 0) range.last = size - 1;
  if (range.first < 0) range.first = 0;
  if (range.first > range.last) range.first = range.last;
  return range;
}

// A text send that found the pipe broken (state 0) closes the stream and
// releases it, as a close followed by a release with mode 2 would.
void CloseAndRelease(std::int32_t handle, StreamRecord* record) {
  net::CloseGracefully(record);
  net::ReleaseHandle(handle, net::kReleaseCloseShared);
}

// The bytes of a picture's first GIF, JPEG or PNG representation (the
// formats of kPictureFormats other than PICT, in that order of patterns);
// none when the picture has no such representation.
abi::HostHandle FetchSendableRepresentation(abi::HostPicture picture) {
  for (std::int32_t index = 1;; ++index) {
    OwnedText type;
    if (host::HostPictureData(picture, index, nullptr, type.get()) != 0) return nullptr;
    const bool sendable = std::any_of(std::begin(host::kPictureFormats), std::end(host::kPictureFormats),
                                      [&](const host::PictureFormat& format) {
                                        return format.pattern != u".pict;@" &&
                                               host::HostCompareText(type.View(), format.pattern) == 0;
                                      });
    if (!sendable) continue;
    OwnedHandle bytes(host::HostNewHandle(0));
    if (bytes.get() == nullptr) return nullptr;
    OwnedText again;
    if (host::HostPictureData(picture, index, bytes.get(), again.get()) != 0) return nullptr;
    return bytes.Release();
  }
}

// The file loop of UVO_StreamSendFile after the range is known.
std::int32_t SendFileRange(net::StreamWait& wait, platform::File& file, const ByteRange& range,
                           const CharsetPair& pair, std::int64_t chunkSize) {
  StreamRecord* record = wait.Record();
  if (net::HeldOutputSize(record) > 0) {
    if (const std::int32_t flushed = net::FlushPendingOutput(wait); flushed != 0) return flushed;
    if ((record = wait.Record()) == nullptr) return -1;
  }
  if (const int error = file.Seek(range.first); error != 0) return error;
  std::int64_t remaining = range.last - range.first + 1;
  const std::size_t bufferSize = static_cast<std::size_t>(std::min(remaining, chunkSize));
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferSize]);
  if (buffer == nullptr) return -1;
  const bool cutUTF8 = ChunkInputIsUTF8(pair);
  StreamConverter converter(pair);
  std::string converted;
  std::int64_t position = range.first;
  while (remaining > 0) {
    std::size_t n = static_cast<std::size_t>(std::min(remaining, chunkSize));
    std::size_t count = 0;
    if (const int error = file.ReadFull(buffer.get(), n, &count); error != 0) return error;
    if (count < n) return kFileEndedEarly;
    if (cutUTF8 && static_cast<std::int64_t>(n) == chunkSize) {
      const std::size_t m = CutAtUTF8Boundary(buffer.get(), n);
      if (m < n) {
        if (const int error = file.Seek(position + static_cast<std::int64_t>(m)); error != 0) return error;
        n = m;
      }
    }
    std::int32_t sent;
    if (pair.passThrough) {
      sent = net::RawSend(wait, buffer.get(), static_cast<std::int32_t>(n), true);
    } else {
      converted.clear();
      converter.Feed(std::string_view(reinterpret_cast<const char*>(buffer.get()), n), converted);
      sent = net::RawSend(wait, converted.data(), static_cast<std::int32_t>(converted.size()), false);
    }
    if (sent != 0) return sent;
    if ((record = wait.Record()) == nullptr || record->Mode() == net::kModeUdp) return -1;
    const std::int32_t state = net::PollStream(record, net::kStepOnly);
    if (state < net::kConnected || state > 13) return state;
    remaining -= static_cast<std::int64_t>(n);
    position += static_cast<std::int64_t>(n);
    if ((record = wait.Turn()) == nullptr) return -1;
  }
  if (!pair.passThrough) {
    converted.clear();
    converter.Finish(converted);
    return net::RawSend(wait, converted.data(), static_cast<std::int32_t>(converted.size()), false);
  }
  return 0;
}

}  // namespace
}  // namespace uvo::transfer

namespace uvo::commands {

using namespace uvo::transfer;
using net::StreamRecord;

// The bytes are held or sent with BufferedSend's threshold (parameter 3).
void UVO_StreamSendText(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  if (record == nullptr) return call.ReturnLongint(-1);
  const CharsetSelection selection = SelectCharset(call.Longint(4), Side::Send);
  if (selection.code == 0) return call.ReturnLongint(kUnusableFlags);

  // The text is read by its length: a U+0000 in it is sent (and transformed)
  // like any other character. The transforms work on a copy of the units,
  // never on a host text, which would end at the first U+0000.
  OwnedHandle bytes(selection.remaining == 0
                        ? EncodeTextToHandle(call.Text(2), selection.code)
                        : EncodeUnitsToHandle(TransformUnits(TextView(call.Text(2)), selection.remaining),
                                              selection.code));
  std::int32_t result;
  {
    net::StreamWait wait(record);
    if (bytes.get() == nullptr) {
      result = net::HeldOutputSize(record) > 0 ? net::FlushPendingOutput(wait) : 0;
    } else {
      LockedHandle locked(bytes.get());
      result = net::BufferedSend(wait, locked.data(), static_cast<std::int32_t>(locked.size()), call.Integer(3));
    }
    record = wait.Record();
  }
  if (result == -1 && record != nullptr && record->State() == net::kNotConnected) CloseAndRelease(handle, record);
  call.ReturnLongint(result);
}

void UVO_StreamSendFile(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  const std::u16string_view path = TextView(call.Text(2));
  if (record == nullptr || path.empty()) return call.ReturnLongint(-1);
  net::StreamWait wait(record);

  const std::u16string normalised = NormalisePath(path);
  std::int64_t size = 0;
  platform::File file;
  if ((call.Longint(3) & kFileWithoutLinks) != 0) {
    // Opened first, and the size is that of the file opened: nothing done
    // to the path afterwards changes what is sent.
    const int error = platform::OpenRegularFileWithoutLinks(normalised, &file);
    if (error == codecs::kNoSuchFile) return call.ReturnLongint(codecs::kNoSuchFile);
    if (error != 0 || file.Size(&size) != 0) return call.ReturnLongint(kFileCannotOpen);
  } else if (platform::FileSize(normalised, &size) != 0) {
    return call.ReturnLongint(codecs::kNoSuchFile);
  }
  if (size > codecs::kMaxFileSize) return call.ReturnLongint(codecs::kFileTooLarge);
  if (size == 0) return call.ReturnLongint(0);
  const ByteRange range = RangeOf(size, call.Longint(5), call.Longint(6));

  if (!file.IsOpen() && platform::OpenFileForReading(normalised, &file) != 0) {
    return call.ReturnLongint(kFileCannotOpen);
  }
  const CharsetPair pair = SelectCharsetPair(call.Longint(3));
  const std::int64_t chunkSize = call.Longint(4) > 0      ? call.Longint(4)
                                 : pair.passThrough ? kFileChunkPassThrough
                                                    : kFileChunkConverted;
  call.ReturnLongint(SendFileRange(wait, file, range, pair, chunkSize));
}

void UVO_StreamSendBLOB(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  if (record == nullptr) return call.ReturnLongint(-1);
  const abi::HostHandle blob = *call.Blob(2);
  const std::int64_t size = blob != nullptr ? host::HostGetHandleSize(blob) : 0;
  if (size <= 0) return call.ReturnLongint(0);
  ByteRange range = RangeOf(size, call.Longint(5), call.Longint(6));
  net::StreamWait wait(record);
  const CharsetPair pair = SelectCharsetPair(call.Longint(4));
  const bool cutUTF8 = ChunkInputIsUTF8(pair);
  StreamConverter converter(pair);
  std::string converted;

  // The BLOB is the calling method's own variable; it stays locked while
  // its bytes go out.
  LockedHandle locked(blob);
  if (locked.data() == nullptr) return call.ReturnLongint(-1);
  while (range.first <= range.last) {
    std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(range.last - range.first + 1, kPieceSize));
    const std::uint8_t* piece = locked.data() + range.first;
    if (cutUTF8 && n == kPieceSize) n = static_cast<std::int32_t>(CutAtUTF8Boundary(piece, static_cast<std::size_t>(n)));
    const std::string_view out =
        converter.Next(std::string_view(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(n)), converted);
    const std::int32_t sent = net::RawSend(wait, out.data(), static_cast<std::int32_t>(out.size()), true);
    if (sent != 0) return call.ReturnLongint(sent);
    range.first += n;
    if ((record = wait.Turn()) == nullptr) return call.ReturnLongint(-1);
  }
  if (!pair.passThrough) {
    converted.clear();
    converter.Finish(converted);
    if (net::RawSend(wait, converted.data(), static_cast<std::int32_t>(converted.size()), true) != 0 ||
        (record = wait.Record()) == nullptr) {
      return call.ReturnLongint(-1);
    }
  }
  if (record->Mode() == net::kModeUdp) return call.ReturnLongint(kBLOBStateLost);
  const std::int32_t state = net::PollStream(record, net::kStepOnly);
  call.ReturnLongint(state == net::kConnected || state == net::kClosedByPeer ? 0 : kBLOBStateLost);
}

// Offsets are checked against the representation's bytes: a first offset
// below 0, or a last one (given as 1 or more) at or past the end, gives -1
// and nothing is read or sent. A last offset below 1 means the last byte.
// As the range loop runs while first < last, a range of one byte sends
// nothing and gives 0.
void UVO_StreamSendPicture(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  const abi::HostPicture picture = *call.Picture(2);
  std::int64_t first = call.Longint(3);
  std::int64_t last = call.Longint(4);
  if (record == nullptr || picture == nullptr || (last >= 1 && first >= last)) return call.ReturnLongint(-1);
  OwnedHandle bytes(FetchSendableRepresentation(picture));
  if (bytes.get() == nullptr) return call.ReturnLongint(-1);
  const std::int64_t size = host::HostGetHandleSize(bytes.get());
  if (size <= 0) return call.ReturnLongint(0);
  if (last < 1) last = size - 1;
  if (first < 0 || last >= size || first > last) return call.ReturnLongint(-1);

  net::StreamWait wait(record);
  LockedHandle locked(bytes.get());
  if (locked.data() == nullptr) return call.ReturnLongint(-1);
  std::int32_t result = 0;
  while (first < last) {
    // The first piece carries the remainder, every later one 32768 bytes.
    std::int64_t n = last - first + 1;
    if (n > kPieceSize) n = n % kPieceSize == 0 ? kPieceSize : n % kPieceSize;
    result = net::BufferedSend(wait, locked.data() + first, static_cast<std::int32_t>(n), 0);
    if (result != 0) break;
    if ((record = wait.Record()) == nullptr) return call.ReturnLongint(-1);
    first += n;
  }
  call.ReturnLongint(result);
}

}  // namespace uvo::commands
