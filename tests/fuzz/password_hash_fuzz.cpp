// Password hash strings of any bytes: reading one never crashes or leaks,
// and whatever reads as a hash string writes back to a string that reads
// to the same parts. (Only the reading: checking a password would derive,
// and a valid string may ask for scrypt's full 1 GiB.)
#include <cstdlib>
#include <string_view>

#include "crypto/crypto_results.h"
#include "crypto/passwords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace uvo::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PasswordHashParts parts;
  const std::int32_t parsed = ParsePasswordHash(text, parts);
  if (parsed > 0 || parsed < kCryptoMalformed) std::abort();
  if (parsed != kCryptoDone) return 0;
  const std::string written = FormatPasswordHash(parts);
  PasswordHashParts again;
  if (ParsePasswordHash(written, again) != kCryptoDone) std::abort();
  if (again.digest != parts.digest || again.cost != parts.cost || again.r != parts.r || again.p != parts.p ||
      again.salt != parts.salt || again.hash != parts.hash || FormatPasswordHash(again) != written) {
    std::abort();
  }
  return 0;
}
