// The order of version 7 UUIDs where the clock cannot give it: many in one
// millisecond, a counter that runs out, a clock that goes back.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "crypto/random_ids.h"

namespace uvo::crypto {
namespace {

std::string Next(Uuid7Sequence& s, std::int64_t ms, std::array<std::uint8_t, 10> random) {
  std::array<std::uint8_t, 16> out{};
  s.Next(ms, random, out);
  return UuidText(out);
}

constexpr std::array<std::uint8_t, 10> kHighRandom = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<std::uint8_t, 10> kLowRandom = {};

TEST(Uuid7Sequence, FieldsFollowTheLayout) {
  Uuid7Sequence s;
  // 0x0123456789ab ms; the counter's start is the random bits with the top one cleared.
  EXPECT_EQ(Next(s, 0x0123456789ab, kHighRandom), "01234567-89ab-77ff-bfff-ffffffffffff");
  EXPECT_EQ(Next(s, 0x0123456789ac, kLowRandom), "01234567-89ac-7000-8000-000000000000");
}

TEST(Uuid7Sequence, ACounterThatRunsOutStepsTheTimeOn) {
  Uuid7Sequence s;
  std::string previous = Next(s, 1000, kHighRandom);  // counter 0x7ff
  for (int i = 0; i < 0x800; ++i) {
    const std::string next = Next(s, 1000, kHighRandom);
    ASSERT_GT(next, previous) << i;
    previous = next;
  }
  EXPECT_EQ(previous.substr(0, 19), "00000000-03e8-7fff-") << "the counter's last value";
  const std::string stepped = Next(s, 1000, kLowRandom);
  EXPECT_EQ(stepped.substr(0, 19), "00000000-03e9-7000-") << "the next millisecond, a fresh counter";
  EXPECT_EQ(Next(s, 1001, kLowRandom).substr(0, 19), "00000000-03e9-7001-") << "the stepped time is kept";
}

TEST(Uuid7Sequence, AClockThatGoesBackKeepsTheOrder) {
  Uuid7Sequence s;
  const std::string first = Next(s, 5000, kLowRandom);
  const std::string back = Next(s, 4000, kHighRandom);
  EXPECT_GT(back, first);
  EXPECT_EQ(back.substr(0, 19), "00000000-1388-7001-");
  EXPECT_EQ(Next(s, 6000, kLowRandom).substr(0, 14), "00000000-1770-") << "a later clock is taken again";
}

TEST(Uuid4, VersionAndVariantOverTheRandomBits) {
  std::array<std::uint8_t, 16> random{};
  random.fill(0xFF);
  std::array<std::uint8_t, 16> out{};
  MakeUuid4(out, random);
  EXPECT_EQ(UuidText(out), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0);
  MakeUuid4(out, random);
  EXPECT_EQ(UuidText(out), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace uvo::crypto
