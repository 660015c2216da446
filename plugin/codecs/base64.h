// Base64 (RFC 4648 alphabet, no line breaks) as a pure byte-level pair, and
// the in-place host-text operations that commands and the stream pipeline use.
#pragma once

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

// In place on a host text: the text's UTF-8 bytes are encoded (pure ASCII
// result). An empty text is left as it is.
void EncodeBase64Text(abi::HostText* text, bool pad);
// In place: the decoded bytes are read as UTF-8. Invalid input gives the
// empty text.
void DecodeBase64Text(abi::HostText* text);

}  // namespace uvo::codecs
