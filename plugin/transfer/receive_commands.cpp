// The commands that take data off a TCP stream: into a text variable (8),
// into a file (13), into a BLOB (75), and the one that puts text back in
// front of (or behind) what a stream has received (73). The three receives
// share one loop (receive_loop.h), which looks at the stream without
// waiting, asks the command's sink whether its count or terminator ended
// it, and otherwise ends it by the command's row of end conditions or
// waits. Bytes read and not delivered go back to the stream's
// pending input, where the next receive finds them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/quoted_printable.h"
#include "host/commands.h"
#include "host/host_bridge.h"
#include "host/host_buffer.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "platform/files.h"
#include "transfer/encoding_pipeline.h"
#include "transfer/receive_loop.h"

namespace uvo::transfer {
namespace {

using net::StreamRecord;

constexpr std::int32_t kPassSize = 32768;  // most bytes asked of RawReceive per pass
// UVO_StreamReceiveText: the bytes received make no text (too many for one,
// or the host refused the memory or the conversion); they stay in the stream.
constexpr std::int32_t kTextRefused = -12;

// Receive mode bits.
constexpr std::int32_t kAppend = 1;
constexpr std::int32_t kLeaveTerminator = 2;  // text command
constexpr std::int32_t kKeepStream = 2;       // file and BLOB commands
constexpr std::int32_t kSearchNewOnly = 4;
constexpr std::int32_t kDropTerminator = 8;   // BLOB command

// The terminator search of the receive commands: the first terminator that
// begins at or after `from`, or npos. A 0 byte is a byte like any other, in
// the collected bytes and in the terminator (a text argument may hold
// U+0000), so "\0" ends records that are cut by 0 bytes.
std::size_t SearchTerminator(std::string_view bytes, std::size_t from, std::string_view terminator) {
  if (terminator.empty() || from >= bytes.size()) return std::string_view::npos;
  return bytes.find(terminator, from);
}

// The most room a text receive sets aside at once for the count it was
// given; a larger collection grows from there.
constexpr std::int64_t kReserveAtMost = std::int64_t{64} * 1024 * 1024;

// Sets aside room for a collection of `count` bytes (0 = no count: nothing
// to set aside). Only a hint: when the memory is not there, the collection
// grows as it goes.
void ReserveFor(std::string& buffer, std::int64_t count) {
  if (count <= 0) return;
  try {
    buffer.reserve(static_cast<std::size_t>(std::min(count, kReserveAtMost)));
  } catch (const std::exception&) {
    // growing as the bytes come still works
  }
}

// Puts bytes back in front of the stream's pending input.
void PutBack(StreamRecord* record, std::string_view bytes) {
  if (!bytes.empty()) net::PushBackInput(record, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
}

// For a UTF-8 input: the pass keeps the bytes before the last character (a
// chunk is never cut to nothing); the rest goes back in front of the
// pending input for the next pass.
std::string_view CutPass(StreamRecord* record, std::string_view bytes, bool cutUTF8) {
  if (!cutUTF8 || bytes.empty()) return bytes;
  const std::size_t m = CutAtUTF8Boundary(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  PutBack(record, bytes.substr(m));
  return bytes.substr(0, m);
}

// What the file and BLOB commands share from their first pass to their
// last: the character-set pair with its chunk conversion, the bytes of the
// last pass and what gives them back. The stream is the one the command's
// wait finds (looked up again after every turn).
class ChunkReceiver {
 public:
  ChunkReceiver(net::StreamWait& wait, std::int32_t flags)
      : wait_(wait), pair_(SelectCharsetPair(flags)), cutUTF8_(ChunkInputIsUTF8(pair_)), converter_(pair_) {}

  // A receive that may stop inside a pass (at a terminator) keeps the
  // conversion's state at the start of every pass, for EndPassAt.
  void KeepPassStart() { keepStart_ = !pair_.passThrough; }

  struct Pass {
    std::int32_t received;  // RawReceive's result: < 0 failed, 0 nothing came
    std::size_t kept;       // bytes of the stream this pass used (before conversion)
    std::string_view out;   // what they give, converted (valid until the next pass)
  };

  // One pass, which never waits: at most `maximum` bytes from the stream
  // (an incomplete UTF-8 character at their end goes back for the next
  // pass), converted. The pass's bytes are collected in memory of UVO's
  // own, not in a host handle: a handle the host would not lock would lose
  // bytes already taken off the stream, and an empty pass costs no host
  // call.
  Pass Next(StreamRecord* record, std::int32_t maximum) {
    wireBytes_.clear();
    const std::int32_t n = net::RawReceiveAppending(record, wireBytes_, maximum);
    if (n < 1) return {n, 0, {}};
    const std::string_view kept = CutPass(record, wireBytes_, cutUTF8_);
    wire_ = kept;
    if (keepStart_) passStart_.emplace(converter_);
    return {n, kept.size(), converter_.Next(kept, converted_)};
  }

  // Ends the receive inside the last pass, after at least `needed` bytes of
  // its output, and returns how many of its output bytes are kept. The wire
  // bytes behind that point go back in front of the pending input as they
  // came, so that the next receive decodes them as this one would have:
  // the pass is replayed from its start one wire byte at a time up to the
  // first point where `needed` bytes came out and the conversion holds
  // nothing (no open Base64 group, escape, entity, CR or character). The
  // output of the wire unit that completed the needed bytes is kept whole,
  // so a Base64 group that ends with the terminator's first byte keeps the
  // bytes decoded after it. Should no such point come before the pass's
  // end, what the conversion holds there is converted and kept too: the
  // result is then longer than the pass's output, and the caller adds the
  // difference.
  std::size_t EndPassAt(std::size_t needed, std::string& extra, std::size_t passOutput) {
    if (pair_.passThrough) {
      const std::size_t kept = std::min(needed, wire_.size());
      PutBack(record(), wire_.substr(kept));
      return kept;
    }
    std::size_t k = 0;
    std::string out;
    if (needed > 0 && passStart_) {
      StreamConverter replay(*passStart_);
      while (k < wire_.size()) {
        replay.Feed(wire_.substr(k++, 1), out);
        if (out.size() >= needed && replay.HoldsNothing()) break;
      }
      if (k == wire_.size()) replay.Finish(out);
    }
    PutBack(record(), wire_.substr(k));
    if (out.size() > passOutput) extra.assign(out, passOutput);
    return out.size();
  }

  // Ends the receive inside the last pass with at most `room` bytes of its
  // output (a destination that is full beyond them): the longest start of
  // the pass's wire bytes whose conversion fits in `room` and leaves nothing
  // held is used, and the wire bytes after it go back in front of the
  // pending input as they came, for a later receive to convert as this one
  // would have. Returns how many of the pass's output bytes that start
  // makes. Needs KeepPassStart before the pass on a converting pair.
  std::size_t EndPassWithin(std::size_t room) {
    std::size_t used = 0;
    std::size_t made = 0;
    if (pair_.passThrough) {
      used = made = std::min(room, wire_.size());
    } else if (passStart_) {
      StreamConverter replay(*passStart_);
      std::string out;
      for (std::size_t k = 0; k < wire_.size();) {
        replay.Feed(wire_.substr(k++, 1), out);
        if (out.size() > room) break;
        if (replay.HoldsNothing()) {
          used = k;
          made = out.size();
        }
      }
    }
    PutBack(record(), wire_.substr(used));
    usedWire_ = used;
    return made;
  }
  // After EndPassWithin, when the destination refused even that: the wire
  // bytes it used go back too, in front of the rest.
  void GiveBackUsedWire() { PutBack(record(), wire_.substr(0, usedWire_)); }

  // What the conversion still holds of the input, converted: the end of the
  // output (nothing when the pair converts nothing).
  std::string_view Finish() {
    converted_.clear();
    if (!pair_.passThrough) converter_.Finish(converted_);
    return converted_;
  }

  // Output that its destination did not take goes back in front of the
  // stream's pending input with what the conversion still holds behind it,
  // in stream order: nothing received is dropped unseen, and a later
  // receive on a kept stream gets it first.
  void GiveBack(std::string_view out) {
    std::string rest(out);
    if (!pair_.passThrough) converter_.Finish(rest);
    PutBack(record(), rest);
  }

  const CharsetPair& pair() const { return pair_; }
  // The stream, as the wait finds it now: null once it ended or was
  // replaced (the command then ends as for an invalid handle).
  StreamRecord* record() const { return wait_.Record(); }

 private:
  net::StreamWait& wait_;
  CharsetPair pair_;
  bool cutUTF8_;
  StreamConverter converter_;
  std::string converted_;
  bool keepStart_ = false;
  std::optional<StreamConverter> passStart_;  // the conversion as the last pass found it
  std::string_view wire_;                     // the last pass's bytes, as received
  std::string wireBytes_;                     // where they were received
  std::size_t usedWire_ = 0;                  // of them, what EndPassWithin used
};

// Adds bytes to the BLOB that UVO_StreamReceiveBLOB fills, cut so that it
// stays within 2147483647 bytes. The BLOB (a HostBuffer borrowing the
// caller's handle) grows geometrically, never beyond `limit` (the count
// asked for, 0 = none) unless a pass needs more, and is cut to the bytes it
// holds (Fit) when the command ends: a pass adds at most a chunk, and
// growing by exactly that would let the host copy the whole BLOB each time.
// False when the host refused to grow or lock it, even to exactly the size
// needed: nothing is added then.
bool AddToBLOB(HostBuffer& blob, std::string_view bytes, std::int64_t limit) {
  const std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), kMaxBytes - blob.size());
  return blob.Append(bytes.data(), length, limit > 0 ? limit : kMaxBytes);
}

// Room under which a BLOB receive keeps each pass's start, in case the
// pass's conversion makes more than the room (no step makes more than 64
// bytes of one).
constexpr std::int64_t kNearFull = std::int64_t{64} * kPassSize;

// How many of `bytes` a BLOB of `held` bytes can still take.
std::size_t BLOBRoom(std::int64_t held, std::string_view bytes) {
  return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()),
                                                         std::max<std::int64_t>(kMaxBytes - held, 0)));
}

// The transforms of a received text. In a single-byte character set a
// quoted-printable escape stands for a byte of that set, as the bytes on
// the wire do ("caf=E9" in code 100 is "café"): that step decodes the
// text's bytes in the set, after the other steps ran on the text.
// (Elsewhere the escapes are UTF-8 bytes, as for UVO_DecodeQuotedPrintable.)
void ReceivedTextPipeline(abi::HostText* variable, const CharsetSelection& selection) {
  const EncodingFlags flags = selection.remaining & kCodecBits;
  const bool byteEscapes = CharsetBytesPerUnit(selection.code) == 1 && (flags & kQuotedPrintableDecode) != 0 &&
                           (flags & kQuotedPrintableEncode) == 0;
  if (!byteEscapes) return TextPipeline(variable, selection.remaining);
  TextPipeline(variable, flags & ~kQuotedPrintableDecode);
  const std::string bytes = TextToBytes(TextView(variable), selection.code);
  if (bytes.empty()) return;
  std::string decoded;
  codecs::QuotedPrintableBytesDecoder decoder;
  decoder.Feed(bytes, decoded);
  decoder.Finish(decoded);
  SetTextFromBytes(variable, decoded, selection.code);
}

// UVO_StreamReceiveFile's sink: each pass's output written to the open
// file, until the count of wire bytes (0 = none) or a failed write (its
// error number is the result; what the file did not take goes back).
class FileSink : public ReceiveSink {
 public:
  FileSink(ChunkReceiver& receiver, platform::File& file, std::int32_t count)
      : receiver_(receiver), file_(file), remaining_(std::max(count, 0)), counted_(remaining_ > 0) {}

  std::int32_t Look(StreamRecord* record) override {
    pass_ = receiver_.Next(
        record, counted_ && remaining_ <= kPassSize ? static_cast<std::int32_t>(remaining_) : kPassSize);
    return pass_.received;
  }

  bool Ends(StreamRecord*, std::int32_t received) override {
    if (received < 1) return false;
    std::size_t written = 0;
    if (const int error = file_.Write(pass_.out.data(), pass_.out.size(), &written); error != 0) {
      receiver_.GiveBack(pass_.out.substr(written));
      writeError_ = error;
      return true;
    }
    remaining_ -= static_cast<std::int64_t>(pass_.kept);
    return counted_ && remaining_ <= 0;
  }

  // The failed write's error number; 0 when every write went through.
  int writeError() const { return writeError_; }

 private:
  ChunkReceiver& receiver_;
  platform::File& file_;
  std::int64_t remaining_;
  bool counted_;
  ChunkReceiver::Pass pass_{};
  int writeError_ = 0;
};

// UVO_StreamReceiveFile's passes into its open file until the count (0 =
// none), the time-out in seconds (0 = none) or the end of the stream, and
// the end of the conversion after them; then the file is closed. `result`
// comes in as the open's (0) and goes out as the command's; `gone` tells a
// stream that ended under the command (the result is then -1).
std::int32_t ReceiveIntoFile(StreamRecord* record, platform::File& file, std::int32_t flags, std::int32_t seconds,
                             std::int32_t count, std::int32_t result, bool& gone) {
  net::StreamWait wait(record);
  ChunkReceiver receiver(wait, flags);
  FileSink sink(receiver, file, count);
  const ReceiveRule& rule = RuleOf(ReceiveCommand::kFile);
  const LoopEnd end = RunReceive(wait, rule, TimeoutOf(rule, seconds), sink);
  gone = end == LoopEnd::kGone;
  if (end == LoopEnd::kSink) result = sink.writeError();
  if (end == LoopEnd::kDatagram || end == LoopEnd::kPeerEnd) result = -1;
  if (end == LoopEnd::kDeadline) result = 0;
  if (sink.writeError() == 0) {
    const std::string_view tail = receiver.Finish();
    std::size_t written = 0;
    if (const int error = file.Write(tail.data(), tail.size(), &written); error != 0) {
      PutBack(receiver.record(), tail.substr(written));
      result = error;
    }
  }
  // A late write failure of some file systems shows only when the file
  // is closed: the bytes did not arrive.
  if (const int error = file.Close(); error != 0 && result <= 0) result = error;
  // The stream ended under the command: as for an invalid handle.
  if (gone) result = -1;
  return result;
}

// UVO_StreamReceiveText's terminator in the receive side's character set:
// converted by the host once per stream and kept while the receives give
// the same text in the same set (a copy, which outlives the record should
// it end under the receive's wait). A conversion the host refused is not
// kept: the next receive asks again.
std::string TerminatorOf(StreamRecord& record, std::u16string_view text, std::int32_t code) {
  if (const std::string* const kept = record.KeptTerminator(text, code); kept != nullptr) return *kept;
  const ShortByteText converted(text, code);
  try {
    std::string bytes(converted.View());
    if (bytes.empty() && !text.empty()) return bytes;
    record.KeepTerminator(text, code, bytes);
    return bytes;
  } catch (const std::exception&) {
    record.ForgetTerminator();
    return {};
  }
}

// UVO_StreamReceiveText's line from the pending input alone, when its
// terminator is there: the command's result, or none when the line is not
// all there yet (the command then receives).
std::optional<std::int32_t> LineFromPendingInput(StreamRecord* record, abi::HostText* variable,
                                                 const CharsetSelection& selection, std::int64_t count,
                                                 std::int32_t mode, std::string_view terminator) {
  const std::size_t m = terminator.size();
  // The usual line read: the line and its terminator already wait in the
  // pending input. The text is made from the bytes where they lie, and
  // only they leave the pending input; the rest, which a receive would
  // put back at once, stays where it is, so a line costs its own length,
  // not that of all the pending bytes. A terminator at the very front
  // that stays in the stream (mode bit 2) ends the command with nothing
  // taken. Nothing waits here, so the stream is not marked busy.
  std::size_t cut = std::string_view::npos;
  {
    net::PendingInputPeek peek(record, static_cast<std::int32_t>(count));
    const std::size_t at = SearchTerminator(peek.bytes(), 0, terminator);
    if (at != std::string_view::npos) {
      cut = (mode & kLeaveTerminator) != 0 ? at : at + m;
      if (!SetTextFromBytes(variable, peek.bytes().substr(0, cut), selection.code)) {
        // The line stays where it is, for the next receive.
        record->NoteReceiveEnd(net::kReceiveEndOther);
        return kTextRefused;
      }
      peek.Deliver(cut);
      record->NoteReceiveEnd(net::kReceiveEndTerminator);
    }
  }
  if (cut == std::string_view::npos) return std::nullopt;
  if (cut > 0 && selection.remaining != 0) ReceivedTextPipeline(variable, selection);
  return static_cast<std::int32_t>(cut);
}

// One pass of CollectText into `buffer`: the first takes what the count
// allows at once; a later one first gives the buffer the room for its count
// (once), then takes at most what the count, or one pass, leaves.
std::int32_t TextPass(StreamRecord* record, std::string& buffer, std::int64_t count, bool first, bool& reserved) {
  if (first) return net::RawReceiveAppending(record, buffer, static_cast<std::int32_t>(count));
  if (!reserved) {
    // A collection that goes on past its first pass gets the room for its
    // count at once (up to kReserveAtMost): growing a pass at a time would
    // copy what was collected again at every doubling, and take fresh
    // memory from the system each time.
    reserved = true;
    ReserveFor(buffer, count);
  }
  const auto before = static_cast<std::int64_t>(buffer.size());
  const std::int64_t max = count > 0 ? count - before : std::min<std::int64_t>(kPassSize, kMaxBytes - before);
  return max < 1 ? 0 : net::RawReceiveAppending(record, buffer, static_cast<std::int32_t>(max));
}

// What UVO_StreamReceiveText's passes came to: whether the receive failed
// (its first pass, or the stream ended under it), how it ended, and the
// stream as the last turn found it.
struct TextCollection {
  bool failed = false;
  net::ReceiveEnd end = net::kReceiveEndOther;
  StreamRecord* record = nullptr;
};

// UVO_StreamReceiveText's sink: bytes collected into `buffer` (after the
// kept text's bytes in append mode) until the count (0: the first bytes) or
// the terminator (what follows it goes back).
class TextSink : public ReceiveSink {
 public:
  TextSink(std::string& buffer, bool append, std::int64_t count, std::int32_t mode, std::string_view terminator)
      : buffer_(buffer), count_(count), mode_(mode), terminator_(terminator), firstPass_(!append) {}

  std::int32_t Look(StreamRecord* record) override {
    const std::size_t before = buffer_.size();
    const std::size_t m = terminator_.size();
    if (!firstPass_ && (mode_ & kSearchNewOnly) != 0) searchFrom_ = before >= m ? before - m + 1 : 0;
    const std::int32_t received = TextPass(record, buffer_, count_, firstPass_, reserved_);
    if (received < 0 && firstPass_) failed_ = true;
    firstPass_ = false;
    return received;
  }

  // Where the next search starts: no terminator ends before the bytes of
  // the last pass, so every search goes on from m - 1 bytes before them
  // (with mode bit 4 or without): a long collection is searched once.
  bool Ends(StreamRecord* record, std::int32_t received) override {
    const std::size_t m = terminator_.size();
    if (received > 0 && m > 0) {
      const std::size_t at = SearchTerminator(buffer_, searchFrom_, terminator_);
      if (at != std::string::npos) {
        const std::size_t cut = (mode_ & kLeaveTerminator) != 0 ? at : at + m;
        PutBack(record, std::string_view(buffer_).substr(cut));
        buffer_.resize(cut);
        end_ = net::kReceiveEndTerminator;
        return true;
      }
      if ((mode_ & kSearchNewOnly) == 0) searchFrom_ = buffer_.size() >= m ? buffer_.size() - m + 1 : 0;
    }
    const auto collected = static_cast<std::int64_t>(buffer_.size());
    if (count_ > 0 && collected >= count_) {
      end_ = net::kReceiveEndCount;
      return true;
    }
    return count_ == 0 && collected > 0;
  }

  bool failed() const { return failed_; }
  net::ReceiveEnd end() const { return end_; }

 private:
  std::string& buffer_;
  std::int64_t count_;
  std::int32_t mode_;
  std::string_view terminator_;
  std::size_t searchFrom_ = 0;
  bool firstPass_;
  bool reserved_ = false;
  bool failed_ = false;
  net::ReceiveEnd end_ = net::kReceiveEndOther;
};

// UVO_StreamReceiveText's passes: bytes collected into `buffer` by the
// TextSink until it ends, the time-out (ticks; negative = none, 0 = one
// look) or the stream's end.
TextCollection CollectText(StreamRecord* record, std::string& buffer, bool append, std::int64_t count,
                           std::int32_t mode, std::string_view terminator, const ReceiveTimeout& timeout) {
  net::StreamWait wait(record);
  TextSink sink(buffer, append, count, mode, terminator);
  const LoopEnd end = RunReceive(wait, RuleOf(ReceiveCommand::kText), timeout, sink);
  // The stream ended under the wait (unload): as for an invalid handle.
  const bool failed = end == LoopEnd::kGone || (end == LoopEnd::kFailedLook && sink.failed());
  return {failed, sink.end(), wait.Record()};
}

// UVO_StreamReceiveBLOB's passes into its BLOB (borrowed, its bytes before
// the receive kept) until the count (0 = none), the terminator, the
// time-out (ticks; 0 = one look, negative = none) or the end of the stream.
// Bytes the BLOB cannot take go back in front of the stream's pending input
// in stream order.
class BLOBReceive : public ReceiveSink {
 public:
  BLOBReceive(StreamRecord* record, abi::HostHandle blob, std::int32_t flags, std::int64_t count, std::int32_t mode,
              std::u16string_view terminator)
      : wait_(record), receiver_(wait_, flags), blob_(blob), bytes_(HostBuffer::Borrow(blob)), count_(count),
        mode_(mode) {
    startSize_ = bytes_.size();
    const std::int32_t outputCode = receiver_.pair().outputCode;
    terminator_ = TextToBytes(terminator, outputCode != 0 ? outputCode : abi::kCharsetDefault);
    terminatorLength_ = static_cast<std::int64_t>(terminator_.size());
    if (terminatorLength_ > 0) receiver_.KeepPassStart();
    searchFrom_ = (mode & kSearchNewOnly) != 0 ? std::max<std::int64_t>(startSize_ - terminatorLength_ + 1, 0) : 0;
  }

  // The passes until an end (the count, the terminator, a full BLOB, a
  // refusal, or the loop's: the time-out in ticks, 0 = until a look finds
  // nothing, negative = none; the end of the stream), then what the
  // conversion still holds.
  void Run(std::int32_t timeout) {
    const ReceiveRule& rule = RuleOf(ReceiveCommand::kBLOB);
    gone_ = RunReceive(wait_, rule, TimeoutOf(rule, timeout), *this) == LoopEnd::kGone;
    if (!terminated_ && !refused_) TakeTail();
    // A handle the host will not cut to the bytes received holds more than
    // them: reported as a refusal too.
    if (!bytes_.Fit()) refused_ = true;
  }

  // No more is read than the BLOB can take (a conversion that makes more of
  // them gives the rest back, TakeWithin): what does not fit stays in the
  // stream.
  std::int32_t Look(StreamRecord* record) override {
    const std::int64_t held = bytes_.size();
    std::int32_t max = count_ > 0 && count_ < held + kPassSize ? static_cast<std::int32_t>(count_ - held) : kPassSize;
    if (max > kMaxBytes - held) max = static_cast<std::int32_t>(kMaxBytes - held);
    // Near the end a pass may convert to more than the BLOB can take, and
    // must then end within it (EndPassWithin).
    if (kMaxBytes - held < kNearFull) receiver_.KeepPassStart();
    pass_ = receiver_.Next(record, max);
    return pass_.received;
  }

  // A full BLOB ends the receive too.
  bool Ends(StreamRecord*, std::int32_t received) override {
    if (received < 1) return false;
    return !TakePass(pass_) || bytes_.size() >= kMaxBytes;
  }

  std::int64_t startSize() const { return startSize_; }
  std::int64_t size() const { return bytes_.size(); }
  net::ReceiveEnd ended() const { return ended_; }
  bool refused() const { return refused_; }
  bool gone() const { return gone_; }

 private:
  // One pass's output into the BLOB: false when the receive ends with it
  // (the BLOB full, a terminator, the count, a refusal).
  bool TakePass(const ChunkReceiver::Pass& pass) {
    const std::size_t room = BLOBRoom(bytes_.size(), pass.out);
    if (room < pass.out.size()) {
      TakeWithin(pass, room);
      return false;
    }
    if (!AddToBLOB(bytes_, pass.out, count_)) {
      receiver_.GiveBack(pass.out);
      refused_ = true;
      return false;
    }
    if (terminatorLength_ > 0 && !SearchPass(pass)) return false;
    if (count_ > 0 && bytes_.size() >= count_) {
      ended_ = net::kReceiveEndCount;
      return false;
    }
    return true;
  }

  // The conversion made more than the BLOB can take: it takes the output of
  // the wire bytes that fit, those after them go back in front of the
  // stream as they came, and the receive ends, as at a terminator among the
  // bytes it took.
  void TakeWithin(const ChunkReceiver::Pass& pass, std::size_t room) {
    const std::size_t fit = receiver_.EndPassWithin(room);
    if (!AddToBLOB(bytes_, pass.out.substr(0, fit), count_)) {
      receiver_.GiveBackUsedWire();
      refused_ = true;
      return;
    }
    if (terminatorLength_ > 0) {
      const LockedHandle locked(blob_);
      if (locked.Refused()) {
        refused_ = true;
        return;
      }
      const std::string_view collected = bytes_.View(locked);
      const std::size_t at = SearchTerminator(collected, static_cast<std::size_t>(searchFrom_), terminator_);
      if (at != std::string_view::npos) {
        const auto end = static_cast<std::int64_t>(at) + terminatorLength_;
        PutBack(receiver_.record(), collected.substr(static_cast<std::size_t>(end)));
        bytes_.CutTo(end);
        if ((mode_ & kDropTerminator) != 0) bytes_.Erase(locked, static_cast<std::int64_t>(at), end);
        ended_ = net::kReceiveEndTerminator;
      }
    }
    terminated_ = true;
  }

  // The terminator among the bytes collected, after a pass added its
  // output: false when the receive ends there (found, or a BLOB the host
  // will not lock to search).
  bool SearchPass(const ChunkReceiver::Pass& pass) {
    std::string extra;  // output of the replay beyond the pass's own
    {
      const LockedHandle locked(blob_);
      if (locked.Refused()) {
        // The bytes are in the BLOB, but it cannot be searched.
        refused_ = true;
        return false;
      }
      const std::string_view collected = bytes_.View(locked);
      const std::size_t at = SearchTerminator(collected, static_cast<std::size_t>(searchFrom_), terminator_);
      if (at != std::string_view::npos) CutAtTerminator(locked, collected, at, pass, extra);
    }
    if (terminated_) {
      if (!AddToBLOB(bytes_, extra, count_)) {
        PutBack(receiver_.record(), extra);
        refused_ = true;
      }
      return false;
    }
    searchFrom_ = std::max<std::int64_t>(bytes_.size() - terminatorLength_ + 1, 0);
    return true;
  }

  // The pass's output begins at passAt. What the stream brought after the
  // terminator goes back as it came (EndPassAt), and kept bytes that
  // followed an old terminator go back in front of it: the stream's order
  // holds.
  void CutAtTerminator(const LockedHandle& locked, std::string_view collected, std::size_t at,
                       const ChunkReceiver::Pass& pass, std::string& extra) {
    const auto end = static_cast<std::int64_t>(at) + terminatorLength_;
    const std::int64_t passAt = bytes_.size() - static_cast<std::int64_t>(pass.out.size());
    const std::size_t needed = static_cast<std::size_t>(std::max<std::int64_t>(end - passAt, 0));
    const std::size_t used = receiver_.EndPassAt(needed, extra, pass.out.size());
    if (end < passAt) {
      PutBack(receiver_.record(), collected.substr(static_cast<std::size_t>(end), static_cast<std::size_t>(passAt - end)));
    }
    bytes_.CutTo(end <= passAt ? end : passAt + static_cast<std::int64_t>(used));
    if ((mode_ & kDropTerminator) != 0) bytes_.Erase(locked, static_cast<std::int64_t>(at), end);
    terminated_ = true;
    ended_ = net::kReceiveEndTerminator;
  }

  // What the conversion still holds, after the last pass.
  void TakeTail() {
    const std::string_view tail = receiver_.Finish();
    // (A full BLOB ended the loop before this: what the conversion holds
    // then goes back too, and nothing fits.)
    if (bytes_.size() >= kMaxBytes && !tail.empty()) {
      PutBack(receiver_.record(), tail);
      return;
    }
    // (A refusal here puts back what the conversion held: the end of the
    // output.)
    if (!AddToBLOB(bytes_, tail, count_)) {
      PutBack(receiver_.record(), tail);
      refused_ = true;
      return;
    }
    if (terminatorLength_ == 0 || tail.empty()) return;
    // The end of the conversion may complete a terminator (a padded last
    // Base64 group decodes only here). Nothing of the stream is left to put
    // back: the BLOB keeps what that end gave after the terminator, as it
    // keeps the rest of a wire unit's bytes.
    const LockedHandle locked(blob_);
    const std::size_t at = locked.Refused() ? std::string_view::npos
                                            : SearchTerminator(bytes_.View(locked),
                                                               static_cast<std::size_t>(searchFrom_), terminator_);
    if (at != std::string_view::npos) ended_ = net::kReceiveEndTerminator;
    if (at != std::string_view::npos && (mode_ & kDropTerminator) != 0) {
      bytes_.Erase(locked, static_cast<std::int64_t>(at), static_cast<std::int64_t>(at) + terminatorLength_);
    }
  }

  net::StreamWait wait_;
  ChunkReceiver receiver_;
  ChunkReceiver::Pass pass_{};
  abi::HostHandle blob_;
  HostBuffer bytes_;
  std::int64_t count_;
  std::int32_t mode_;
  std::string terminator_;
  std::int64_t terminatorLength_ = 0;
  std::int64_t startSize_ = 0;  // the BLOB's bytes before the receive
  std::int64_t searchFrom_ = 0;
  net::ReceiveEnd ended_ = net::kReceiveEndOther;
  bool terminated_ = false;
  bool refused_ = false;
  bool gone_ = false;
};

}  // namespace
}  // namespace uvo::transfer

namespace uvo::commands {

using namespace uvo::transfer;
using net::StreamRecord;

// Collects bytes until the count, the terminator or the time-out; the text
// is made from them at the end. The command also ends, whatever its
// time-out, once the stream can bring nothing more (its row in
// receive_loop.h): a closed peer sends nothing more, so waiting on would
// wait for nothing.
void UVO_StreamReceiveText(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  if (record == nullptr) return call.ReturnLongint(-1);
  abi::HostText* variable = call.Text(2);
  const CharsetSelection selection = SelectCharset(call.Longint(4), Side::Receive);
  if (selection.code == 0) {
    SetText(variable, std::u16string_view());
    return call.ReturnLongint(kUnusableFlags);
  }
  const std::int32_t mode = call.Longint(5);
  const bool append = (mode & kAppend) != 0;
  if (append && TextView(variable).size() >= static_cast<std::size_t>(kMaxBytes)) return call.ReturnLongint(0);
  const std::int64_t count = std::max(call.Longint(3), 0);
  const ReceiveTimeout timeout = TimeoutOf(RuleOf(ReceiveCommand::kText), call.Longint(7));

  const std::string terminator = TerminatorOf(*record, TextView(call.Text(6)), selection.code);
  if (!append && !terminator.empty()) {
    if (const auto line = LineFromPendingInput(record, variable, selection, count, mode, terminator)) {
      return call.ReturnLongint(*line);
    }
  }

  std::string buffer;
  std::u16string kept;    // append mode: the variable's text, should the new one be refused
  std::size_t keptBytes = 0;
  if (append) {
    kept = TextView(variable);
    buffer = TextToBytes(kept, selection.code);
    keptBytes = buffer.size();
    // A kept text the host would not convert: nothing is received.
    if (!kept.empty() && buffer.empty()) return call.ReturnLongint(kTextRefused);
  }
  const TextCollection collected = CollectText(record, buffer, append, count, mode, terminator, timeout);
  record = collected.record;
  net::ReceiveEnd end = collected.end;
  std::int32_t result = collected.failed ? -1 : static_cast<std::int32_t>(buffer.size());
  if (collected.failed || buffer.empty()) {
    SetText(variable, std::u16string_view());
  } else if (!SetTextFromBytes(variable, buffer, selection.code)) {
    // No text of them: the bytes received go back in front of the stream,
    // for a receive that can take them (a smaller count, say), and the
    // variable keeps what it held in append mode.
    if (record != nullptr && net::LookupStream(handle) == record) {
      PutBack(record, std::string_view(buffer).substr(std::min(keptBytes, buffer.size())));
    }
    SetText(variable, kept);
    result = kTextRefused;
    end = net::kReceiveEndOther;
  } else if (selection.remaining != 0) {
    ReceivedTextPipeline(variable, selection);
  }
  if (StreamRecord* const now = net::LookupStream(handle); now != nullptr) now->NoteReceiveEnd(end);
  call.ReturnLongint(result);
}

// Writes what the stream brings into a file until the count, the time-out
// or the end of the stream. A failed write ends the command with the C
// library's error number; what the file did not take of that pass goes back
// in front of the stream's pending input (converted, as it would have been
// written), where a receive on a kept stream (mode bit 2) finds it.
void UVO_StreamReceiveFile(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  if (record == nullptr) return call.ReturnLongint(-1);
  const std::int32_t mode = call.Longint(4);
  const std::u16string_view path = TextView(call.Text(2));

  std::int32_t result = -1;
  bool gone = false;
  platform::File file;
  if (!path.empty()) {
    const std::u16string normalised = NormalisePath(path);
    // Opened without blocking: a FIFO without a reader, or one whose reader
    // stopped, gives an error number instead of stopping the whole host.
    const int opened = (mode & kAppend) != 0 ? platform::OpenFileForAppending(normalised, &file, true)
                                             : platform::OpenFileForWriting(normalised, &file, nullptr, nullptr, true);
    result = opened;
  }
  if (file.IsOpen()) {
    result = ReceiveIntoFile(record, file, call.Longint(3), call.Longint(5), call.Longint(6), result, gone);
  }
  if ((mode & kKeepStream) == 0 && !gone) net::ReleaseHandle(handle, net::kReleaseNormal);
  call.ReturnLongint(result);
}

// Adds what the stream brings to a BLOB until the count, the terminator,
// the time-out or the end of the stream. When the host refuses to grow (or
// to lock) the BLOB, the command ends with -1, the result of a BLOB it
// cannot work on: the BLOB keeps the bytes added before, and the bytes of
// that pass (converted, as they would have been added) go back in front of
// the stream's pending input, where a receive on a kept stream (mode bit 2)
// finds them. The same holds when the host refuses to empty the BLOB first
// (nothing is received then). The BLOB grows geometrically while bytes come
// (AddToBLOB); only a refusal of the size a pass needs counts.
void UVO_StreamReceiveBLOB(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = net::LookupStream(handle);
  if (record == nullptr) return call.ReturnLongint(-1);
  abi::HostHandle* blobRef = call.Blob(2);
  if (*blobRef == nullptr) {
    const abi::HostHandle made = host::HostNewHandle(0);
    if (made == nullptr) return call.ReturnLongint(-1);
    StoreBLOBParameter(call, 2, made);
    if (*blobRef == nullptr) return call.ReturnLongint(-1);
  }
  const abi::HostHandle blob = *blobRef;
  const std::int32_t mode = call.Longint(5);
  if ((mode & kAppend) != 0) {
    if (host::HostGetHandleSize(blob) >= kMaxBytes) return call.ReturnLongint(0);
  } else if (!host::HostSetHandleSize(blob, 0)) {
    return call.ReturnLongint(-1);
  }

  std::int64_t d0;
  std::int64_t size;
  net::ReceiveEnd ended;
  bool refused;
  bool gone;
  {
    // (Its wait ends with this scope: the stream is no longer busy for the
    // release below.)
    BLOBReceive receive(record, blob, call.Longint(4), std::max(call.Longint(3), 0), mode, TextView(call.Text(6)));
    receive.Run(call.Longint(7));
    d0 = receive.startSize();
    size = receive.size();
    ended = receive.ended();
    refused = receive.refused();
    gone = receive.gone();
  }
  if (StreamRecord* const now = net::LookupStream(handle); now != nullptr) {
    now->NoteReceiveEnd(refused ? net::kReceiveEndOther : ended);
  }
  if ((mode & kKeepStream) == 0 && !gone) net::ReleaseHandle(handle, net::kReleaseNormal);
  call.ReturnLongint(refused || gone ? -1 : static_cast<std::int32_t>(size - d0));
}

// The text's bytes in the receive side's character set go in front of
// (parameter 3 non-zero) or behind the pending input; no transform runs. An
// unusable flag word gives code 0, for which the text has no bytes.
void UVO_StreamPushBackText(CommandCall& call) {
  StreamRecord* record = net::LookupStream(call.Longint(1));
  if (record == nullptr) return call.ReturnLongint(-1);
  const CharsetSelection selection = SelectCharset(call.Longint(4), Side::Receive);
  OwnedHandle bytes(EncodeTextToHandle(call.Text(2), selection.code));
  if (bytes.get() == nullptr) return call.ReturnLongint(net::PushBackInput(record, nullptr, 0, true));
  LockedHandle locked(bytes.get());
  call.ReturnLongint(
      net::PushBackInput(record, locked.data(), static_cast<std::int32_t>(locked.size()), call.Longint(3) != 0));
}

}  // namespace uvo::commands
