// The BLOB codecs that work inside the BLOB's own handle (Base64 encoding,
// quoted-printable decoding) against the byte-level codecs the streams use,
// across the block sizes of the in-place work, and under host refusals.
#include <random>
#include <string>
#include <vector>

#include "codecs/base64.h"
#include "codecs/quoted_printable.h"
#include "support/host_fixture.h"

namespace uvo::test {
namespace {

class BlobCodecsTest : public HostTest {};

std::string RandomBytes(std::mt19937& random, std::size_t n, const std::string& alphabet = {}) {
  std::string bytes(n, '\0');
  for (char& b : bytes) {
    b = alphabet.empty() ? static_cast<char>(random() & 0xFF) : alphabet[random() % alphabet.size()];
  }
  return bytes;
}

// Sizes around the ends of a group, a folded line and a block of the
// in-place encoder (3648 bytes), and across several blocks.
constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 56, 57, 58, 3647, 3648, 3649, 7296, 7297, 10000, 200001};

TEST_F(BlobCodecsTest, Base64EncodingInPlaceWritesWhatTheByteCodecWrites) {
  std::mt19937 random(7);
  for (const std::size_t size : kSizes) {
    const std::string bytes = RandomBytes(random, size);
    for (std::int32_t options = 0; options < 8; ++options) {
      const auto outcome = CallNoLeak("UVO_EncodeBase64BLOB", {Value::Blob(bytes), Value::Int(options)});
      EXPECT_EQ(outcome.result.integer, 0);
      const std::string expected = codecs::Base64EncodeBytes(bytes, options);
      ASSERT_EQ(outcome.outputs[0].bytes, expected) << "size " << size << " options " << options;
      EXPECT_EQ(codecs::Base64EncodedSize(size, options), expected.size());
    }
  }
}

TEST_F(BlobCodecsTest, QuotedPrintableDecodingInPlaceWritesWhatTheByteCodecWrites) {
  std::mt19937 random(11);
  for (const std::size_t size : kSizes) {
    // Encoded bytes, and bytes dense in "=", line ends and hexadecimal digits
    // (invalid escapes, soft breaks of every form, escapes cut by the end).
    for (const std::string& input :
         {codecs::QuotedPrintableEncode(RandomBytes(random, size), false), RandomBytes(random, size, "==\r\nA3fzG x")}) {
      codecs::QuotedPrintableBytesDecoder decoder;
      std::string expected;
      decoder.Feed(input, expected);
      decoder.Finish(expected);
      const auto outcome = CallNoLeak("UVO_DecodeQuotedPrintableBLOB", {Value::Blob(input), Value::Int(0)});
      ASSERT_EQ(outcome.outputs[0].bytes, expected) << "size " << input.size();
      EXPECT_EQ(outcome.result.integer, static_cast<std::int64_t>(decoder.Invalid()));
      EXPECT_EQ(outcome.outputs[1].integer, decoder.FirstInvalid());
    }
  }
}

// Base64 decoding inside the BLOB gives what the byte codec gives, for
// plain, padded, folded and URL-safe characters, a line end after the last
// group, and invalid characters at the start, inside a vector block and in
// the last group (the BLOB is then as it was).
TEST_F(BlobCodecsTest, Base64DecodingInPlaceGivesWhatTheByteCodecGives) {
  std::mt19937 random(5);
  for (const std::size_t size : kSizes) {
    const std::string bytes = RandomBytes(random, size);
    for (std::int32_t options = 0; options < 8; ++options) {
      const std::string encoded = codecs::Base64EncodeBytes(bytes, options);
      std::vector<std::string> inputs = {encoded, encoded + "\r\n"};
      for (const std::size_t at : {std::size_t{0}, std::size_t{40}, encoded.size() / 2, encoded.size() - 1}) {
        if (at >= encoded.size()) continue;
        std::string bad = encoded;
        bad[at] = '*';
        inputs.push_back(bad);
      }
      for (const std::string& input : inputs) {
        std::string expected;
        const std::ptrdiff_t invalidAt = codecs::Base64DecodeBytes(input, options, expected);
        const auto outcome =
            CallNoLeak("UVO_DecodeBase64BLOB", {Value::Blob(input), Value::Int(options), Value::Int(0)});
        EXPECT_EQ(outcome.outputs[1].integer, invalidAt) << "size " << size << " options " << options;
        EXPECT_EQ(outcome.result.integer, invalidAt < 0 ? 0 : -2);
        ASSERT_EQ(outcome.outputs[0].bytes, invalidAt < 0 ? expected : input)
            << "size " << size << " options " << options;
        if (input == encoded) {
          EXPECT_EQ(expected, bytes);
        }
      }
    }
  }
}

// A host that will not grow, lock or shrink the BLOB: the error comes back
// and the BLOB is as it was (grow, lock) or empty (shrink), nothing leaks.
TEST_F(BlobCodecsTest, HostRefusalsLeaveTheBLOBAsItWas) {
  const std::string plain(1000, 'a');
  const std::string encoded = "=41=42" + plain;
  const std::string base64 = codecs::Base64EncodeBytes(plain, codecs::kBase64Pad);
  const std::string folded = codecs::Base64EncodeBytes(plain, codecs::kBase64Pad | codecs::kBase64Fold);
  struct Case {
    const char* command;
    const std::string* input;
    sim::HostOp op;
  } cases[] = {
      {"UVO_EncodeBase64BLOB", &plain, sim::HostOp::SetHandleSize},
      {"UVO_EncodeBase64BLOB", &plain, sim::HostOp::LockHandle},
      {"UVO_DecodeQuotedPrintableBLOB", &encoded, sim::HostOp::LockHandle},
      // A refused shrink at the end: the bytes are traded back.
      {"UVO_DecodeQuotedPrintableBLOB", &encoded, sim::HostOp::SetHandleSize},
      // Base64 decodes inside the handle: a refused shrink puts the
      // characters back, lines and padding as they were.
      {"UVO_DecodeBase64BLOB", &base64, sim::HostOp::LockHandle},
      {"UVO_DecodeBase64BLOB", &base64, sim::HostOp::SetHandleSize},
      {"UVO_DecodeBase64BLOB", &folded, sim::HostOp::SetHandleSize},
  };
  for (const Case& c : cases) {
    host().FailNth(c.op, 1);
    const auto outcome = CallNoLeak(c.command, {Value::Blob(*c.input), Value::Int(0), Value::Int(0)});
    EXPECT_EQ(host().Fired(c.op), 1) << c.command;
    host().ClearFailures();
    EXPECT_NE(outcome.result.integer, 0) << c.command;
    EXPECT_EQ(outcome.outputs[0].bytes, *c.input) << c.command;
  }
}

}  // namespace
}  // namespace uvo::test
