#include "transfer/encoding_pipeline.h"

#include <unicode/utf8.h>

#include "codecs/base64.h"
#include "codecs/html_entities.h"
#include "codecs/quoted_printable.h"
#include "codecs/text_record.h"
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

  if (Only(flags, kCRLFToCR, kCRToCRLF)) codecs::TransformText(text, CRLFToCR);
  if (Only(flags, kCRToCRLF, kCRLFToCR)) codecs::TransformText(text, CRToCRLF);

  if (Only(flags, kHTMLEncode | kHTMLEncodeKeepMarkup, kHTMLDecode)) {
    codecs::EncodeHTMLEntitiesText(text, (flags & kHTMLEncode) != 0 ? 0 : 1);
  }
  if (Only(flags, kHTMLDecode, kHTMLEncode | kHTMLEncodeKeepMarkup)) codecs::DecodeHTMLEntitiesText(text, 0);

  if (Only(flags, kBase64Encode, kBase64Decode)) codecs::EncodeBase64Text(text, false);
  if (Only(flags, kBase64Decode, kBase64Encode)) codecs::DecodeBase64Text(text);

  if (Only(flags, kQuotedPrintableEncode, kQuotedPrintableDecode)) codecs::EncodeQuotedPrintableText(text, false);
  if (Only(flags, kQuotedPrintableDecode, kQuotedPrintableEncode)) codecs::DecodeQuotedPrintableText(text);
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
  const std::u16string_view units = TextView(text);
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
  return TextCharset(pair.inputCode) == abi::kCharsetUTF8 && (pair.inputCode != 0 || pair.codecBits != 0);
}

}  // namespace uvo::transfer
