// HTML character entities: encoding of text into named and numeric entities,
// decoding of numeric references and named entities, optional removal of
// tags. Pure text-level functions, and the in-place operations on host text
// records that commands 28 and 29 and the stream pipeline use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "uvo/host_abi.h"

namespace uvo::codecs {

// One row of the entity table: a UTF-16 unit and its replacement text. A text
// that starts with "&" is a named entity and is decoded as well; any other
// text is a transliteration, used only when encoding.
struct EntityRow {
  char16_t character;
  std::u16string_view text;
};

// The entity table, in its fixed order.
std::span<const EntityRow> EntityTable();

// Encoding modes: 0 replaces every unit that has a row; 2 leaves the markup
// characters & < > " as they are; any other mode leaves < > " as they are but
// replaces &. A unit of 128 or more without a row becomes "&#<decimal>;"
// (so a character outside the BMP becomes two references).
std::u16string EncodeHTMLEntities(std::u16string_view text, std::int32_t mode);

// Decoding modes: 1 leaves &amp; &lt; &gt; &quot; undecoded; 2 decodes
// everything, then removes tags; any other mode decodes everything.
// Numeric references (&#65; or &#0x41;) are decoded first, each to the low 16
// bits of its value; named entities after them, in one pass from left to
// right, which gives what replacing each name throughout the text does when
// "&amp;" is replaced last ("&amp;lt;" gives "&lt;").
std::u16string DecodeHTMLEntities(std::u16string_view text, std::int32_t mode);

// DecodeHTMLEntities in modes 0 and 1 (keepMarkup) fed in pieces: the units
// of every Feed, then Finish, give what it gives for all of them at once,
// however they are cut. (Encoding needs no such form: it replaces each unit
// on its own.)
class HTMLEntityDecoder {
 public:
  explicit HTMLEntityDecoder(bool keepMarkup) : keepMarkup_(keepMarkup) {}
  void Feed(std::u16string_view units, std::u16string& out);
  void Finish(std::u16string& out);
  // Nothing is held back for a reference that may still go on.
  bool Idle() const { return numericHeld_.empty() && namedHeld_.empty(); }

 private:
  void Step(std::u16string_view units, bool final, std::u16string& out);
  bool keepMarkup_;
  std::u16string numericHeld_;  // held before numeric references are decoded
  std::u16string namedHeld_;    // held before named entities are decoded
};

// In place on a host text record; an empty text is left as it is.
void EncodeHTMLEntitiesText(abi::HostText* text, std::int32_t mode);
void DecodeHTMLEntitiesText(abi::HostText* text, std::int32_t mode);

}  // namespace uvo::codecs
