// Incremental message digests and checksums kept under integer ids.
//
// A context is opened for one algorithm, fed any number of byte runs, and
// closed to give the digest as lower-case hexadecimal text. Contexts live in
// the process-wide DigestContextTable, so that one digest can be built across
// many commands and host processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace uvo::crypto {

struct DigestContext;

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
