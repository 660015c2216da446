// Base64 (RFC 4648 alphabet, no line breaks) as a pure byte-level pair, and
// the in-place host-text operations that commands and the stream pipeline use.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// Raised by Base64Decode for a character outside the alphabet; the text
// operations turn it into the empty text.
struct InvalidBase64Character : std::runtime_error {
  InvalidBase64Character() : std::runtime_error("invalid base64 character") {}
};

// Encodes bytes; with pad, an incomplete last group is completed with "=".
std::string Base64Encode(std::string_view bytes, bool pad);

// Decodes characters: "=" ends the input, CR and LF are skipped anywhere, a
// short last group gives what bytes it holds. Throws InvalidBase64Character.
std::string Base64Decode(std::string_view characters);

// Base64Encode fed in pieces: the bytes of every Feed, then Finish, give
// what Base64Encode gives for all of them at once. Up to two bytes of an
// incomplete group wait for the next piece.
class Base64Encoder {
 public:
  explicit Base64Encoder(bool pad) : pad_(pad) {}
  void Feed(std::string_view bytes, std::string& out);
  void Finish(std::string& out);

 private:
  bool pad_;
  unsigned char tail_[3] = {};
  std::size_t tailSize_ = 0;
};

// Base64Decode fed in pieces, for streams: the characters of every Feed,
// then Finish, give what Base64Decode gives for all of them at once, however
// they are cut. A stream cannot be judged whole, so a character outside the
// alphabet does not empty the result as it does for a whole text: it drops
// the group it interrupts (the characters of the incomplete group before it)
// and decoding goes on with the next character, as if a new text began
// there. Rejected() counts the rejected characters.
class Base64Decoder {
 public:
  void Feed(std::string_view characters, std::string& out);
  void Finish(std::string& out);
  std::size_t Rejected() const { return rejected_; }
  // Whether a new decoder would go on the same: no characters of an
  // incomplete group wait (one alone decodes to nothing) and no "=" ended
  // the input.
  bool Idle() const { return have_ == 0 && !ended_; }

 private:
  std::uint32_t group_ = 0;
  int have_ = 0;
  bool ended_ = false;  // an "=" was seen: the rest is ignored
  std::size_t rejected_ = 0;
};

// Options of the BLOB commands and of the byte-level pair below (bits of
// one word, so that a command's option word is passed on as it is).
enum Base64Option : std::int32_t {
  kBase64Pad = 1,      // complete the last group with "="
  kBase64Fold = 2,     // MIME lines: 76 characters, every line ended by CR LF
  kBase64UrlSafe = 4,  // the RFC 4648 section 5 alphabet: "-" and "_" for "+" and "/"
};

// Bytes as they are, encoded with the options, in pieces: every Feed, then
// Finish, give what one call with all the bytes gives. With kBase64Fold
// every line, the last one included, ends with CR LF (as MIME bodies and
// Python's base64.encodebytes write them); empty input gives nothing.
class Base64BytesEncoder {
 public:
  explicit Base64BytesEncoder(std::int32_t options) : options_(options) {}
  void Feed(std::string_view bytes, std::string& out);
  void Finish(std::string& out);

 private:
  void Append(const unsigned char* in, std::size_t n, bool last, std::string& out);
  std::int32_t options_;
  unsigned char tail_[3] = {};
  std::size_t tailSize_ = 0;
  std::size_t column_ = 0;
};
std::string Base64EncodeBytes(std::string_view bytes, std::int32_t options);
// The size of Base64EncodeBytes's result for n bytes.
std::size_t Base64EncodedSize(std::size_t n, std::int32_t options);
// Base64EncodeBytes of the n bytes at data, written over them (data has room
// for Base64EncodedSize(n, options) bytes); returns that size.
std::size_t Base64EncodeInPlace(char* data, std::size_t n, std::int32_t options);

// Strict decoding of a whole input into bytes, for data that must come out
// exactly: CR and LF are skipped anywhere (folded lines); padding may be
// left out, but where "=" stands it must complete its group and only "=",
// CR and LF may follow; a group of one character is invalid. kBase64UrlSafe
// selects the URL-safe alphabet (and "+" and "/" are then invalid). Returns
// the offset of the first byte that makes the input invalid, -1 when it is
// valid; out then holds the decoded bytes (nothing is appended otherwise).
std::ptrdiff_t Base64DecodeBytes(std::string_view characters, std::int32_t options, std::string& out);

// Base64DecodeBytes of the standard alphabet (options 0 or kBase64Pad)
// inside the characters' own memory, for the BLOB command: no buffer of the
// result's size, and nothing copied but the few characters after the last
// whole group of plain ones (all of them for folded lines). Until Undo, the
// characters can be put back exactly as they were.
class Base64InPlaceDecoding {
 public:
  // Decodes the n characters at data into their first Length() bytes and
  // returns -1; or, for invalid input, leaves them as they were and returns
  // Base64DecodeBytes's offset. May throw std::bad_alloc (the characters
  // are then as they were).
  std::ptrdiff_t Decode(char* data, std::size_t n);
  std::size_t Length() const { return length_; }
  // Puts the n characters of Decode back at data (the same n bytes).
  void Undo(char* data) const;

 private:
  std::size_t read_ = 0;    // characters decoded in place
  std::size_t kept_ = 0;    // their bytes
  std::size_t length_ = 0;  // all the bytes
  std::string rest_;        // the characters after those read in place
};

// In place on a host text: the text's UTF-8 bytes are encoded (pure ASCII
// result). An empty text is left as it is.
void EncodeBase64Text(abi::HostText* text, bool pad);
// In place: the decoded bytes are read as UTF-8. Invalid input gives the
// empty text.
void DecodeBase64Text(abi::HostText* text);

}  // namespace uvo::codecs
