// The key table's ids (the digest contexts' rule, round the wrap-around
// included) and the JWK reader's grammar, on the units themselves.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "crypto/jwk.h"
#include "crypto/keys.h"

namespace uvo::test {
namespace {

// The raw key from OpenSSL goes straight into a PKey. It is a full Ed25519 pair with its private
// half, so HasPrivate is true for it once it is in the table.
crypto::PKey NewKey() { return crypto::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

TEST(KeyTable, IdsRunOnSkipZeroAndHeldIdsAndWrapRound) {
  crypto::KeyTable table;
  EXPECT_EQ(table.Insert(NewKey()), 1);
  EXPECT_EQ(table.Insert(NewKey()), 2);
  EXPECT_TRUE(table.Free(1));
  EXPECT_FALSE(table.Free(1));
  EXPECT_EQ(table.Insert(NewKey()), 3) << "a freed id is not given out again at once";
  EXPECT_EQ(table.Find(1), nullptr);
  EXPECT_NE(table.Find(2), nullptr);
  EXPECT_TRUE(table.HasPrivate(2));

  // Round the wrap-around: 2147483647, then -2147483648; 0 is skipped, and
  // so are 2 and 3, which are still held.
  table.RestartCounter(2147483646);
  EXPECT_EQ(table.Insert(NewKey()), 2147483647);
  // Written as a subtraction because the literal 2147483648 does not fit an int.
  EXPECT_EQ(table.Insert(NewKey()), -2147483647 - 1);
  // From -1 the next candidate is 0, which is passed over. Id 1 was freed above and is given out
  // again; after it 2 and 3 are still held, so the next id is 4.
  table.RestartCounter(-1);
  EXPECT_EQ(table.Insert(NewKey()), 1);
  EXPECT_EQ(table.Insert(NewKey()), 4);
  // The six held keys are 2, 3, 2147483647, -2147483648, 1 and 4.
  EXPECT_EQ(table.Count(), 6u);
  table.Clear();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.SignersOf(2), nullptr);
}

TEST(JwkReader, TakesStringMembersAndPassesOverTheRest) {
  const auto members = crypto::ReadJwkMembers(
      " {\"a\":\"x\\u00e9\\ud83d\\ude00\\n\", \"b\" : [1, {\"c\": [[], {}]}, -0.5e+3, \"s\"], \"t\":true,"
      "\"u\":null, \"v\":{\"w\":\"x\"}}\n");
  ASSERT_TRUE(members.has_value());
  ASSERT_NE(members->Find("a"), nullptr);
  EXPECT_EQ(std::string(*members->Find("a")), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(members->Find("b"), nullptr) << "not a string";
  EXPECT_EQ(members->Find("w"), nullptr) << "not a top-level member";
}

TEST(JwkReader, RefusesWhatIsNotOneObject) {
  // Among the refusals are a repeated member name, a number with a leading zero, a lone surrogate
  // of either half and a raw line break inside a string.
  for (const char* text : {"", "{", "}", "[]", "\"a\"", "{\"a\":\"b\"}{}", "{\"a\":\"b\",}", "{\"a\" \"b\"}",
                           "{\"a\":\"b\",\"a\":\"c\"}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{\"a\":tru}",
                           "{\"a\":[1,]}", "{\"a\":[1}", "{\"a\":\"\\x\"}", "{\"a\":\"\\ud800\"}",
                           "{\"a\":\"\\udc00\"}", "{\"a\":\"line\nbreak\"}", "{a:\"b\"}", "{\"a\":{\"b\"}}"}) {
    EXPECT_FALSE(crypto::ReadJwkMembers(text).has_value()) << text;
  }
}

TEST(JwkReader, MemberBytesAreStrictBase64url) {
  const auto members = crypto::ReadJwkMembers(R"({"a":"AQAB","b":"AQAB==","c":"A+B/","d":"A","e":"","f":"_-8"})");
  ASSERT_TRUE(members.has_value());
  // Four characters carry 24 bits, hence three bytes. The length is given because the middle byte
  // is zero and would end a plain literal.
  EXPECT_EQ(std::string(*crypto::JwkBytes(*members, "a")), std::string("\x01\x00\x01", 3));
  EXPECT_FALSE(crypto::JwkBytes(*members, "b").has_value()) << "padding";
  EXPECT_FALSE(crypto::JwkBytes(*members, "c").has_value()) << "the other alphabet";
  EXPECT_FALSE(crypto::JwkBytes(*members, "d").has_value()) << "no encoding has 1 character";
  // An empty member is present and gives zero bytes, whereas the absent "z" below gives no value.
  EXPECT_EQ(crypto::JwkBytes(*members, "e")->size(), 0u);
  // Three characters carry 18 bits: FF, EF and two spare zero bits.
  EXPECT_EQ(std::string(*crypto::JwkBytes(*members, "f")), "\xff\xef");
  EXPECT_FALSE(crypto::JwkBytes(*members, "z").has_value());
  EXPECT_EQ(std::string(crypto::JwkEncode(std::string("\xff\xef", 2))), "_-8");
}

}  // namespace
}  // namespace uvo::test
