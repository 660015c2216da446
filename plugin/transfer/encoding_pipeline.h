// The stream encoding pipeline: the flag word that the send and receive
// commands take, which character sets it selects, and the fixed order of text
// transforms it applies on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::transfer {

// The flag word given by the host. Send-side character-set bits describe the
// bytes the plug-in writes (onto the wire, or into a file or BLOB when
// receiving); receive-side bits the bytes it reads.
using EncodingFlags = std::int32_t;

enum EncodingFlag : EncodingFlags {
  kSendCharsetSecond = 0x1,     // bytes written are in code 1005
  kReceiveCharsetSecond = 0x2,  // bytes read are in code 1005
  kCRToCRLF = 0x4,
  kCRLFToCR = 0x8,
  kHTMLEncode = 0x10,  // HTML entity encoding, mode 0
  kHTMLDecode = 0x20,  // HTML entity decoding, mode 0
  kHTMLEncodeKeepMarkup = 0x40,  // HTML entity encoding, mode 1
  kBase64Encode = 0x80,  // without padding
  kBase64Decode = 0x100,
  kQuotedPrintableEncode = 0x200,
  kQuotedPrintableDecode = 0x400,
  kSendCharsetUTF8 = 0x800,
  kReceiveCharsetUTF8 = 0x1000,
  kSendCharsetDefault = 0x2000,     // code 100
  kReceiveCharsetDefault = 0x4000,  // code 100
  // File and BLOB commands: the bytes go to the Base64 and quoted-printable
  // steps as they are, with no character set; the other bits are ignored.
  // Base64 encoding is then padded and folded into MIME lines (76
  // characters, CR LF). The text commands ignore this bit.
  kBinary = 0x8000,
};
// The steps that act under kBinary.
inline constexpr EncodingFlags kBinaryCodecBits =
    kBase64Encode | kBase64Decode | kQuotedPrintableEncode | kQuotedPrintableDecode;
inline constexpr EncodingFlags kCodecBits = 0x7FC;

enum class Side : std::int32_t { Send = 0, Receive = 1 };

struct EncodingFlagRow {
  EncodingFlags flag;
  std::int32_t code;  // character-set code; 0 closes the table
  Side side;
};

// The character-set bits, in the order SelectCharset walks them, closed by a
// row whose code is 0.
inline constexpr EncodingFlagRow EncodingFlagTable[] = {
    {kSendCharsetSecond, abi::kCharsetSecond, Side::Send},
    {kReceiveCharsetSecond, abi::kCharsetSecond, Side::Receive},
    {kSendCharsetUTF8, abi::kCharsetUTF8, Side::Send},
    {kReceiveCharsetUTF8, abi::kCharsetUTF8, Side::Receive},
    {kSendCharsetDefault, abi::kCharsetDefault, Side::Send},
    {kReceiveCharsetDefault, abi::kCharsetDefault, Side::Receive},
    {0, 0, Side::Send},
};

struct CharsetSelection {
  std::int32_t code;         // 0 when the flag word is unusable
  EncodingFlags remaining;   // the word without its character-set bit
};

// The character set of one side for the text commands. Flags 0 mean UTF-8
// without transforms; otherwise the word must hold exactly one character-set
// bit, of the requested side.
CharsetSelection SelectCharset(EncodingFlags flags, Side side);

// The result of a text command (UVO_StreamSendText, UVO_StreamReceiveText)
// whose flag word SelectCharset finds unusable.
inline constexpr std::int32_t kUnusableFlags = -7;

struct CharsetPair {
  std::int32_t inputCode;   // the bytes read; 0 for no character set
  std::int32_t outputCode;  // the bytes written; 0 for no character set
  EncodingFlags codecBits;
  bool passThrough;         // no codec bits and equal codes: bytes go as they are
  bool binary = false;      // kBinary: byte steps only, no character set
};

// The two character sets of the file and BLOB commands. A side without a bit
// takes the other side's code; among several bits of one side the first of
// 1005, UTF-8, 100 wins. Under kBinary both codes are 0 and only the
// Base64 and quoted-printable bits stay. Never fails.
CharsetPair SelectCharsetPair(EncodingFlags flags);

// Applies the transforms of the codec bits to a host text in place, in the
// fixed order line ends, HTML entities, Base64, quoted-printable; two
// opposite bits that are both set cancel their step. Bits outside the codec
// mask are ignored.
void TextPipeline(abi::HostText* text, EncodingFlags flags);

// The same transforms on units the caller holds. A U+0000 is an ordinary
// character here: it goes through every step (a Base64 or quoted-printable
// encoder encodes its 0 byte), and decoded 0 bytes stay in the result. Only
// storing the result into a host text ends it at its first U+0000, which is
// why TextPipeline's record, and every text result of UVO, cannot hold one.
std::u16string TransformUnits(std::u16string_view units, EncodingFlags flags);

// How many of a UTF-8 chunk's n bytes (n >= 1) to use now; the caller keeps
// the other bytes for its next chunk. The last character is held back even
// when it is complete; a chunk is never cut to nothing.
std::size_t CutAtUTF8Boundary(const std::uint8_t* bytes, std::size_t n);

// The text's units encoded into the character set of code, in a new host
// handle the caller owns. A code the host does not support gives an empty
// handle; null when the host could not allocate or lock the handle.
abi::HostHandle EncodeTextToHandle(const abi::HostText* text, std::int32_t code);
abi::HostHandle EncodeUnitsToHandle(std::u16string_view units, std::int32_t code);

// One chunk of a file or BLOB from the input to the output character set,
// through the text transforms of the pair's codec bits. Code 0 (no character
// set given) is read and written as UTF-8 when transforms run, so such a
// chunk should be cut with CutAtUTF8Boundary too (see ChunkInputIsUTF8).
// Transforms run on a temporary host text, which ends at the first U+0000 of
// the decoded chunk. nullopt when the host could not store that text.
std::optional<std::string> ConvertChunk(std::string_view bytes, const CharsetPair& pair);

// The conversion of a file or BLOB that moves in chunks, zlib-style: Feed
// each chunk as it comes and Finish at the end of the input. For every flag
// word and every way of cutting the input, the bytes delivered equal those of
// one conversion of the whole input; each step keeps back what may join the
// next chunk (an incomplete character, a Base64 group, a CR that may precede
// an LF, a started escape, entity or soft line break, the quoted-printable
// line column). Differences from ConvertChunk on one whole chunk:
//   - A U+0000 in the text goes through the transforms like any other
//     character; nothing is cut there.
//   - A character outside the Base64 alphabet drops the incomplete group it
//     interrupts and decoding goes on (Base64Decoder), where a whole text
//     would decode to nothing. Rejected() counts such characters (bytes
//     of the text's UTF-8 form).
class StreamConverter {
 public:
  explicit StreamConverter(const CharsetPair& pair);
  ~StreamConverter();
  // A copy holds the same state and goes on independently: what a receive
  // keeps at the start of a pass to replay the pass byte by byte.
  StreamConverter(const StreamConverter& other);
  StreamConverter& operator=(const StreamConverter&) = delete;

  // Converts the next bytes of the input, appending what is ready to out.
  void Feed(std::string_view bytes, std::string& out);
  // Converts what was kept back: the end of the input. A converter serves
  // one input.
  void Finish(std::string& out);
  // The next bytes converted into `scratch` (emptied first), or the bytes
  // themselves when the pair converts nothing: what goes on either way.
  std::string_view Next(std::string_view bytes, std::string& scratch);
  std::size_t Rejected() const;
  // Whether nothing of the input waits in the steps: no character, Base64
  // group, CR, escape or entity waits for more, so a new converter given the
  // rest of the input would go on as this one (except for the line column
  // of the quoted-printable and folded Base64 encoders, which restarts).
  bool HoldsNothing() const;

 private:
  struct Steps;
  friend std::u16string TransformUnits(std::u16string_view units, EncodingFlags flags);
  void Run(std::string_view bytes, bool final, std::string& out);
  CharsetPair pair_;
  std::unique_ptr<Steps> steps_;
};

// Whether chunks read for this pair must be cut at a UTF-8 character boundary.
bool ChunkInputIsUTF8(const CharsetPair& pair);

}  // namespace uvo::transfer
