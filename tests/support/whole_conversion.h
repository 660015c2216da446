// What converting a file's or BLOB's bytes in one piece gives: the
// character sets and transforms of a flag word applied to the whole input
// with the codecs' own text functions. The chunked conversion is checked
// against it. No U+0000 cut; nullopt when Base64 decoding rejects its input,
// which a whole text and a stream treat differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codecs/base64.h"
#include "codecs/html_entities.h"
#include "codecs/quoted_printable.h"
#include "host/marshal.h"
#include "transfer/encoding_pipeline.h"

namespace uvo::test {

inline std::optional<std::string> WholeConversion(std::string_view bytes, const transfer::CharsetPair& pair) {
  using namespace uvo::transfer;
  if (pair.passThrough) return std::string(bytes);
  const auto only = [&](EncodingFlags wanted, EncodingFlags opposite) {
    return (pair.codecBits & wanted) != 0 && (pair.codecBits & opposite) == 0;
  };
  if (pair.binary) {
    // The bytes as they are through the byte codecs, whole.
    std::string b(bytes);
    if (only(kBase64Encode, kBase64Decode)) b = codecs::Base64EncodeBytes(b, codecs::kBase64Pad | codecs::kBase64Fold);
    if (only(kBase64Decode, kBase64Encode)) {
      try {
        b = codecs::Base64Decode(b);
      } catch (const codecs::InvalidBase64Character&) {
        return std::nullopt;
      }
    }
    if (only(kQuotedPrintableEncode, kQuotedPrintableDecode)) b = codecs::QuotedPrintableEncode(b, false);
    if (only(kQuotedPrintableDecode, kQuotedPrintableEncode)) {
      codecs::QuotedPrintableBytesDecoder decoder;
      std::string decoded;
      decoder.Feed(b, decoded);
      decoder.Finish(decoded);
      b = std::move(decoded);
    }
    return b;
  }
  const std::int32_t in = pair.inputCode == 0 ? abi::kCharsetUTF8 : pair.inputCode;
  const std::int32_t out = pair.outputCode == 0 ? abi::kCharsetUTF8 : pair.outputCode;
  std::u16string t = BytesToText(bytes, in);
  if (only(kCRLFToCR, kCRToCRLF)) {
    std::u16string r;
    for (std::size_t i = 0; i < t.size(); ++i) {
      r.push_back(t[i]);
      if (t[i] == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n') ++i;
    }
    t = r;
  }
  if (only(kCRToCRLF, kCRLFToCR)) {
    std::u16string r;
    for (const char16_t c : t) {
      r.push_back(c);
      if (c == u'\r') r.push_back(u'\n');
    }
    t = r;
  }
  if (only(kHTMLEncode | kHTMLEncodeKeepMarkup, kHTMLDecode)) {
    t = codecs::EncodeHTMLEntities(t, (pair.codecBits & kHTMLEncode) != 0 ? 0 : 1);
  }
  if (only(kHTMLDecode, kHTMLEncode | kHTMLEncodeKeepMarkup)) t = codecs::DecodeHTMLEntities(t, 0);
  if (only(kBase64Encode, kBase64Decode)) {
    const std::string encoded = codecs::Base64Encode(TextToBytes(t, abi::kCharsetUTF8), false);
    t.assign(encoded.begin(), encoded.end());
  }
  if (only(kBase64Decode, kBase64Encode)) {
    try {
      t = BytesToText(codecs::Base64Decode(TextToBytes(t, abi::kCharsetUTF8)), abi::kCharsetUTF8);
    } catch (const codecs::InvalidBase64Character&) {
      return std::nullopt;
    }
  }
  if (only(kQuotedPrintableEncode, kQuotedPrintableDecode)) t = codecs::EncodeQuotedPrintableUnits(t, false);
  if (only(kQuotedPrintableDecode, kQuotedPrintableEncode)) t = codecs::QuotedPrintableDecode(t);
  return TextToBytes(t, out);
}

}  // namespace uvo::test
