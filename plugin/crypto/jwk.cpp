/*
 * Parses one JSON object in a single pass and turns base64url member values into bytes and back.
 * ReadJwkMembers drives a JsonCursor: string values are decoded and added to the JwkMembers map,
 * while other values are checked by SkipValue and dropped. The cursor never moves back, and a
 * String, MemberName or SkipValue that fails may have consumed part of the text, so the whole
 * object is then given up. JwkBytes looks a member up by name and decodes it; JwkEncode goes the
 * other way.
 */
#include "crypto/jwk.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "codecs/base64.h"

namespace uvo::crypto {

// The map's std::less<> lets a string_view be looked up without building a std::string. The
// pointer stays good while the map holds the member, as adding others does not move it.
const WipedString* JwkMembers::Find(std::string_view name) const {
  const auto found = members_.find(name);
  return found == members_.end() ? nullptr : &found->second;
}

bool JwkMembers::Add(std::string name, WipedString value) {
  // try_emplace leaves the value alone (to be wiped) when the name is taken.
  return members_.try_emplace(std::move(name), std::move(value)).second;
}

namespace {

// A cursor over the JSON text; every step answers false on malformed input.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // A string at the cursor (after white space), its escapes decoded; the
  // value is wiped by whoever keeps it.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    // No escape decodes to more bytes than it takes in the text, so RawLength bounds the value and
    // push_back never has to regrow the string, which would leave part of a secret in freed
    // memory.
    out.reserve(out.size() + RawLength());
    while (!AtEnd()) {
      // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative and be
      // refused below as control characters.
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (AtEnd()) return false;
      switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!Hex4(unit)) return false;
          // A low surrogate with no high one before it has no UTF-8 form.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!(Take('\\') && Peek() == 'u' && (++pos_, Hex4(low))) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
            // AppendUtf8 writes as F0 9F 98 80.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(unit, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Passes over one value of any kind, nested ones included, with a stack
  // of the closers still owed instead of recursion.
  bool SkipValue() {
    // For {"a":[1,2]} the stack grows to "}" and "]"; the comma after 1 leads to another value,
    // then "]" and "}" are taken in turn and the empty stack ends the walk.
    std::vector<char> closers;
    for (;;) {
      SkipSpace();
      const char c = Peek();
      if (c == '"') {
        WipedString ignored;
        if (!String(ignored)) return false;
      } else if (c == '{' || c == '[') {
        ++pos_;
        closers.push_back(c == '{' ? '}' : ']');
        // An empty object or array is already a finished value, so it goes straight to the closing
        // loop below.
        if (Take(closers.back())) {
          closers.pop_back();
        } else {
          if (c == '{' && !MemberName()) return false;
          continue;  // the first value inside
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value is done: close what it ends, or go on to the next value.
      for (;;) {
        // Tested before the comma, so that a comma after the outermost value is left for
        // ReadJwkMembers to take.
        if (closers.empty()) return true;
        SkipSpace();
        if (Take(',')) {
          // In an object a comma must be followed by a name, so a trailing comma fails here; in an
          // array it fails as a missing value.
          if (closers.back() == '}' && !MemberName()) return false;
          break;
        }
        if (!Take(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

  // A member's name and its colon; the name itself is not kept.
  bool MemberName() {
    std::string name;
    return String(name) && Take(':');
  }

 private:
  // The units up to the string's closing quote: the most its value can take.
  std::size_t RawLength() const {
    std::size_t i = pos_;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    // An escape counts as two units, so a backslash at the very end carries i one past the text.
    return std::min(i, text_.size()) - pos_;
  }
  bool Hex4(std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') unit |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') unit |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') unit |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
  static void AppendUtf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool Digits() {
    const std::size_t start = pos_;
    while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  // A number (RFC 8259 grammar) or true, false, null.
  bool Scalar() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    if (Peek() == '-') ++pos_;
    // Only one leading zero is taken: of 01 the 1 is left over and fails the caller's search for a
    // comma or a closer.
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<JwkMembers> ReadJwkMembers(std::string_view text) {
  JsonCursor cursor(text);
  JwkMembers members;
  if (!cursor.Take('{')) return std::nullopt;
  if (!cursor.Take('}')) {
    do {
      std::string name;
      if (!cursor.String(name) || !cursor.Take(':')) return std::nullopt;
      cursor.SkipSpace();
      if (cursor.Peek() == '"') {
        WipedString value;
        if (!cursor.String(value) || !members.Add(std::move(name), std::move(value))) return std::nullopt;
      } else if (!cursor.SkipValue()) {
        return std::nullopt;
      }
    } while (cursor.Take(','));
    if (!cursor.Take('}')) return std::nullopt;
  }
  cursor.SkipSpace();
  if (!cursor.AtEnd()) return std::nullopt;
  return members;
}

std::optional<WipedString> JwkBytes(const JwkMembers& members, std::string_view name) {
  const WipedString* value = members.Find(name);
  // Remainders of 2 and 3 characters carry one and two bytes; a single one holds only six bits,
  // too few for a byte.
  if (value == nullptr || value->size() % 4 == 1) return std::nullopt;
  for (const char c : *value) {
    if (!IsBase64UrlCharacter(c)) return std::nullopt;
  }
  WipedString bytes;
  // Room for the largest result, so that the secret need not be moved while it grows: 43
  // characters reserve 10 * 3 + 3 = 33 bytes for their 32.
  bytes.reserve(value->size() / 4 * 3 + 3);
  if (codecs::Base64DecodeBytes(*value, codecs::kBase64UrlSafe, bytes) != -1) return std::nullopt;
  return bytes;
}

WipedString JwkEncode(std::string_view bytes) {
  return WipedString(codecs::Base64EncodeBytes(bytes, codecs::kBase64UrlSafe));
}

}  // namespace uvo::crypto
