/*
 * Turns passwords into self-describing hash strings and checks passwords against such strings. A
 * row of kSchemes ties a scheme's name to its prefix, digest code and default cost, and
 * PasswordHashParts carries the settings from step to step. Hashing draws a salt, derives the hash
 * and formats the parts; checking parses the string back into parts, derives again with the salt
 * and cost found there, and compares. The two commands at the end first convert the host's texts
 * to bytes. No state is kept between calls.
 */
#include "crypto/passwords.h"

#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "codecs/base64.h"
#include "crypto/algorithms.h"
#include "crypto/crypto_results.h"
#include "crypto/key_derivation.h"
#include "crypto/random_ids.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {
namespace {

// digest 0: scrypt; otherwise PBKDF2 with HMAC of that digest code.
struct PasswordScheme {
  std::string_view name;
  std::string_view ident;
  std::int32_t digest;
  std::int64_t defaultCost;
};
// Each prefix ends in "$", so "$pbkdf2$" cannot match a "$pbkdf2-sha256$" string and the order of
// the rows does not matter. A digest code may stand in one row only, because SchemeOfDigest
// returns the first match.
constexpr PasswordScheme kSchemes[] = {
    {"scrypt", "$scrypt$", 0, kDefaultScryptLogN},
    {"pbkdf2-sha256", "$pbkdf2-sha256$", kDigestSha256, kDefaultPbkdf2Sha256Rounds},
    {"pbkdf2-sha512", "$pbkdf2-sha512$", kDigestSha512, kDefaultPbkdf2Sha512Rounds},
    {"pbkdf2", "$pbkdf2$", kDigestSha1, kDefaultPbkdf2Sha1Rounds},
};

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kMaxSaltBytes = 1024;
constexpr std::size_t kScryptHashBytes = 32;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::int64_t kMaxScryptLogN = 30;

// Base64 without padding; passlib's PBKDF2 strings write "." for "+".
std::string EncodeField(std::span<const std::uint8_t> bytes, bool dotForPlus) {
  std::string text = codecs::Base64EncodeBytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0);
  if (dotForPlus) {
    for (char& c : text) {
      if (c == '+') c = '.';
    }
  }
  return text;
}

// "=", white space and the URL-safe "-" and "_" are refused here, before the decoder sees the
// field. PBKDF2 fields may use "+" as well as ".".
bool IsBase64Character(char c, bool dotForPlus) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         (dotForPlus && c == '.');
}

// A field decoded, or nullopt when it is not Base64 without padding.
std::optional<std::vector<std::uint8_t>> DecodeField(std::string_view field, bool dotForPlus) {
  std::string characters(field);
  for (char& c : characters) {
    if (!IsBase64Character(c, dotForPlus)) return std::nullopt;
    if (c == '.') c = '+';
  }
  std::string bytes;
  if (codecs::Base64DecodeBytes(characters, 0, bytes) != -1) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A decimal number without sign or leading zeros, at most `limit`.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t limit) {
  // At most 18 digits keep value below 10^18, inside 64 bits, so the loop cannot overflow. "0"
  // passes, "007" does not.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

// Splits "a$b$c" into exactly n fields.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view text, std::size_t n, char separator) {
  // The fields are views into text and last only as long as it does. Empty fields count: "a$$c"
  // gives "a", "" and "c", and a separator at the end adds an empty field.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != n) return std::nullopt;
  return fields;
}

const PasswordScheme* SchemeOfHash(std::string_view hash) {
  for (const auto& s : kSchemes) {
    if (hash.substr(0, s.ident.size()) == s.ident) return &s;
  }
  return nullptr;
}

const PasswordScheme* SchemeOfDigest(std::int32_t digest) {
  for (const auto& s : kSchemes) {
    if (s.digest == digest) return &s;
  }
  return nullptr;
}

std::size_t HashLength(std::int32_t digest) { return digest == 0 ? kScryptHashBytes : HmacLength(digest); }

std::int32_t Derive(const PasswordHashParts& parts, std::span<const std::uint8_t> password,
                    std::span<std::uint8_t> out) {
  // For scrypt the cost is an exponent: 16 gives N = 65536. It must be below 64 for the shift to
  // be defined, which HashPassword (at most 30) and ParsePasswordHash (at most 62) see to.
  if (parts.digest == 0) return DeriveScrypt(password, parts.salt, std::uint64_t{1} << parts.cost, parts.r, parts.p, out);
  return DerivePbkdf2(parts.digest, password, parts.salt, parts.cost, out);
}

}  // namespace

// Fills parts as it goes, so after a failure they may be half set; use them only with kCryptoDone.
std::int32_t ParsePasswordHash(std::string_view text, PasswordHashParts& parts) {
  const PasswordScheme* scheme = SchemeOfHash(text);
  if (scheme == nullptr) {
    // "$name$..." is a scheme UVO does not read; anything else is no hash string.
    return text.size() > 2 && text[0] == '$' && text.find('$', 1) != std::string_view::npos ? kCryptoUnknownAlgorithm
                                                                                            : kCryptoMalformed;
  }
  const bool scrypt = scheme->digest == 0;
  // The prefix took its closing "$" with it, which leaves the settings, the salt and the hash. One
  // "$" more or less is malformed.
  const auto fields = SplitFields(text.substr(scheme->ident.size()), 3, '$');
  if (!fields) return kCryptoMalformed;
  parts.digest = scheme->digest;
  if (scrypt) {
    const auto settings = SplitFields((*fields)[0], 3, ',');
    if (!settings || (*settings)[0].substr(0, 3) != "ln=" || (*settings)[1].substr(0, 2) != "r=" ||
        (*settings)[2].substr(0, 2) != "p=") {
      return kCryptoMalformed;
    }
    // The limit of 2^40 is far above a usable ln, so that a number such as 100 is reported as a
    // bad cost and not as a malformed string.
    const auto ln = ParseNumber((*settings)[0].substr(3), 1ll << 40);
    const auto r = ParseNumber((*settings)[1].substr(2), 1ll << 40);
    const auto p = ParseNumber((*settings)[2].substr(2), 1ll << 40);
    if (!ln || !r || !p) return kCryptoMalformed;
    if (*ln < 1 || *ln > 62) return kCryptoBadCost;
    parts.cost = *ln;
    parts.r = static_cast<std::uint64_t>(*r);
    parts.p = static_cast<std::uint64_t>(*p);
    // ParseNumber lets r and p be 0 or as large as 2^40, so they must be judged here before
    // anything is derived with them.
    if (const std::int32_t checked = CheckScryptCost(std::uint64_t{1} << parts.cost, parts.r, parts.p);
        checked != kCryptoDone) {
      return checked;
    }
  } else {
    const auto rounds = ParseNumber((*fields)[0], 1ll << 40);
    if (!rounds) return kCryptoMalformed;
    if (*rounds < 1 || *rounds > 0xFFFFFFFFll) return kCryptoBadCost;
    parts.cost = *rounds;
  }
  auto salt = DecodeField((*fields)[1], !scrypt);
  auto hash = DecodeField((*fields)[2], !scrypt);
  // The hash must have the scheme's full length. CheckPassword compares as many bytes as the
  // string holds, so an empty hash would otherwise match every password.
  if (!salt || salt->size() > kMaxSaltBytes || !hash || hash->size() != HashLength(scheme->digest)) {
    return kCryptoMalformed;
  }
  parts.salt = std::move(*salt);
  parts.hash = std::move(*hash);
  return kCryptoDone;
}

// Writes what ParsePasswordHash reads: a 16-byte salt becomes 22 characters, a 32-byte hash 43.
// The cost is taken as it is; a digest code without a row gives the empty string.
std::string FormatPasswordHash(const PasswordHashParts& parts) {
  const PasswordScheme* scheme = SchemeOfDigest(parts.digest);
  if (scheme == nullptr) return {};
  const bool scrypt = parts.digest == 0;
  std::string text(scheme->ident);
  // Appended piece by piece: g++ 12 at -O3 misreads `"literal" + string`
  // as an overlapping copy (-Wrestrict).
  if (scrypt) {
    text += "ln=";
    text += std::to_string(parts.cost);
    text += ",r=";
    text += std::to_string(parts.r);
    text += ",p=";
    text += std::to_string(parts.p);
  } else {
    text += std::to_string(parts.cost);
  }
  text += '$';
  text += EncodeField(parts.salt, !scrypt);
  text += '$';
  text += EncodeField(parts.hash, !scrypt);
  return text;
}

std::string HashPassword(std::span<const std::uint8_t> password, std::string_view scheme, std::int64_t cost) {
  const PasswordScheme* found = nullptr;
  for (const auto& s : kSchemes) {
    if (s.name == scheme) found = &s;
  }
  if (found == nullptr || cost < 0) return {};
  if (cost == 0) cost = found->defaultCost;
  const bool scrypt = found->digest == 0;
  // PBKDF2 rounds stop where ParsePasswordHash stops, at 4294967295, so that no PBKDF2 string is
  // written with rounds it would refuse.
  if (scrypt ? cost > kMaxScryptLogN : cost > 0xFFFFFFFFll) return {};
  PasswordHashParts parts;
  parts.digest = found->digest;
  parts.cost = cost;
  parts.r = scrypt ? kScryptR : 0;
  parts.p = scrypt ? kScryptP : 0;
  parts.salt.resize(kSaltBytes);
  parts.hash.resize(HashLength(found->digest));
  // Without random bytes there is no hash at all, rather than one with a predictable salt.
  if (!RandomBytes(parts.salt)) return {};
  if (Derive(parts, password, parts.hash) != kCryptoDone) return {};
  std::string text = FormatPasswordHash(parts);
  Wipe(parts.hash.data(), parts.hash.size());
  return text;
}

std::int32_t CheckPassword(std::span<const std::uint8_t> password, std::string_view hash) {
  PasswordHashParts parts;
  if (const std::int32_t parsed = ParsePasswordHash(hash, parts); parsed != kCryptoDone) return parsed;
  SecretBytes derived(parts.hash.size());
  if (const std::int32_t done = Derive(parts, password, derived.Span()); done != kCryptoDone) return done;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Both buffers have one length, as
  // derived was sized from parts.hash.
  return CRYPTO_memcmp(derived.data(), parts.hash.data(), parts.hash.size()) == 0 ? 1 : 0;
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// A text that holds only ASCII, as bytes; nullopt for any other character.
std::optional<std::string> AsciiOf(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (const char16_t unit : text) {
    // Without this test the cast would drop the high byte: U+0124 would turn into "$" (0x24).
    if (unit == 0 || unit > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(unit));
  }
  return ascii;
}

// A password text's UTF-8 bytes, wiped when it goes; Refused() when the host
// would not convert it.
class PasswordBytes {
 public:
  explicit PasswordBytes(std::u16string_view text) : empty_(text.empty()) {
    if (!empty_) bytes_ = TextToByteText(text, abi::kCharsetUTF8);
  }
  ~PasswordBytes() {
    if (bytes_.bytes) crypto::Wipe(bytes_.bytes.get(), static_cast<std::size_t>(bytes_.length));
  }
  PasswordBytes(const PasswordBytes&) = delete;
  PasswordBytes& operator=(const PasswordBytes&) = delete;
  // Length 0 alone is ambiguous: an empty password is valid and is not given to the host, so only
  // a text that was not empty can be refused.
  bool Refused() const { return !empty_ && bytes_.length == 0; }
  std::span<const std::uint8_t> View() const { return crypto::AsBytes(bytes_.View()); }

 private:
  bool empty_;
  ByteText bytes_;
};

}  // namespace

// A password the host will not convert, a scheme name outside ASCII, a cost out of range and
// memory running out in HashPassword all end alike, in an empty result text.
void UVO_PasswordHash(CommandCall& call) {
  const PasswordBytes password(TextView(call.Text(1)));
  const std::optional<std::string> scheme = AsciiOf(TextView(call.Text(2)));
  std::string hash;
  if (!password.Refused() && scheme) {
    try {
      hash = crypto::HashPassword(password.View(), *scheme, call.Longint(3));
    } catch (const std::bad_alloc&) {
      hash.clear();
    }
  }
  crypto::SetAsciiText(call.ResultText(), hash, false);
}

void UVO_PasswordCheck(CommandCall& call) {
  const PasswordBytes password(TextView(call.Text(1)));
  if (password.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  const std::optional<std::string> hash = AsciiOf(TextView(call.Text(2)));
  if (!hash) return call.ReturnLongint(crypto::kCryptoMalformed);
  try {
    call.ReturnLongint(crypto::CheckPassword(password.View(), *hash));
  } catch (const std::bad_alloc&) {
    call.ReturnLongint(crypto::kHostMemoryFull);
  }
}

}  // namespace uvo::commands
