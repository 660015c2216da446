#include "transfer/encoding_pipeline.h"

#include <unicode/utf8.h>

#include "codecs/base64.h"
#include "codecs/html_entities.h"
#include "codecs/quoted_printable.h"
#include "codecs/text_record.h"
#include "codecs/url.h"
#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::transfer {
namespace {

// Exactly one of the two opposite bits is set.
constexpr bool Only(EncodingFlags flags, EncodingFlags wanted, EncodingFlags opposite) {
  return (flags & wanted) != 0 && (flags & opposite) == 0;
}

std::u16string CRLFToCR(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(text[i]);
    if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
  }
  return out;
}

// A CR that already stood before an LF becomes CR LF LF, as every CR does.
std::u16string CRToCRLF(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char16_t c : text) {
    out.push_back(c);
    if (c == u'\r') out.push_back(u'\n');
  }
  return out;
}

constexpr bool IsContinuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }
constexpr bool IsLead(std::uint8_t b) { return b >= 0xC2 && b <= 0xF4; }

// With transforms, a side without a character set reads and writes UTF-8, the
// form the text codecs give text as bytes (and what flags 0 mean for the text
// commands). Without transforms, code 0 on both sides is pass-through.
constexpr std::int32_t TextCharset(std::int32_t code) { return code == 0 ? abi::kCharsetUTF8 : code; }

}  // namespace

CharsetSelection SelectCharset(EncodingFlags flags, Side side) {
  if (flags == 0) return {abi::kCharsetUTF8, 0};
  std::int32_t code = 0;
  for (const EncodingFlagRow* row = EncodingFlagTable; row->code != 0; ++row) {
    if ((flags & row->flag) == 0) continue;
    if (row->side != side || code != 0) return {0, flags};
    code = row->code;
    flags &= ~row->flag;
  }
  return {code, flags};
}

CharsetPair SelectCharsetPair(EncodingFlags flags) {
  if ((flags & kBinary) != 0) {
    const EncodingFlags codecBits = flags & kBinaryCodecBits;
    return {0, 0, codecBits, codecBits == 0, true};
  }
  std::int32_t input = (flags & kReceiveCharsetSecond)    ? abi::kCharsetSecond
                       : (flags & kReceiveCharsetUTF8)    ? abi::kCharsetUTF8
                       : (flags & kReceiveCharsetDefault) ? abi::kCharsetDefault
                                                          : 0;
  std::int32_t output = (flags & kSendCharsetSecond)    ? abi::kCharsetSecond
                        : (flags & kSendCharsetUTF8)    ? abi::kCharsetUTF8
                        : (flags & kSendCharsetDefault) ? abi::kCharsetDefault
                                                        : 0;
  if (input == 0) input = output;
  if (output == 0) output = input;
  const EncodingFlags codecBits = flags & kCodecBits;
  return {input, output, codecBits, codecBits == 0 && input == output};
}

void TextPipeline(abi::HostText* text, EncodingFlags flags) {
  flags &= kCodecBits;
  if (flags == 0 || TextView(text).empty()) return;
  codecs::TransformText(text, [flags](std::u16string_view units) { return TransformUnits(units, flags); });
}

std::size_t CutAtUTF8Boundary(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return 0;
  std::size_t p = n - 1;
  if (IsContinuation(bytes[p]) && p > 0) {
    if (!IsContinuation(bytes[p - 1])) {
      p = p - 1;
    } else {
      // The start of the sequence that byte p - 1 belongs to; p - 1 itself
      // when no valid start precedes it.
      // It looks back at most three bytes, so it is given only those.
      const std::size_t base = p - 1 - std::min<std::size_t>(p - 1, 3);
      p = base + static_cast<std::size_t>(utf8_back1SafeBody(bytes + base, 0, static_cast<std::int32_t>(p - 1 - base)));
    }
  }
  const std::size_t m = IsLead(bytes[p]) ? p : p + 1;
  return m == 0 ? n : m;
}

abi::HostHandle EncodeTextToHandle(const abi::HostText* text, std::int32_t code) {
  return EncodeUnitsToHandle(TextView(text), code);
}

abi::HostHandle EncodeUnitsToHandle(std::u16string_view units, std::int32_t code) {
  const int bytesPerUnit = CharsetBytesPerUnit(code);
  const std::int64_t capacity = static_cast<std::int64_t>(units.size()) * bytesPerUnit;
  OwnedHandle handle(host::HostNewHandle(capacity));
  if (handle.get() == nullptr) return nullptr;
  if (capacity == 0) return handle.Release();
  std::uint8_t* data = host::HostLockHandle(handle.get());
  if (data == nullptr) return nullptr;
  const std::int64_t written = host::HostConvertCharset(units.data(), static_cast<std::int64_t>(units.size()) * 2,
                                                        abi::kCharsetUTF16, data, capacity, code);
  host::HostUnlockHandle(handle.get());
  if (!host::HostSetHandleSize(handle.get(), written)) return nullptr;
  return handle.Release();
}

std::optional<std::string> ConvertChunk(std::string_view bytes, const CharsetPair& pair) {
  if (pair.binary) {  // no text involved: the byte steps over the whole chunk
    StreamConverter converter(pair);
    std::string out;
    converter.Feed(bytes, out);
    converter.Finish(out);
    return out;
  }
  if (pair.codecBits == 0) {
    if (pair.inputCode == pair.outputCode) return std::string(bytes);
    return BytesToBytes(bytes.data(), static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), kMaxBytes)),
                        pair.inputCode, pair.outputCode);
  }
  const std::u16string units = BytesToText(bytes, TextCharset(pair.inputCode));
  OwnedText record;
  if (!units.empty()) {
    host::HostSetUnistring(record.get(), units.c_str());
    if (host::LastHostError() != 0) return std::nullopt;
  }
  TextPipeline(record.get(), pair.codecBits);
  return TextToBytes(record.View(), TextCharset(pair.outputCode));
}

bool ChunkInputIsUTF8(const CharsetPair& pair) {
  return !pair.binary && TextCharset(pair.inputCode) == abi::kCharsetUTF8 && (pair.inputCode != 0 || pair.codecBits != 0);
}

namespace {

// How many bytes at the end of bytes begin a UTF-8 character that later
// bytes may complete: a lead byte followed by fewer continuation bytes than
// it asks for, each one valid where it stands. The host's converter turns an
// incomplete sequence into one U+FFFD whatever follows, so these bytes alone
// may wait for the next chunk.
std::size_t IncompleteUTF8Tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto lead = static_cast<std::uint8_t>(bytes[n - k]);
    if (IsContinuation(lead)) continue;
    if (!IsLead(lead)) return 0;
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (k >= length) return 0;
    if (k >= 2) {
      const auto t1 = static_cast<std::uint8_t>(bytes[n - k + 1]);
      const bool valid = length == 3 ? U8_IS_VALID_LEAD3_AND_T1(lead, t1) : U8_IS_VALID_LEAD4_AND_T1(lead, t1);
      if (!valid) return 0;
    }
    return k;
  }
  return 0;
}

constexpr bool IsLeadSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Joins held and units; without final, a lead surrogate at the end stays in
// held (its trail unit may come with the next chunk).
std::u16string TakeWholeCharacters(std::u16string& held, std::u16string_view units, bool final) {
  std::u16string ready = std::move(held);
  held.clear();
  ready.append(units);
  if (!final && !ready.empty() && IsLeadSurrogate(ready.back())) {
    held.push_back(ready.back());
    ready.pop_back();
  }
  return ready;
}

// Bytes in a character set, decoded chunk by chunk.
class BytesDecoder {
 public:
  explicit BytesDecoder(std::int32_t code) : code_(code) {}
  std::u16string Run(std::string_view bytes, bool final) {
    held_.append(bytes);
    const std::size_t keep = final || code_ != abi::kCharsetUTF8 ? 0 : IncompleteUTF8Tail(held_);
    std::u16string units = BytesToText(std::string_view(held_).substr(0, held_.size() - keep), code_);
    held_.erase(0, held_.size() - keep);
    return units;
  }

 private:
  std::int32_t code_;
  std::string held_;
};

// Units encoded into a character set chunk by chunk.
class UnitsEncoder {
 public:
  explicit UnitsEncoder(std::int32_t code) : code_(code) {}
  std::string Run(std::u16string_view units, bool final) {
    return TextToBytes(TakeWholeCharacters(held_, units, final), code_);
  }

 private:
  std::int32_t code_;
  std::u16string held_;
};

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

// The steps of one flag word, each with what it keeps back.
struct StreamConverter::Steps {
  explicit Steps(const CharsetPair& pair)
      : input(TextCharset(pair.inputCode)),
        output(TextCharset(pair.outputCode)),
        flags(pair.codecBits & kCodecBits),
        html((flags & kHTMLEncode) != 0 ? 0 : 1),
        htmlDecoder(false),
        base64Encoder(false),
        base64Utf8(abi::kCharsetUTF8),
        quotedPrintableEncoder(false) {}

  std::u16string Transform(std::u16string units, bool final) {
    if (Only(flags, kCRLFToCR, kCRToCRLF)) {
      units.insert(0, heldCR);
      heldCR.clear();
      if (!final && !units.empty() && units.back() == u'\r') {
        heldCR = u"\r";
        units.pop_back();
      }
      units = CRLFToCR(units);
    }
    if (Only(flags, kCRToCRLF, kCRLFToCR)) units = CRToCRLF(units);

    if (Only(flags, kHTMLEncode | kHTMLEncodeKeepMarkup, kHTMLDecode)) units = codecs::EncodeHTMLEntities(units, html);
    if (Only(flags, kHTMLDecode, kHTMLEncode | kHTMLEncodeKeepMarkup)) {
      std::u16string decoded;
      htmlDecoder.Feed(units, decoded);
      if (final) htmlDecoder.Finish(decoded);
      units = std::move(decoded);
    }

    if (Only(flags, kBase64Encode, kBase64Decode)) {
      std::string encoded;
      base64Encoder.Feed(TextToBytes(TakeWholeCharacters(base64Held, units, final), abi::kCharsetUTF8), encoded);
      if (final) base64Encoder.Finish(encoded);
      units = Widen(encoded);
    }
    if (Only(flags, kBase64Decode, kBase64Encode)) {
      std::string decoded;
      base64Decoder.Feed(TextToBytes(TakeWholeCharacters(base64Held, units, final), abi::kCharsetUTF8), decoded);
      if (final) base64Decoder.Finish(decoded);
      units = base64Utf8.Run(decoded, final);
    }

    if (Only(flags, kQuotedPrintableEncode, kQuotedPrintableDecode)) {
      std::u16string encoded;
      quotedPrintableEncoder.Feed(units, encoded);
      if (final) quotedPrintableEncoder.Finish(encoded);
      units = std::move(encoded);
    }
    if (Only(flags, kQuotedPrintableDecode, kQuotedPrintableEncode)) {
      std::u16string decoded;
      quotedPrintableDecoder.Feed(units, decoded);
      if (final) quotedPrintableDecoder.Finish(decoded);
      units = std::move(decoded);
    }
    return units;
  }

  // Under kBinary: the Base64 and quoted-printable steps, on bytes.
  void TransformBytes(std::string_view bytes, bool final, std::string& out) {
    std::string step(bytes);
    if (Only(flags, kBase64Encode, kBase64Decode)) {
      std::string encoded;
      binaryBase64Encoder.Feed(step, encoded);
      if (final) binaryBase64Encoder.Finish(encoded);
      step = std::move(encoded);
    }
    if (Only(flags, kBase64Decode, kBase64Encode)) {
      std::string decoded;
      base64Decoder.Feed(step, decoded);
      if (final) base64Decoder.Finish(decoded);
      step = std::move(decoded);
    }
    if (Only(flags, kQuotedPrintableEncode, kQuotedPrintableDecode)) {
      std::string encoded;
      binaryQuotedPrintableEncoder.Feed(step, encoded);
      if (final) binaryQuotedPrintableEncoder.Finish(encoded);
      step = std::move(encoded);
    }
    if (Only(flags, kQuotedPrintableDecode, kQuotedPrintableEncode)) {
      std::string decoded;
      binaryQuotedPrintableDecoder.Feed(step, decoded);
      if (final) binaryQuotedPrintableDecoder.Finish(decoded);
      step = std::move(decoded);
    }
    out += step;
  }

  BytesDecoder input;
  UnitsEncoder output;
  EncodingFlags flags;
  std::int32_t html;
  std::u16string heldCR;
  codecs::HTMLEntityDecoder htmlDecoder;
  std::u16string base64Held;
  codecs::Base64Encoder base64Encoder;
  codecs::Base64Decoder base64Decoder;
  BytesDecoder base64Utf8;  // the decoded Base64 bytes, read as UTF-8
  codecs::QuotedPrintableEncoder quotedPrintableEncoder;
  codecs::QuotedPrintableDecoder quotedPrintableDecoder;
  codecs::Base64BytesEncoder binaryBase64Encoder{codecs::kBase64Pad | codecs::kBase64Fold};
  codecs::QuotedPrintableBytesEncoder binaryQuotedPrintableEncoder{false};
  codecs::QuotedPrintableBytesDecoder binaryQuotedPrintableDecoder;
};

// One pass of the steps over a whole text; the empty text when memory runs
// out. The stream decoder drops a Base64
// group that a foreign character interrupts; a whole text with such a
// character decodes to nothing instead.
std::u16string TransformUnits(std::u16string_view units, EncodingFlags flags) {
  flags &= kCodecBits;
  if (flags == 0) return std::u16string(units);
  try {
    StreamConverter::Steps steps(CharsetPair{abi::kCharsetUTF8, abi::kCharsetUTF8, flags, false});
    std::u16string out = steps.Transform(std::u16string(units), true);
    if (steps.base64Decoder.Rejected() != 0) out.clear();
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

StreamConverter::StreamConverter(const CharsetPair& pair) : pair_(pair), steps_(std::make_unique<Steps>(pair)) {}

StreamConverter::~StreamConverter() = default;

StreamConverter::StreamConverter(const StreamConverter& other)
    : pair_(other.pair_), steps_(std::make_unique<Steps>(*other.steps_)) {}

bool StreamConverter::HoldsNothing() const {
  if (pair_.passThrough) return true;
  // Finish shows most of what waits; these steps can hold input that
  // Finish turns into nothing.
  const EncodingFlags flags = steps_->flags;
  if (Only(flags, kHTMLDecode, kHTMLEncode | kHTMLEncodeKeepMarkup) && !steps_->htmlDecoder.Idle()) return false;
  if (!steps_->base64Held.empty()) return false;
  if (Only(flags, kBase64Decode, kBase64Encode) && !steps_->base64Decoder.Idle()) return false;
  if (Only(flags, kQuotedPrintableDecode, kQuotedPrintableEncode) &&
      !(pair_.binary ? steps_->binaryQuotedPrintableDecoder.Idle() : steps_->quotedPrintableDecoder.Idle())) {
    return false;
  }
  StreamConverter probe(*this);
  std::string flushed;
  probe.Finish(flushed);
  return flushed.empty();
}

std::string_view StreamConverter::Next(std::string_view bytes, std::string& scratch) {
  if (pair_.passThrough) return bytes;
  scratch.clear();
  Feed(bytes, scratch);
  return scratch;
}

void StreamConverter::Run(std::string_view bytes, bool final, std::string& out) {
  if (pair_.passThrough) {
    out.append(bytes);
    return;
  }
  if (pair_.binary) return steps_->TransformBytes(bytes, final, out);
  std::u16string units = steps_->input.Run(bytes, final);
  if (steps_->flags != 0) units = steps_->Transform(std::move(units), final);
  out += steps_->output.Run(units, final);
}

void StreamConverter::Feed(std::string_view bytes, std::string& out) { Run(bytes, false, out); }

void StreamConverter::Finish(std::string& out) { Run({}, true, out); }

std::size_t StreamConverter::Rejected() const { return steps_->base64Decoder.Rejected(); }

}  // namespace uvo::transfer
