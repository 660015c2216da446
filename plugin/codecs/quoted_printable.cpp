#include "codecs/quoted_printable.h"

#include "codecs/text_record.h"
#include "codecs/url.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Longest output line, soft break included, is 76 characters: a plain byte
// may still go where 75 are written, an escape where 72 or fewer are.
constexpr int kLastPlainColumn = 75;
constexpr int kLastEscapeColumn = 72;

constexpr bool IsPlain(unsigned char b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || (b >= '!' && b <= '~' && b != '=');
}

// Every occurrence of pattern removed, the text searched once from left to
// right (what a removal joins is not searched again).
std::u16string RemoveAll(std::u16string_view text, std::u16string_view pattern) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t found = text.find(pattern); found != std::u16string_view::npos;
       found = text.find(pattern, copied)) {
    out.append(text.data() + copied, found - copied);
    copied = found + pattern.size();
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace

std::string QuotedPrintableEncode(std::string_view bytes, bool lineMode) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 8 + 16);
  int column = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = in[i];
    const unsigned char next = i + 1 < n ? in[i + 1] : 0;
    const bool escaped = ((b == ' ' || b == '\t') && next == '\r') || !IsPlain(b);
    if (lineMode && b == '\r') column = 0;
    if (escaped) {
      if (column > kLastEscapeColumn) {
        out.append("=\r\n");
        column = 0;
      }
      const char escape[3] = {'=', kHexDigits[b >> 4], kHexDigits[b & 15]};
      out.append(escape, 3);
      column += 3;
    } else {
      // A byte right before a CR may take column 76 in line mode only: there
      // the CR ends the line. Without line mode the CR does not end the count
      // and gets a soft break before it, which would make a 77-character line.
      const bool endsLine = lineMode && next == '\r';
      if (!endsLine && column >= kLastPlainColumn) {
        out.append("=\r\n");
        column = 0;
      }
      out.push_back(static_cast<char>(b));
      column += 1;
    }
  }
  return out;
}

std::u16string QuotedPrintableDecode(std::u16string_view text) {
  std::u16string joined = RemoveAll(text, u"=\r\n");
  if (joined.find(u"=\r") != std::u16string::npos) joined = RemoveAll(joined, u"=\r");
  return DecodeEscapes(joined, u'=', false);
}

std::u16string EncodeQuotedPrintableUnits(std::u16string_view units, bool lineMode) {
  const std::string encoded = QuotedPrintableEncode(TextToBytes(units, abi::kCharsetUTF8), lineMode);
  // The encoding is pure ASCII: each byte is one UTF-16 unit of the same value.
  return std::u16string(encoded.begin(), encoded.end());
}

void EncodeQuotedPrintableText(abi::HostText* text, bool lineMode) {
  TransformText(text, [lineMode](std::u16string_view units) { return EncodeQuotedPrintableUnits(units, lineMode); });
}

void DecodeQuotedPrintableText(abi::HostText* text) { TransformText(text, QuotedPrintableDecode); }

}  // namespace uvo::codecs

namespace uvo::commands {

// Each command's result is what the in-place operation makes of a copy of
// parameter 1; the parameter is read directly instead of being copied first.
void UVO_EncodeQuotedPrintable(CommandCall& call) {
  const bool lineMode = (call.Longint(2) & 2) != 0;
  codecs::TransformTextInto(call.Text(1), call.ResultText(), [lineMode](std::u16string_view units) {
    return codecs::EncodeQuotedPrintableUnits(units, lineMode);
  });
}

void UVO_DecodeQuotedPrintable(CommandCall& call) {
  codecs::TransformTextInto(call.Text(1), call.ResultText(), codecs::QuotedPrintableDecode);
}

}  // namespace uvo::commands
