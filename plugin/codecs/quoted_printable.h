// Quoted-printable (RFC 2045 style, on the UTF-8 bytes of a text): a pure
// function pair, and the in-place operations on host text records that
// commands 55 and 56 and the stream pipeline use.
#pragma once

#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// Encodes bytes: "=" and every byte outside the printable ASCII range (other
// than space, tab, CR and LF) are written as "=" and two upper-case
// hexadecimal digits, as is a space or tab right before a CR or LF or at the
// end of the text (so that relays which strip trailing white space cannot
// lose it). Soft line breaks ("=" CR LF) keep each output line at 76
// characters or fewer, and never fall between a CR and the LF after it. In
// line mode the count starts again at every CR of the input; otherwise it
// runs on across the input's line ends. The decoder reads both forms of such
// white space, escaped and plain, so texts encoded before keep decoding.
std::string QuotedPrintableEncode(std::string_view bytes, bool lineMode);

// Decodes text: removes every "=" CR LF, then every "=" CR that remains, then
// decodes the escapes ("=" and two hexadecimal digits, a run of them forming
// one UTF-8 character); an escape that does not decode stays as written.
std::u16string QuotedPrintableDecode(std::u16string_view text);
// The same, written at out (room for text.size() units, not overlapping
// the text; units past the result's end may be written too). Returns the
// number of units written.
std::size_t QuotedPrintableDecodeInto(std::u16string_view text, char16_t* out);

// The text's UTF-8 bytes encoded, as text. An unpaired surrogate is encoded
// as U+FFFD.
std::u16string EncodeQuotedPrintableUnits(std::u16string_view text, bool lineMode);

// EncodeQuotedPrintableUnits fed in pieces: the units of every Feed, then
// Finish, give what it gives for all of them at once. The line column carries
// over from piece to piece; the last code point of a piece waits for the unit
// after it.
class QuotedPrintableEncoder {
 public:
  explicit QuotedPrintableEncoder(bool lineMode) : lineMode_(lineMode) {}
  void Feed(std::u16string_view units, std::u16string& out);
  void Finish(std::u16string& out);

 private:
  bool lineMode_;
  int column_ = 0;
  std::u16string held_;
};

// QuotedPrintableDecode fed in pieces, with the same result however the text
// is cut: a soft line break or an escape run split between two pieces is
// decoded as a whole.
class QuotedPrintableDecoder {
 public:
  void Feed(std::u16string_view units, std::u16string& out);
  void Finish(std::u16string& out);
  // Whether nothing waits (a held "=" CR may still become a soft break,
  // though Finish drops it).
  bool Idle() const { return softCRLF_.empty() && softCR_.empty() && escapes_.empty(); }

 private:
  void Step(std::u16string_view units, bool final, std::u16string& out);
  std::u16string softCRLF_;  // held by the "=" CR LF removal
  std::u16string softCR_;    // held by the "=" CR removal
  std::u16string escapes_;   // held by the escape decoder
};

// QuotedPrintableEncode fed in pieces of bytes: every Feed, then Finish,
// give what it gives for all the bytes at once (the last byte of a piece
// waits for the byte after it, the line column carries over).
class QuotedPrintableBytesEncoder {
 public:
  explicit QuotedPrintableBytesEncoder(bool lineMode) : lineMode_(lineMode) {}
  void Feed(std::string_view bytes, std::string& out);
  void Finish(std::string& out);

 private:
  bool lineMode_;
  int column_ = 0;
  int held_ = -1;  // the last byte fed, not yet encoded
};

// Quoted-printable decoding of bytes into bytes, no character set involved:
// "=" and two hexadecimal digits (either case) become that byte, any byte
// 00 included; "=" CR LF, "=" CR and "=" LF are soft line breaks and
// vanish. Any other "=" stays as written and is counted as invalid, with
// the offset of the first one kept. In pieces: every Feed, then Finish,
// give what one Feed of all the bytes and Finish give.
class QuotedPrintableBytesDecoder {
 public:
  void Feed(std::string_view bytes, std::string& out) { Run(bytes, false, out); }
  void Finish(std::string& out) { Run({}, true, out); }
  // All of the input at once, decoded over itself (a fresh decoder):
  // returns the result's size.
  std::size_t DecodeInPlace(char* data, std::size_t n);
  std::size_t Invalid() const { return invalid_; }
  std::ptrdiff_t FirstInvalid() const { return firstInvalid_; }
  // Whether no started escape or soft break waits.
  bool Idle() const { return held_.empty(); }

 private:
  void Run(std::string_view bytes, bool final, std::string& out);
  std::string held_;        // a started escape or soft break
  std::size_t offset_ = 0;  // input offset of held_'s first byte
  std::size_t invalid_ = 0;
  std::ptrdiff_t firstInvalid_ = -1;
};

// In place on a host text record; an empty text is left as it is.
void EncodeQuotedPrintableText(abi::HostText* text, bool lineMode);
void DecodeQuotedPrintableText(abi::HostText* text);

}  // namespace uvo::codecs
