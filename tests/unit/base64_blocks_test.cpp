// The Base64 codecs with their vector blocks and with the portable code
// alone, against a plain reference encoder: every length from 0 to 100 at
// odd alignments, whole and in pieces, and every byte value in every place
// of a text that spans several blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/base64.h"
#include "codecs/base64_blocks.h"

namespace uvo::test {
namespace {

namespace blocks = codecs::base64_blocks;

// RFC 4648 bit by bit: six bits at a time, "=" to a whole group.
std::string Reference(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int have = 0;
  for (const unsigned char b : bytes) {
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 6) out += kAlphabet[(bits >> (have -= 6)) & 63];
  }
  if (have > 0) out += kAlphabet[(bits << (6 - have)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Runs body once with the vector blocks (where the processor has them) and
// once with the portable code alone.
template <typename Body>
void BothWays(Body body) {
  for (const bool portable : {false, true}) {
    blocks::ForcePortable(portable);
    SCOPED_TRACE(portable ? "portable" : "vector blocks");
    body();
  }
  blocks::ForcePortable(false);
}

std::string RandomBytes(std::mt19937& random, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(Base64Blocks, EveryLengthAndAlignmentWholeAndInPieces) {
  std::mt19937 random(3);
  BothWays([&] {
    for (std::size_t n = 0; n <= 100; ++n) {
      const std::string bytes = RandomBytes(random, n);
      const std::string expected = Reference(bytes);
      for (std::size_t offset : {0, 1, 3, 7}) {
        // The input and the in-place characters at an odd address.
        const std::string shifted = std::string(offset, 'x') + bytes;
        const std::string_view in = std::string_view(shifted).substr(offset);
        ASSERT_EQ(codecs::Base64Encode(in, true), expected) << n << " at +" << offset;
        ASSERT_EQ(codecs::Base64EncodeBytes(in, codecs::kBase64Pad), expected) << n;
        const std::string chars = std::string(offset, 'x') + expected;
        const std::string_view encoded = std::string_view(chars).substr(offset);
        ASSERT_EQ(codecs::Base64Decode(encoded), bytes) << n << " at +" << offset;
        std::string decoded;
        ASSERT_EQ(codecs::Base64DecodeBytes(encoded, 0, decoded), -1) << n;
        ASSERT_EQ(decoded, bytes) << n;

        std::string place = chars;
        codecs::Base64InPlaceDecoding decoding;
        ASSERT_EQ(decoding.Decode(place.data() + offset, expected.size()), -1) << n;
        ASSERT_EQ(place.substr(offset, decoding.Length()), bytes) << n << " at +" << offset;
        decoding.Undo(place.data() + offset);
        ASSERT_EQ(place, chars) << n << " at +" << offset;
      }
      // In pieces of every size up to 7, and across a block's width.
      for (std::size_t piece : {1, 2, 3, 5, 7, 23, 31, 33}) {
        std::string encoded;
        codecs::Base64BytesEncoder encoder(codecs::kBase64Pad);
        std::string decoded;
        codecs::Base64Decoder decoder;
        for (std::size_t i = 0; i < n; i += piece) encoder.Feed(std::string_view(bytes).substr(i, piece), encoded);
        encoder.Finish(encoded);
        ASSERT_EQ(encoded, expected) << n << " in pieces of " << piece;
        for (std::size_t i = 0; i < expected.size(); i += piece) {
          decoder.Feed(std::string_view(expected).substr(i, piece), decoded);
        }
        decoder.Finish(decoded);
        ASSERT_EQ(decoded, bytes) << n << " in pieces of " << piece;
      }
    }
  });
}

// A byte of every value at every place of 160 characters (five vector
// blocks): the strict decoder, the in-place one and the lenient text
// decoder agree with and without the vector blocks, a character outside
// the alphabet (CR, LF and "=" apart) is named where it stands, and the
// in-place characters are left as they were.
TEST(Base64Blocks, EveryByteInEveryPlace) {
  std::mt19937 random(9);
  const std::string bytes = RandomBytes(random, 120);
  const std::string encoded = Reference(bytes);
  ASSERT_EQ(encoded.size(), 160u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Result {
    std::ptrdiff_t invalidAt;
    std::string bytes;
    std::ptrdiff_t inPlaceAt;
    std::string inPlace;
    std::string lenient;
  };
  std::vector<Result> portable, vector;
  for (const bool portableOnly : {false, true}) {
    blocks::ForcePortable(portableOnly);
    std::vector<Result>& results = portableOnly ? portable : vector;
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        std::string input = encoded;
        input[at] = static_cast<char>(value);
        Result r;
        r.invalidAt = codecs::Base64DecodeBytes(input, 0, r.bytes);
        std::string place = input;
        codecs::Base64InPlaceDecoding decoding;
        r.inPlaceAt = decoding.Decode(place.data(), place.size());
        r.inPlace = r.inPlaceAt < 0 ? place.substr(0, decoding.Length()) : place;
        try {
          r.lenient = codecs::Base64Decode(input);
        } catch (const codecs::InvalidBase64Character&) {
          r.lenient = "(invalid)";
        }
        const bool outside = alphabet.find(static_cast<char>(value)) == std::string::npos && value != '\r' &&
                             value != '\n' && value != '=';
        if (outside) {
          ASSERT_EQ(r.invalidAt, static_cast<std::ptrdiff_t>(at)) << "byte " << value << " at " << at;
          ASSERT_EQ(r.lenient, "(invalid)") << "byte " << value << " at " << at;
        }
        ASSERT_EQ(r.inPlaceAt, r.invalidAt) << "byte " << value << " at " << at;
        ASSERT_EQ(r.inPlace, r.invalidAt < 0 ? r.bytes : input) << "byte " << value << " at " << at;
        if (value == static_cast<unsigned char>(encoded[at])) {
          ASSERT_EQ(r.bytes, bytes);
        }
        results.push_back(std::move(r));
      }
    }
  }
  blocks::ForcePortable(false);
  ASSERT_EQ(vector.size(), portable.size());
  for (std::size_t i = 0; i < vector.size(); ++i) {
    ASSERT_EQ(vector[i].invalidAt, portable[i].invalidAt) << i;
    ASSERT_EQ(vector[i].bytes, portable[i].bytes) << i;
    ASSERT_EQ(vector[i].lenient, portable[i].lenient) << i;
  }
}

}  // namespace
}  // namespace uvo::test
