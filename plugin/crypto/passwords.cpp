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

std::int32_t Derive(const PasswordScheme& scheme, std::span<const std::uint8_t> password,
                    std::span<const std::uint8_t> salt, std::int64_t cost, std::uint64_t r, std::uint64_t p,
                    std::span<std::uint8_t> out) {
  if (scheme.digest == 0) return DeriveScrypt(password, salt, std::uint64_t{1} << cost, r, p, out);
  return DerivePbkdf2(scheme.digest, password, salt, cost, out);
}

}  // namespace

std::string HashPassword(std::span<const std::uint8_t> password, std::string_view scheme, std::int64_t cost) {
  const PasswordScheme* found = nullptr;
  for (const auto& s : kSchemes) {
    if (s.name == scheme) found = &s;
  }
  if (found == nullptr || cost < 0) return {};
  if (cost == 0) cost = found->defaultCost;
  const bool scrypt = found->digest == 0;
  if (scrypt ? cost > kMaxScryptLogN : cost > 0xFFFFFFFFll) return {};
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!RandomBytes(salt)) return {};
  SecretBytes hash(scrypt ? kScryptHashBytes : HmacLength(found->digest));
  if (Derive(*found, password, salt, cost, kScryptR, kScryptP, hash.Span()) != kCryptoDone) return {};
  std::string text(found->ident);
  if (scrypt) {
    text += "ln=" + std::to_string(cost) + ",r=" + std::to_string(kScryptR) + ",p=" + std::to_string(kScryptP);
  } else {
    text += std::to_string(cost);
  }
  text += "$" + EncodeField(salt, !scrypt) + "$" + EncodeField(hash.View(), !scrypt);
  return text;
}

std::int32_t CheckPassword(std::span<const std::uint8_t> password, std::string_view hash) {
  const PasswordScheme* scheme = SchemeOfHash(hash);
  if (scheme == nullptr) {
    // "$name$..." is a scheme UVO does not read; anything else is no hash string.
    return hash.size() > 2 && hash[0] == '$' && hash.find('$', 1) != std::string_view::npos ? kCryptoUnknownAlgorithm
                                                                                            : kCryptoMalformed;
  }
  const bool scrypt = scheme->digest == 0;
  const auto fields = SplitFields(hash.substr(scheme->ident.size()), 3, '$');
  if (!fields) return kCryptoMalformed;
  std::int64_t cost = 0;
  std::uint64_t r = 0, p = 0;
  if (scrypt) {
    const auto settings = SplitFields((*fields)[0], 3, ',');
    if (!settings || (*settings)[0].substr(0, 3) != "ln=" || (*settings)[1].substr(0, 2) != "r=" ||
        (*settings)[2].substr(0, 2) != "p=") {
      return kCryptoMalformed;
    }
    const auto ln = ParseNumber((*settings)[0].substr(3), 1ll << 40);
    const auto rv = ParseNumber((*settings)[1].substr(2), 1ll << 40);
    const auto pv = ParseNumber((*settings)[2].substr(2), 1ll << 40);
    if (!ln || !rv || !pv) return kCryptoMalformed;
    if (*ln < 1 || *ln > 62) return kCryptoBadCost;
    cost = *ln;
    r = static_cast<std::uint64_t>(*rv);
    p = static_cast<std::uint64_t>(*pv);
    if (const std::int32_t checked = CheckScryptCost(std::uint64_t{1} << cost, r, p); checked != kCryptoDone) {
      return checked;
    }
  } else {
    const auto rounds = ParseNumber((*fields)[0], 1ll << 40);
    if (!rounds) return kCryptoMalformed;
    if (*rounds < 1 || *rounds > 0xFFFFFFFFll) return kCryptoBadCost;
    cost = *rounds;
  }
  const auto salt = DecodeField((*fields)[1], !scrypt);
  const auto expected = DecodeField((*fields)[2], !scrypt);
  const std::size_t hashBytes = scrypt ? kScryptHashBytes : HmacLength(scheme->digest);
  if (!salt || salt->size() > kMaxSaltBytes || !expected || expected->size() != hashBytes) return kCryptoMalformed;
  SecretBytes derived(hashBytes);
  if (const std::int32_t done = Derive(*scheme, password, *salt, cost, r, p, derived.Span()); done != kCryptoDone) {
    return done;
  }
  return CRYPTO_memcmp(derived.data(), expected->data(), hashBytes) == 0 ? 1 : 0;
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// A text that holds only ASCII, as bytes; nullopt for any other character.
std::optional<std::string> AsciiOf(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (const char16_t unit : text) {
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
  bool Refused() const { return !empty_ && bytes_.length == 0; }
  std::span<const std::uint8_t> View() const { return crypto::AsBytes(bytes_.View()); }

 private:
  bool empty_;
  ByteText bytes_;
};

}  // namespace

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
