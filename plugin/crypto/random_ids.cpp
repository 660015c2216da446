/*
 * Supplies secure random bytes, and the tokens and UUIDs built from them, to three commands.
 * RandomBytes is the one source for all of them, and a failure there ends the command with an
 * error code or an empty text. Version 7 UUIDs also pass through a sequence shared by all calls,
 * which remembers the last time and counter so that each result sorts after the one before. That
 * sequence takes no lock, so calls to it must not overlap.
 */
#include "crypto/random_ids.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <new>

#include "codecs/base64.h"
#include "crypto/crypto_results.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {

bool RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count: large requests go in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t done = 0; done < out.size(); done += kPiece) {
    const std::size_t n = std::min(kPiece, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      // Pieces filled before the failure go too, so that a caller cannot take a partly random
      // buffer for a full one.
      Wipe(out.data(), out.size());
      return false;
    }
  }
  return true;
}

std::string UuidText(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

namespace {

// The version in the high half of byte 6, the variant (binary 10) in the
// two high bits of byte 8.
void SetVersionAndVariant(std::span<std::uint8_t, 16> out, std::uint8_t version) {
  out[6] = static_cast<std::uint8_t>((version << 4) | (out[6] & 0x0F));
  out[8] = static_cast<std::uint8_t>(0x80 | (out[8] & 0x3F));
}

}  // namespace

void MakeUuid4(std::span<std::uint8_t, 16> out, std::span<const std::uint8_t, 16> random) {
  std::copy(random.begin(), random.end(), out.begin());
  SetVersionAndVariant(out, 4);
}

void Uuid7Sequence::Next(std::int64_t unixMilliseconds, std::span<const std::uint8_t, 10> random,
                         std::span<std::uint8_t, 16> out) {
  // A fresh counter: 12 random bits with the highest cleared, so that at
  // least 2048 more fit in the same millisecond.
  const std::uint32_t fresh = ((std::uint32_t{random[0]} << 8) | random[1]) & 0x7FF;
  std::int64_t ms = unixMilliseconds & 0xFFFFFFFFFFFFll;
  // lastMilliseconds_ starts at -1, so the first call comes here. After 1000 with the counter at
  // 0xFFF, another call at 1000 goes to the last branch and writes 1001; the call after that,
  // still at 1000, stays on 1001 and steps the counter.
  if (ms > lastMilliseconds_) {
    counter_ = fresh;
  } else if (counter_ < 0xFFF) {
    ms = lastMilliseconds_;
    ++counter_;
  } else {
    ms = lastMilliseconds_ + 1;
    counter_ = fresh;
  }
  lastMilliseconds_ = ms;
  // Highest byte first, so that comparing UUIDs byte by byte compares their times.
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The counter is at most 0xFFF, which leaves the high half of byte 6 free for the version.
  out[6] = static_cast<std::uint8_t>(counter_ >> 8);
  out[7] = static_cast<std::uint8_t>(counter_);
  std::copy(random.begin() + 2, random.end(), out.begin() + 8);
  SetVersionAndVariant(out, 7);
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

// The most bytes UVO_RandomBytes gives in one call (16 MB), and the most a
// token is made of.
constexpr std::int32_t kMaxRandomBytes = 1 << 24;
constexpr std::int32_t kMaxTokenBytes = 1024;
constexpr std::int32_t kDefaultTokenBytes = 32;

crypto::Uuid7Sequence& Uuid7s() {
  static crypto::Uuid7Sequence sequence;
  return sequence;
}

std::int64_t UnixMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void UVO_RandomBytes(CommandCall& call) {
  const std::int32_t count = call.Longint(1);
  // Must come before the cast to size_t, which would turn -1 into a huge size. A count of 0
  // passes.
  if (count < 0 || count > kMaxRandomBytes) return call.ReturnLongint(crypto::kCryptoBadLength);
  try {
    crypto::SecretBytes bytes(static_cast<std::size_t>(count));
    if (!crypto::RandomBytes(bytes.Span())) return call.ReturnLongint(crypto::kCryptoFailed);
    const std::int32_t stored = crypto::StoreBytes(call, 2, bytes.View());
    call.ReturnLongint(stored == crypto::kCryptoDone ? count : stored);
  } catch (const std::bad_alloc&) {
    call.ReturnLongint(crypto::kHostMemoryFull);
  }
}

void UVO_RandomToken(CommandCall& call) {
  std::int32_t count = call.Longint(1);
  if (count == 0) count = kDefaultTokenBytes;
  std::array<std::uint8_t, kMaxTokenBytes> bytes{};
  // A count below 0 or above 1024 gives an empty span, which the next line answers with an empty
  // text.
  const std::span<std::uint8_t> used(bytes.data(), count > 0 && count <= kMaxTokenBytes ? count : 0);
  if (used.empty() || !crypto::RandomBytes(used)) return SetText(call.ResultText(), std::u16string_view());
  std::string token = codecs::Base64EncodeBytes(
      {reinterpret_cast<const char*>(used.data()), used.size()}, codecs::kBase64UrlSafe);
  crypto::Wipe(bytes.data(), bytes.size());
  crypto::SetAsciiText(call.ResultText(), token, true);
  crypto::Wipe(token);
}

void UVO_UUID(CommandCall& call) {
  const std::int32_t version = call.Longint(1);
  std::array<std::uint8_t, 16> random{};
  std::array<std::uint8_t, 16> uuid{};
  if ((version != 4 && version != 7) || !crypto::RandomBytes(random)) {
    return SetText(call.ResultText(), std::u16string_view());
  }
  if (version == 4) {
    crypto::MakeUuid4(uuid, random);
  } else {
    Uuid7s().Next(UnixMilliseconds(), std::span<const std::uint8_t, 10>(random.data(), 10), uuid);
  }
  crypto::SetAsciiText(call.ResultText(), crypto::UuidText(uuid), false);
}

}  // namespace uvo::commands
