// URL percent-encoding of text, and the escape decoder that URL decoding and
// quoted-printable decoding share. Pure text-level functions, and the
// in-place operations on host text records that commands and the stream
// pipeline use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// Encodes text as UTF-8 bytes, each byte kept, turned into "+" (the space in
// modes 0 and 2) or written as "%" and two upper-case hexadecimal digits, by
// the character classes of the mode:
//   0: keeps 0-9, letters and ` | : ; = ? @ [ \ ] ^ _ { } ~
//   1: keeps every byte from "!" to "~" except % < >; the space is %20
//   2: keeps 0-9, letters, ? and _
// The bit of value 4 of mode is ignored; any other mode gives the empty text.
// A surrogate pair is one character; a lone surrogate is dropped.
std::u16string EncodeURL(std::u16string_view text, std::int32_t mode);

// Decodes escapes: the escape character followed by two hexadecimal digits
// (either case) is a byte; a byte below 0x80 is that character, and a run of
// escaped bytes that forms one UTF-8 character (RFC 3629) is that character.
// With plusToSpace, a "+" of the text (not an escaped one) becomes a space.
// Whatever does not decode (a non-hexadecimal digit, the byte 0, an invalid or
// incomplete UTF-8 sequence, an escape with fewer than two units after it)
// stays as it is written.
std::u16string DecodeEscapes(std::u16string_view text, char16_t escape, bool plusToSpace);
// The same, written at out (text.size() units at most); out may be
// text.data() itself. Returns the number of units written.
std::size_t DecodeEscapesInto(std::u16string_view text, char16_t escape, bool plusToSpace, char16_t* out);

// The most units one decoding step reads: four escapes of one UTF-8 character.
inline constexpr std::size_t kLongestEscapeRun = 12;
// DecodeEscapesInto for text that goes on after text: with final clear,
// decodes only the steps that no later unit can change and sets *consumed to
// the first unit not decoded; with final set, it is DecodeEscapesInto.
std::size_t DecodeEscapesPrefixInto(std::u16string_view text, char16_t escape, bool plusToSpace, char16_t* out,
                                    bool final, std::size_t* consumed);

// In place on a host text record; an empty text is left as it is.
void EncodeURLText(abi::HostText* text, std::int32_t mode);
void DecodeEscapes(abi::HostText* text, char16_t escape, bool plusToSpace);

}  // namespace uvo::codecs
