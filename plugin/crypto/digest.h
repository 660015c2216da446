// Incremental message digests and checksums kept under integer ids.
//
// A context is opened for one algorithm, fed any number of byte runs, and
// closed to give the digest as bytes or as text (lower-case hexadecimal,
// Base64, Base64url). Contexts live in the process-wide DigestContextTable,
// so that one digest can be built across many commands and host processes.
// DigestOf makes a digest or HMAC of a few byte runs in one call, without a
// context.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "crypto/algorithms.h"

namespace uvo::crypto {

struct DigestContext;

// A finished digest. A keyed digest can be key material (a key chain such as
// AWS's signing key), so the bytes are wiped when the record goes.
struct DigestBytes {
  std::array<std::uint8_t, kLargestDigest> bytes{};
  std::size_t length = 0;
  DigestBytes() = default;
  ~DigestBytes();
  DigestBytes(const DigestBytes&) = delete;
  DigestBytes& operator=(const DigestBytes&) = delete;
  std::span<const std::uint8_t> View() const { return {bytes.data(), length}; }
};

// The text forms a digest can be given in.
enum DigestForm : std::int32_t {
  kDigestHex = 0,        // lower-case hexadecimal, two digits a byte
  kDigestBase64 = 1,     // Base64 (RFC 4648 section 4), padded with "="
  kDigestBase64Url = 2,  // Base64url (RFC 4648 section 5), without padding
};
bool IsDigestForm(std::int32_t form);
// The bytes in that form (one of the forms above).
std::string DigestText(std::span<const std::uint8_t> bytes, std::int32_t form);

// The digest of the pieces' bytes, in order, into out; with a key, their
// HMAC under that key (a hash code with a keyed form only). False for a code
// without that form, or when OpenSSL fails.
bool DigestOf(std::int32_t algorithm, const std::span<const std::uint8_t>* key,
              std::initializer_list<std::span<const std::uint8_t>> pieces, DigestBytes& out);

// The table of open contexts and the counter ids are drawn from. Ids run
// 1, 2, 3 ... in order of opening, wrap round after 2147483647 to
// -2147483648, never take the value 0 and never repeat the id of an open
// context.
class DigestContextTable {
 public:
  explicit DigestContextTable(std::int32_t counter = 0);
  ~DigestContextTable();
  DigestContextTable(const DigestContextTable&) = delete;
  DigestContextTable& operator=(const DigestContextTable&) = delete;

  // The new context's id, or 0 when the algorithm code is not one of
  // 1 and 9 (SHA-1), 4 (MD4), 5 (MD5), 10 (RIPEMD-160), 100 (CRC-32), 101 (Adler-32),
  // 224, 256, 384, 512 (SHA-2 of that many bits).
  std::int32_t Open(std::int32_t algorithm);
  // A keyed digest (HMAC) of one of the hash algorithms above (not the
  // checksums, nor one OpenSSL's default provider lacks, such as MD4): the
  // new context's id, or 0. Fed and closed as any context; the key lives
  // only inside OpenSSL's context and is cleansed when the context closes.
  std::int32_t OpenKeyed(std::int32_t algorithm, std::span<const std::uint8_t> key);
  // Feeds bytes to a context; an unknown id or no bytes does nothing.
  void Add(std::int32_t id, std::span<const std::uint8_t> bytes);
  // Removes the context. With produce, the digest as lower-case hex; without
  // it, or for an unknown id, nothing.
  std::optional<std::string> Close(std::int32_t id, bool produce);
  // Removes the context and finishes its digest into out. False for an
  // unknown id or a finishing that failed (the context is gone either way).
  bool Finish(std::int32_t id, DigestBytes& out);
  std::size_t OpenCount() const { return contexts_.size(); }
  // Sets the counter the next id is drawn from (the next id is counter + 1),
  // as it stands after a full round of 2^32 - 1 openings.
  void RestartCounter(std::int32_t counter) { counter_ = counter; }

 private:
  std::int32_t Insert(std::unique_ptr<DigestContext> context);
  std::int32_t counter_;
  std::unordered_map<std::int32_t, std::unique_ptr<DigestContext>> contexts_;
};

// The table the commands use; it lives until the plug-in is unloaded.
DigestContextTable& Digests();

// Lower-case hexadecimal, high half of each byte first, no separators.
std::string HexDigits(std::span<const std::uint8_t> bytes);

}  // namespace uvo::crypto
