#include "codecs/html_entities.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>

#include "codecs/text_record.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr EntityRow kEntityRows[] = {
    // Markup
    {u'"', u"&quot;"}, {u'&', u"&amp;"}, {u'<', u"&lt;"}, {u'>', u"&gt;"},
    // Latin-1 with their HTML 4 names
    {0x00A0, u"&nbsp;"}, {0x00A1, u"&iexcl;"}, {0x00A2, u"&cent;"}, {0x00A3, u"&pound;"},
    {0x00A4, u"&curren;"}, {0x00A5, u"&yen;"}, {0x00A7, u"&sect;"}, {0x00A8, u"&uml;"},
    {0x00A9, u"&copy;"}, {0x00AA, u"&ordf;"}, {0x00AB, u"&laquo;"}, {0x00AC, u"&not;"},
    {0x00AD, u"&shy;"}, {0x00AE, u"&reg;"}, {0x00AF, u"&macr;"}, {0x00B0, u"&deg;"},
    {0x00B1, u"&plusmn;"}, {0x00B4, u"&acute;"}, {0x00B5, u"&micro;"}, {0x00B6, u"&para;"},
    {0x00B8, u"&cedil;"}, {0x00BA, u"&ordm;"}, {0x00BB, u"&raquo;"}, {0x00BF, u"&iquest;"},
    {0x00C0, u"&Agrave;"}, {0x00C1, u"&Aacute;"}, {0x00C2, u"&Acirc;"}, {0x00C3, u"&Atilde;"},
    {0x00C4, u"&Auml;"}, {0x00C5, u"&Aring;"}, {0x00C6, u"&AElig;"}, {0x00C7, u"&Ccedil;"},
    {0x00C8, u"&Egrave;"}, {0x00C9, u"&Eacute;"}, {0x00CA, u"&Ecirc;"}, {0x00CB, u"&Euml;"},
    {0x00CC, u"&Igrave;"}, {0x00CD, u"&Iacute;"}, {0x00CE, u"&Icirc;"}, {0x00CF, u"&Iuml;"},
    {0x00D0, u"&ETH;"}, {0x00D1, u"&Ntilde;"}, {0x00D2, u"&Ograve;"}, {0x00D3, u"&Oacute;"},
    {0x00D4, u"&Ocirc;"}, {0x00D5, u"&Otilde;"}, {0x00D6, u"&Ouml;"},
    {0x00D8, u"&Oslash;"}, {0x00D9, u"&Ugrave;"}, {0x00DA, u"&Uacute;"}, {0x00DB, u"&Ucirc;"},
    {0x00DC, u"&Uuml;"}, {0x00DD, u"&Yacute;"}, {0x00DE, u"&THORN;"}, {0x00DF, u"&szlig;"},
    {0x00E0, u"&agrave;"}, {0x00E1, u"&aacute;"}, {0x00E2, u"&acirc;"}, {0x00E3, u"&atilde;"},
    {0x00E4, u"&auml;"}, {0x00E5, u"&aring;"}, {0x00E6, u"&aelig;"}, {0x00E7, u"&ccedil;"},
    {0x00E8, u"&egrave;"}, {0x00E9, u"&eacute;"}, {0x00EA, u"&ecirc;"}, {0x00EB, u"&euml;"},
    {0x00EC, u"&igrave;"}, {0x00ED, u"&iacute;"}, {0x00EE, u"&icirc;"}, {0x00EF, u"&iuml;"},
    {0x00F0, u"&eth;"}, {0x00F1, u"&ntilde;"}, {0x00F2, u"&ograve;"}, {0x00F3, u"&oacute;"},
    {0x00F4, u"&ocirc;"}, {0x00F5, u"&otilde;"}, {0x00F6, u"&ouml;"},
    {0x00F7, u"&divide;"},
    {0x00F8, u"&oslash;"}, {0x00F9, u"&ugrave;"}, {0x00FA, u"&uacute;"}, {0x00FB, u"&ucirc;"},
    {0x00FC, u"&uuml;"}, {0x00FD, u"&yacute;"}, {0x00FE, u"&thorn;"},
    // Others: transliterations, and the euro sign
    {0x2022, u"*"}, {0x2122, u"(TM)"}, {0x0153, u"oe"}, {0x0152, u"OE"}, {0x20AC, u"&euro;"},
    {0x2264, u"<="}, {0x2265, u">="}, {0x201C, u"\""}, {0x201D, u"\""}, {0x2018, u"'"}, {0x2019, u"'"},
};
constexpr std::size_t kRowCount = std::size(kEntityRows);
static_assert(kRowCount < 255, "row numbers are kept in one byte");

constexpr bool IsMarkup(char16_t c) { return c == u'&' || c == u'<' || c == u'>' || c == u'"'; }
constexpr bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Longest entity name (without "&" and ";") the decoder looks for; names are
// packed into a 64-bit key, one letter a byte.
constexpr std::size_t kMaxNameLength = 8;

struct NamedEntity {
  std::uint64_t key;
  char16_t character;
};

std::uint64_t NameKey(std::u16string_view name) {
  std::uint64_t key = 0;
  for (const char16_t c : name) key = (key << 8) | static_cast<std::uint8_t>(c);
  return key;
}

struct RegexOwner {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::unique_ptr<icu::RegexMatcher> matcher;

  explicit RegexOwner(const char16_t* source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(source), parseError, status));
    if (U_FAILURE(status)) {
      pattern.reset();
      return;
    }
    matcher.reset(pattern->matcher(status));
    if (U_FAILURE(status)) matcher.reset();
  }
};

// The entity map and the numeric reference pattern, built on first use of
// either direction and kept until the plug-in is unloaded. Only the host's
// thread uses them.
struct EntityIndex {
  // Row number + 1 for every UTF-16 unit that has a row, 0 for the others.
  std::array<std::uint8_t, 65536> rowOf{};
  // The named entities, sorted by key.
  std::array<NamedEntity, kRowCount> names{};
  std::size_t nameCount = 0;
  RegexOwner numeric{u"&#(\\d{1,10}|0[xX][0-9a-fA-F]{1,8});"};

  EntityIndex() {
    for (std::size_t row = 0; row < kRowCount; ++row) {
      const EntityRow& entry = kEntityRows[row];
      if (rowOf[entry.character] == 0) rowOf[entry.character] = static_cast<std::uint8_t>(row + 1);
      if (entry.text.size() > 2 && entry.text.front() == u'&' && entry.text.back() == u';') {
        names[nameCount++] = {NameKey(entry.text.substr(1, entry.text.size() - 2)), entry.character};
      }
    }
    std::sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(nameCount),
              [](const NamedEntity& a, const NamedEntity& b) { return a.key < b.key; });
  }

  const NamedEntity* FindName(std::uint64_t key) const {
    const auto* end = names.data() + nameCount;
    const auto* found =
        std::lower_bound(names.data(), end, key, [](const NamedEntity& e, std::uint64_t k) { return e.key < k; });
    return found != end && found->key == key ? found : nullptr;
  }
};

EntityIndex& Entities() {
  static EntityIndex index;
  return index;
}

// Runs a kept matcher over text, calling onMatch(start, end, matcher) for each
// match from left to right. The matcher is detached from the text afterwards.
template <typename OnMatch>
void ForEachMatch(icu::RegexMatcher& matcher, std::u16string_view text, OnMatch&& onMatch) {
  const icu::UnicodeString alias(false, text.data(), static_cast<std::int32_t>(text.size()));
  matcher.reset(alias);
  UErrorCode status = U_ZERO_ERROR;
  while (matcher.find(status) && U_SUCCESS(status)) {
    const std::int32_t start = matcher.start(status);
    const std::int32_t end = matcher.end(status);
    if (U_FAILURE(status)) break;
    onMatch(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  }
  matcher.reset(icu::UnicodeString());
}

// The value of a numeric reference's number: decimal digits (any Unicode
// decimal digit, as the pattern's \d takes them), or 0x and hexadecimal
// digits. A value beyond a signed 32-bit number counts as 2147483647.
std::int64_t ReferenceValue(std::u16string_view number) {
  constexpr std::int64_t kLimit = 2147483647;
  std::int64_t value = 0;
  if (number.size() > 2 && number[0] == u'0' && (number[1] == u'x' || number[1] == u'X')) {
    for (std::size_t i = 2; i < number.size(); ++i) {
      const char16_t c = number[i];
      const int digit = c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10;
      value = std::min(value * 16 + digit, kLimit + 1);
    }
  } else {
    std::size_t i = 0;
    while (i < number.size()) {
      UChar32 c;
      U16_NEXT(number.data(), i, number.size(), c);
      const std::int32_t digit = u_charDigitValue(c);
      value = std::min(value * 10 + std::max(digit, 0), kLimit + 1);
    }
  }
  return std::min(value, kLimit);
}

// Step 1 of decoding. A reference whose value's low 16 bits are 0 stays as it
// is: a host text ends at its first U+0000, so decoding it would lose the
// rest of the text.
std::u16string DecodeNumericReferences(std::u16string_view text) {
  RegexOwner& numeric = Entities().numeric;
  if (!numeric.matcher || text.find(u"&#") == std::u16string_view::npos) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  ForEachMatch(*numeric.matcher, text, [&](std::size_t start, std::size_t end) {
    // The number stands between "&#" and ";".
    const auto unit = static_cast<char16_t>(ReferenceValue(text.substr(start + 2, end - start - 3)) & 0xFFFF);
    if (unit == 0) return;
    out.append(text.data() + copied, start - copied);
    out.push_back(unit);
    copied = end;
  });
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

// Step 2: named entities in one pass from left to right.
std::u16string DecodeNamedEntities(std::u16string_view text, bool keepMarkup) {
  const EntityIndex& index = Entities();
  std::u16string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t amp = static_cast<std::size_t>(FindUnit(text.data() + i, text.data() + n, u'&') - text.data());
    if (amp == n) break;
    out.append(text.data() + i, amp - i);
    std::size_t j = amp + 1;
    while (j < n && j - amp - 1 < kMaxNameLength && IsAsciiLetter(text[j])) ++j;
    const NamedEntity* entity = nullptr;
    if (j < n && text[j] == u';' && j > amp + 1) entity = index.FindName(NameKey(text.substr(amp + 1, j - amp - 1)));
    if (entity != nullptr && !(keepMarkup && IsMarkup(entity->character))) {
      out.push_back(entity->character);
      i = j + 1;
    } else {
      out.push_back(u'&');
      i = amp + 1;
    }
  }
  if (i < n) out.append(text.data() + i, n - i);
  return out;
}

// Step 3: every tag goes: a "<", whatever follows up to the first ">", and
// that ">" (the matches of the pattern <[^>]*>, left to right). One scan:
// once a "<" has no ">" after it, no later "<" has one either, and the rest
// of the text stays as it is.
std::u16string RemoveTags(std::u16string_view text) {
  std::size_t open = text.find(u'<');
  if (open == std::u16string_view::npos) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (open != std::u16string_view::npos) {
    const std::size_t close = text.find(u'>', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.data() + copied, open - copied);
    copied = close + 1;
    open = text.find(u'<', copied);
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

// For the units below 128: whether the encoder replaces it in a mode.
using AsciiActions = std::array<bool, 128>;
AsciiActions EncodedAscii(std::int32_t mode) {
  AsciiActions actions{};
  for (const EntityRow& row : kEntityRows) {
    if (row.character >= 128) continue;
    const bool keep = mode == 0 ? false : mode == 2 ? IsMarkup(row.character) : row.character != u'&';
    actions[row.character] = !keep;
  }
  return actions;
}

}  // namespace

std::span<const EntityRow> EntityTable() { return kEntityRows; }

std::u16string EncodeHTMLEntities(std::u16string_view text, std::int32_t mode) {
  static const AsciiActions kActions[3] = {EncodedAscii(0), EncodedAscii(1), EncodedAscii(2)};
  const AsciiActions& encoded = kActions[mode == 0 ? 0 : mode == 2 ? 2 : 1];
  const EntityIndex& index = Entities();
  std::u16string out;
  out.reserve(text.size() + text.size() / 8);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && text[j] < 128 && !encoded[text[j]]) ++j;
    out.append(text.data() + i, j - i);
    if (j >= n) break;
    const char16_t c = text[j];
    const std::uint8_t row = index.rowOf[c];
    if (c < 128) {
      out.append(kEntityRows[row - 1].text);  // only units with a row are marked as encoded
    } else if (row != 0) {
      out.append(kEntityRows[row - 1].text);
    } else {
      char16_t reference[8] = {u'&', u'#'};
      std::size_t length = 2;
      char16_t digits[5];
      std::size_t count = 0;
      for (unsigned v = c; v != 0; v /= 10) digits[count++] = static_cast<char16_t>(u'0' + v % 10);
      while (count > 0) reference[length++] = digits[--count];
      reference[length++] = u';';
      out.append(reference, length);
    }
    i = j + 1;
  }
  return out;
}

std::u16string DecodeHTMLEntities(std::u16string_view text, std::int32_t mode) {
  std::u16string decoded = DecodeNamedEntities(DecodeNumericReferences(text), mode == 1);
  if (mode == 2) return RemoveTags(decoded);
  return decoded;
}

namespace {

// The longest numeric reference, in units: "&#", ten decimal digits that may
// each be a surrogate pair, ";". And the longest named one: "&", eight
// letters, ";".
constexpr std::size_t kLongestNumericReference = 2 + 2 * 10 + 1;
constexpr std::size_t kLongestNamedEntity = 1 + kMaxNameLength + 1;

// Neither kind of reference holds an "&" after its first unit, so a text cut
// at an "&" decodes as the two parts do, once nothing before the cut still
// waits for units. Without final, the tail from the last "&" is kept in held
// while it is shorter than the longest reference: later units may complete
// it. Returns the part that can be decoded now.
std::u16string TakeDecodable(std::u16string& held, std::u16string_view units, std::size_t longest, bool final) {
  held.append(units);
  std::size_t cut = held.size();
  if (!final) {
    const std::size_t amp = held.rfind(u'&');
    if (amp != std::u16string::npos && held.size() - amp < longest) cut = amp;
  }
  std::u16string ready = held.substr(0, cut);
  held.erase(0, cut);
  return ready;
}

}  // namespace

void HTMLEntityDecoder::Step(std::u16string_view units, bool final, std::u16string& out) {
  const std::u16string numeric =
      DecodeNumericReferences(TakeDecodable(numericHeld_, units, kLongestNumericReference, final));
  out += DecodeNamedEntities(TakeDecodable(namedHeld_, numeric, kLongestNamedEntity, final), keepMarkup_);
}

void HTMLEntityDecoder::Feed(std::u16string_view units, std::u16string& out) { Step(units, false, out); }

void HTMLEntityDecoder::Finish(std::u16string& out) { Step({}, true, out); }

void EncodeHTMLEntitiesText(abi::HostText* text, std::int32_t mode) {
  TransformText(text, [mode](std::u16string_view units) { return EncodeHTMLEntities(units, mode); });
}

void DecodeHTMLEntitiesText(abi::HostText* text, std::int32_t mode) {
  TransformText(text, [mode](std::u16string_view units) { return DecodeHTMLEntities(units, mode); });
}

}  // namespace uvo::codecs

namespace uvo::commands {

// Each command's result is what the in-place operation makes of a copy of
// parameter 1; the parameter is read directly instead of being copied first.
void UVO_EncodeHTMLEntities(CommandCall& call) {
  const std::int32_t mode = call.Longint(2);
  codecs::TransformTextInto(call.Text(1), call.ResultText(),
                            [mode](std::u16string_view units) { return codecs::EncodeHTMLEntities(units, mode); });
}

void UVO_DecodeHTMLEntities(CommandCall& call) {
  const std::int32_t mode = call.Longint(2);
  codecs::TransformTextInto(call.Text(1), call.ResultText(),
                            [mode](std::u16string_view units) { return codecs::DecodeHTMLEntities(units, mode); });
}

}  // namespace uvo::commands
