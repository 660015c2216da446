// Ciphers: round trips of every cipher and mode libmcrypt offers, ciphertext
// against OpenSSL's for the same constructions, result codes, key and vector
// handling.
#include <mcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <random>
#include <string>

#include "support/host_fixture.h"

namespace uvo::test {
namespace {

// Drives the encryption and decryption commands through the host fixture and checks them in three
// ways: by round trip, against OpenSSL as an independent peer, and against fixed result codes and
// byte patterns. The tables here are matched by index, and the round trip test takes such an index
// as its parameter. Most BLOB calls go through CipherTest's Encrypt and Decrypt, which return the
// result code together with the BLOB the command left, so a refusal and its side effects are
// checked in one step. The last tests inject host failures; two of them build the raw parameter
// array and call the entry point themselves.
constexpr int kCipherCodes[] = {1, 2, 3, 8, 10, 14, 15, 16, 25, 28};
// Parallel to kCipherCodes: index c must describe the same cipher in both, so an entry is added or
// removed in both at once. Blowfish stands there three times because codes 14, 15 and 16 share the
// algorithm and differ in how much of the key they use (16, 24 and 32 bytes).
constexpr const char* kCipherNames[] = {"des", "tripledes", "threeway", "cast-128", "twofish",
                                        "blowfish", "blowfish", "blowfish", "rijndael-128", "enigma"};
// The position is the mode number the commands take: cbc is 0, ecb 1, cfb 2, ofb 3 and nofb 4.
// Reordering the names would probe one mode in the library and run another in the command.
constexpr const char* kModeNames[] = {"cbc", "ecb", "cfb", "ofb", "nofb"};

// Whether the installed libmcrypt opens the algorithm with the mode, and its block size.
int BlockSize(const char* algorithm, const char* mode) {
  // The two null arguments are module directories and select the library's defaults. The casts are
  // there because the C interface takes non-const char pointers.
  MCRYPT td = mcrypt_module_open(const_cast<char*>(algorithm), nullptr, const_cast<char*>(mode), nullptr);
  // 0 serves as "not offered": a real cipher has a block of at least one byte, so the value cannot
  // be mistaken for a size. Nothing was opened on this path, so nothing is closed.
  if (td == MCRYPT_FAILED) return 0;
  const int block = mcrypt_enc_get_block_size(td);
  mcrypt_module_close(td);
  return block;
}

// Takes one generator value per byte, so the caller's seed fixes the whole sequence and a failure
// can be repeated. With nonZeroEnd a final zero byte becomes 1, which keeps the end of the data
// distinct from zero padding; the n > 0 test guards back() on an empty string.
std::string RandomBytes(std::mt19937& rng, std::size_t n, bool nonZeroEnd = false) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 256);
  if (nonZeroEnd && n > 0 && s.back() == 0) s.back() = 1;
  return s;
}

class CipherTest : public HostTest {
 protected:
  // Command 99 or 100 on a BLOB; returns result and the BLOB after.
  std::pair<std::int64_t, std::string> Blob(const char* command, const std::string& data, const std::string& key,
                                            int cipher, int mode, const std::string& iv, int utf8 = 1) {
    // The order is the commands' own: data, key, cipher, mode, vector, charset option. The BLOB is
    // both input and output, so the first output is what the command left in it, whether it worked
    // or refused.
    auto out = CallNoLeak(command, {Value::Blob(data), Value::Text(key), Value::Int(cipher), Value::Int(mode),
                                    Value::Text(iv), Value::Int(utf8)});
    return {out.result.integer, out.outputs.at(0).bytes};
  }
  // The defaults are an empty vector, which counts as all zero bytes, and option 1, which takes
  // the key as UTF-8.
  std::pair<std::int64_t, std::string> Encrypt(const std::string& data, const std::string& key, int cipher, int mode,
                                               const std::string& iv = "", int utf8 = 1) {
    return Blob("UVO_EncryptBLOB", data, key, cipher, mode, iv, utf8);
  }
  // Has the same defaults as Encrypt, so a pair of calls that names neither vector nor option uses
  // matching settings.
  std::pair<std::int64_t, std::string> Decrypt(const std::string& data, const std::string& key, int cipher, int mode,
                                               const std::string& iv = "", int utf8 = 1) {
    return Blob("UVO_DecryptBLOB", data, key, cipher, mode, iv, utf8);
  }
};

// One case per cipher code, each over the five modes.
class CipherRoundTrip : public CipherTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CipherRoundTrip, EveryModeRoundTripsBLOBsAndTextsOfLength0To100) {
  // Each parameter instance seeds its own generator, so its data does not depend on which other
  // ciphers ran before it.
  std::mt19937 rng(92);
  // An index into the two tables, not a cipher code: 4 means code 10, twofish.
  const std::size_t c = GetParam();
  {
    for (int mode = 0; mode < 5; ++mode) {
      // The expected sizes below come from the installed library rather than from a table, and 0
      // turns the case into a check of the refusal.
      const int block = BlockSize(kCipherNames[c], kModeNames[mode]);
      if (block == 0) {
        // Not offered by this libmcrypt (threeway, and enigma in any of these modes).
        EXPECT_EQ(Encrypt("data", "key", kCipherCodes[c], mode).first, -1) << kCipherNames[c] << " " << mode;
        continue;
      }
      // Key and vector differ per cipher and mode, as in "k3y-4-2" with "iv2". The seven key bytes
      // stay below the smallest key limit, 8, and three vector bytes exercise the filling up of a
      // short vector.
      const std::string key = "k3y-" + std::to_string(c) + "-" + std::to_string(mode);
      const std::string iv = "iv" + std::to_string(mode);
      for (std::size_t length = 0; length <= 100; ++length) {
        const std::string plain = RandomBytes(rng, length);
        const auto [encrypted, cipherText] = Encrypt(plain, key, kCipherCodes[c], mode, iv);
        ASSERT_EQ(encrypted, 0);
        // Rounds up to whole blocks: length 17 with block 16 gives (17 + 15) / 16 * 16 = 32, and
        // length 0 stays 0. The rule holds for all five modes, so even cfb and ofb output is
        // expected in whole blocks.
        const std::size_t padded = block > 1 ? (length + block - 1) / block * block : length;
        ASSERT_EQ(cipherText.size(), padded) << kCipherNames[c] << " " << mode << " " << length;
        // A very short random plaintext may encrypt to itself by chance, one time in 256 for a
        // single byte, so the comparison starts where that is practically impossible.
        if (length >= 8) {
          EXPECT_NE(cipherText.substr(0, length), plain);
        }
        const auto [decrypted, back] = Decrypt(cipherText, key, kCipherCodes[c], mode, iv);
        ASSERT_EQ(decrypted, 0);
        // The ciphertext does not record the original length, so the BLOB command hands the
        // padding back as zeros: length 5 with block 16 returns 5 bytes and 11 zeros.
        EXPECT_EQ(back, plain + std::string(padded - length, '\0')) << kCipherNames[c] << " " << mode << " " << length;

        // Texts: printable characters, including non-ASCII ones in UTF-8.
        std::string text;
        // Positions 3, 10, 17 and so on get a two-byte character, so the byte count outgrows
        // length: 100 characters have 14 of them and make 114 bytes. No zero byte occurs, so the
        // zero stripping on the way back cannot shorten the text.
        for (std::size_t i = 0; i < length; ++i) text += (i % 7 == 3) ? "\xC3\xA9" : std::string(1, static_cast<char>('a' + rng() % 26));
        auto sealed = CallNoLeak("UVO_EncryptText", {Value::Text(text), Value::Text(key), Value::Int(kCipherCodes[c]),
                                                     Value::Int(mode), Value::Text(iv), Value::Nil(), Value::Int(1)});
        ASSERT_EQ(sealed.result.integer, 0);
        if (length == 0) {
          EXPECT_EQ(sealed.outputs.at(0).bytes, "");
        }
        // The command has two outputs, the BLOB at index 0 and the text at index 1. The text
        // starts as "old" so that a result that was never written shows up, above all at length 0,
        // where it must become empty.
        auto opened = CallNoLeak("UVO_DecryptToText", {sealed.outputs.at(0), Value::Text(key), Value::Int(kCipherCodes[c]),
                                                       Value::Int(mode), Value::Text(iv), Value::Text("old"), Value::Int(1)});
        ASSERT_EQ(opened.result.integer, 0);
        EXPECT_EQ(opened.outputs.at(1).bytes, text) << kCipherNames[c] << " " << mode << " " << length;
      }
    }
  }
}

// The end of the range is exclusive, so the indexes are 0 to 9. Taking it from the table's size
// keeps new codes from being left out.
INSTANTIATE_TEST_SUITE_P(CipherCodes, CipherRoundTrip, ::testing::Range<std::size_t>(0, std::size(kCipherCodes)));

// Guards the round trip test, which accepts a cipher as not offered whenever the library fails to
// open it. A libmcrypt built without one of the expected ciphers fails here instead of passing
// there unnoticed.
TEST(CipherLibrary, OffersTheCiphersUVOListsExceptThreewayAndEnigma) {
  for (std::size_t c = 0; c < std::size(kCipherCodes); ++c) {
    const bool missing = kCipherCodes[c] == 3 || kCipherCodes[c] == 28;
    // Comparing two booleans checks both directions: a listed cipher that is absent fails, and so
    // does threeway or enigma turning up in one of these modes.
    for (const char* mode : kModeNames) EXPECT_EQ(BlockSize(kCipherNames[c], mode) == 0, missing) << kCipherNames[c] << " " << mode;
  }
}

// OpenSSL's EVP ciphers with padding off over the zero-padded plaintext.
class OpenSsl {
 public:
  // A library context of its own keeps the providers loaded here out of the process-wide default
  // context. The default provider is loaded by name because loading any provider explicitly
  // switches off OpenSSL's automatic fallback to it, and AES would then not be found.
  OpenSsl() : context_(OSSL_LIB_CTX_new()) {
    legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    default_ = OSSL_PROVIDER_load(context_, "default");
  }
  // The providers belong to the context, so they are unloaded before it is freed. The null tests
  // cover a provider that failed to load.
  ~OpenSsl() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(context_);
  }
  bool HasLegacy() const { return legacy_ != nullptr; }
  // An unknown cipher comes back as a readable message in place of ciphertext, so the caller's
  // comparison fails and prints the reason.
  std::string Encrypt(const char* name, const std::string& key, const std::string& iv, std::string plain, int block) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(context_, name, nullptr);
    if (cipher == nullptr) return "no cipher " + std::string(name);
    // Adds zeros up to the next whole block and nothing to a multiple: 17 bytes with block 16 get
    // 15 more. The padding must equal the command's, or the last blocks differ.
    if (plain.size() % block != 0) plain.append(block - plain.size() % block, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 64, '\0');
    int n = 0, total = 0;
    // Initialisation takes two steps because the key is read with the length set in the context at
    // that moment. The cipher is chosen first, then length and padding are set, and only then are
    // key and vector handed over.
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    // With OpenSSL's own padding on, a whole extra block would follow even plaintext that already
    // fills its blocks, and the sizes could not match.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    total = n;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n);
    total += n;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<std::size_t>(total));
    return out;
  }

 private:
  OSSL_LIB_CTX* context_;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(CipherTest, CiphertextEqualsOpenSslForTheSameConstruction) {
  OpenSsl openssl;
  // An assertion rather than an expectation: without the legacy provider those ciphers could not
  // be fetched and each of their comparisons would fail for that one reason.
  ASSERT_TRUE(openssl.HasLegacy()) << "OpenSSL's legacy provider is needed for DES, Blowfish and CAST5";
  // Each key has the full length of its variant, so no filling or cutting of keys enters the
  // comparison. For code 25 the length alone selects the variant: 16, 24 and 32 bytes are matched
  // with AES-128, AES-192 and AES-256.
  struct Case {
    int code;
    const char* evp;  // with -ECB or -CBC appended
    std::size_t keyLength;
    int block;
  } cases[] = {
      {25, "AES-128", 16, 16}, {25, "AES-192", 24, 16}, {25, "AES-256", 32, 16}, {1, "DES", 8, 8},
      {2, "DES-EDE3", 24, 8},  {8, "CAST5", 16, 8},     {14, "BF", 16, 8},
  };
  std::mt19937 rng(2024);
  for (const auto& c : cases) {
    for (int mode : {0, 1}) {
      const std::string name = std::string(c.evp) + (mode == 0 ? "-CBC" : "-ECB");
      // The lengths sit on and beside the boundaries of 8-byte and 16-byte blocks, with 33 and 100
      // for longer input.
      for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 100u}) {
        // Printable key and vector, so that their text form is their byte form.
        std::string key, iv;
        // '!' plus 0 to 89 covers the codes 33 to 122, all single bytes in UTF-8 and never zero.
        for (std::size_t i = 0; i < c.keyLength; ++i) key += static_cast<char>('!' + rng() % 90);
        for (int i = 0; i < c.block; ++i) iv += static_cast<char>('!' + rng() % 90);
        const std::string plain = RandomBytes(rng, length);
        const auto [result, mine] = Encrypt(plain, key, c.code, mode, iv);
        ASSERT_EQ(result, 0);
        // In ecb the command still receives a vector while OpenSSL gets none, so equality also
        // shows that the command ignores it there.
        EXPECT_EQ(mine, openssl.Encrypt(name.c_str(), key, mode == 0 ? iv : "", plain, c.block))
            << name << " length " << length;
      }
    }
  }
  // A short vector is padded with zero bytes.
  const std::string key = "0123456789abcdef";
  EXPECT_EQ(Encrypt("attack at dawn", key, 25, 0, "abc").second,
            openssl.Encrypt("AES-128-CBC", key, std::string("abc") + std::string(13, '\0'), "attack at dawn", 16));
  // An empty vector is all zero.
  EXPECT_EQ(Encrypt("attack at dawn", key, 25, 0, "").second,
            openssl.Encrypt("AES-128-CBC", key, std::string(16, '\0'), "attack at dawn", 16));
}

TEST_F(CipherTest, ResultCodes) {
  // No bytes: 0 before any other argument is looked at.
  for (int cipher : {0, 25}) {
    // Cipher 0, mode 9 and the empty key would each be refused on their own, so a result of 0
    // proves that the test for missing data comes first.
    EXPECT_EQ(CallNoLeak("UVO_EncryptBLOB", {Value::Nil(), Value::Text(""), Value::Int(cipher), Value::Int(9)}).result.integer, 0);
    EXPECT_EQ(Encrypt("", "", cipher, -3).first, 0);
    EXPECT_EQ(Decrypt("", "", cipher, 7).first, 0);
  }
  // 4 and 26 are gaps between valid codes, 0 and 29 lie just outside them, and the rest are
  // extremes.
  for (int cipher : {4, 0, 29, -1, 26, 2147483647}) {
    const auto [result, after] = Encrypt("plain", "key", cipher, 0);
    EXPECT_EQ(result, -2) << cipher;
    EXPECT_EQ(after, "plain");
  }
  // Valid modes end at 4, so 5 is the first refused one. The cipher and key are valid here, which
  // leaves the mode as the sole cause of -4.
  for (int mode : {5, -1, 100}) {
    const auto [result, after] = Decrypt("plain", "key", 25, mode);
    EXPECT_EQ(result, -4) << mode;
    EXPECT_EQ(after, "plain");
  }
  for (int cipher : {1, 25, 14}) {
    const auto [result, after] = Encrypt("plain", "", cipher, 0);
    EXPECT_EQ(result, -3) << cipher;
    EXPECT_EQ(after, "plain");
  }
  // A refused text encryption leaves the plaintext's bytes in the BLOB.
  auto text = CallNoLeak("UVO_EncryptText", {Value::Text("plain"), Value::Text(""), Value::Int(25), Value::Int(0),
                                             Value::Text(""), Value::Blob("stale content"), Value::Int(1)});
  EXPECT_EQ(text.result.integer, -3);
  EXPECT_EQ(text.outputs.at(0).bytes, "plain");
  // A refused decryption still fills the text from the BLOB.
  auto back = CallNoLeak("UVO_DecryptToText", {Value::Blob("as is"), Value::Text("k"), Value::Int(4), Value::Int(0),
                                               Value::Text(""), Value::Text("old"), Value::Int(1)});
  EXPECT_EQ(back.result.integer, -2);
  EXPECT_EQ(back.outputs.at(1).bytes, "as is");
  auto none = CallNoLeak("UVO_DecryptToText", {Value::Nil(), Value::Text("k"), Value::Int(25), Value::Int(0),
                                               Value::Text(""), Value::Text("old"), Value::Int(1)});
  EXPECT_EQ(none.result.integer, 0);
  EXPECT_EQ(none.outputs.at(1).bytes, "");
}

TEST_F(CipherTest, PaddingAndZeroStripping) {
  // 5 bytes with a 16-byte block: 16 bytes of ciphertext, 5 + 11 zeros back.
  const auto [r1, sealed] = Encrypt("hello", "key", 25, 0);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(sealed.size(), 16u);
  EXPECT_EQ(Decrypt(sealed, "key", 25, 0).second, std::string("hello") + std::string(11, '\0'));
  // A multiple of the block size does not grow.
  EXPECT_EQ(Encrypt(std::string(32, 'x'), "key", 25, 1).second.size(), 32u);
  // Trailing zeros of the plaintext: kept by command 100, dropped by command 93.
  const std::string plain = std::string("abc") + std::string(3, '\0');
  // Six bytes fill up to blowfish's block of 8, so decryption returns the three original zeros
  // plus two of padding. The data cannot tell the two kinds apart, which is why stripping them
  // removes both.
  const auto [r2, withZeros] = Encrypt(plain, "key", 14, 0);
  ASSERT_EQ(r2, 0);
  EXPECT_EQ(Decrypt(withZeros, "key", 14, 0).second, plain + std::string(2, '\0'));
  auto text = CallNoLeak("UVO_DecryptToText", {Value::Blob(withZeros), Value::Text("key"), Value::Int(14), Value::Int(0),
                                               Value::Text(""), Value::Text(""), Value::Int(1)});
  EXPECT_EQ(text.outputs.at(0).bytes, "abc");
  EXPECT_EQ(text.outputs.at(1).bytes, "abc");
  // A plaintext of zeros only keeps its size.
  const auto [r3, zeros] = Encrypt(std::string(8, '\0'), "key", 1, 1);
  ASSERT_EQ(r3, 0);
  auto allZero = CallNoLeak("UVO_DecryptToText", {Value::Blob(zeros), Value::Text("key"), Value::Int(1), Value::Int(1),
                                                  Value::Text(""), Value::Text(""), Value::Int(1)});
  // Stripping applies to zeros after other content. With nothing but zeros the BLOB keeps its 8
  // bytes instead of shrinking to empty.
  EXPECT_EQ(allZero.outputs.at(0).bytes, std::string(8, '\0'));
}

TEST_F(CipherTest, KeyLimitsCharsetsAndLongVectors) {
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  // Forty distinct characters, longer than the largest limit of 32, so each cipher has to cut it.
  const std::string key40 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
  struct Limit {
    int cipher;
    std::size_t limit;
  } limits[] = {{10, 16}, {14, 16}, {15, 24}, {16, 32}, {25, 32}, {1, 8}, {2, 24}, {8, 16}};
  for (const auto& l : limits) {
    // Together with the next check this pins the limit exactly: bytes past it change nothing,
    // while leaving out the last byte within it does. For code 25, 40 and 32 characters agree and
    // 31 give another ciphertext.
    EXPECT_EQ(Encrypt(plain, key40, l.cipher, 0).second, Encrypt(plain, key40.substr(0, l.limit), l.cipher, 0).second)
        << l.cipher;
    EXPECT_NE(Encrypt(plain, key40, l.cipher, 0).second, Encrypt(plain, key40.substr(0, l.limit - 1), l.cipher, 0).second)
        << l.cipher;
  }
  // The three blowfish codes differ only in their key limit.
  EXPECT_EQ(Encrypt(plain, "short", 14, 0).second, Encrypt(plain, "short", 16, 0).second);
  // UTF-8 keys use their UTF-8 bytes; with option 0 the host's single-byte set.
  EXPECT_EQ(Encrypt(plain, "cl\xC3\xA9", 25, 0, "", 1).second, Encrypt(plain, "cl\xC3\x83\xC2\xA9", 25, 0, "", 0).second);
  // The same key text gives different bytes under the two options: with 1 the last character is C3
  // A9, with 0 it is the single byte E9. The check before it reaches C3 A9 under option 0 by
  // spelling those bytes as two characters.
  EXPECT_NE(Encrypt(plain, "cl\xC3\xA9", 25, 0, "", 1).second, Encrypt(plain, "cl\xC3\xA9", 25, 0, "", 0).second);
  // Text plaintext in the single-byte set: é is one byte.
  auto single = CallNoLeak("UVO_EncryptText", {Value::Text("\xC3\xA9t\xC3\xA9"), Value::Text("k"), Value::Int(3 + 22),
                                               Value::Int(3), Value::Text(""), Value::Nil(), Value::Int(0)});
  // Three single-byte characters are padded to a full block even in ofb.
  EXPECT_EQ(single.outputs.at(0).bytes.size(), 16u);
  EXPECT_EQ(Decrypt(single.outputs.at(0).bytes, "k", 25, 3, "", 0).second.substr(0, 4), "\xE9t\xE9" + std::string(1, '\0'));
  // A vector longer than the IV size is cut to it.
  const std::string iv16 = "fedcba9876543210";
  // Mode 1 is left out because ecb uses no vector.
  for (int mode : {0, 2, 3, 4}) {
    EXPECT_EQ(Encrypt(plain, "key", 25, mode, iv16 + "tail").second, Encrypt(plain, "key", 25, mode, iv16).second) << mode;
    // Decrypting with the 16-byte vector alone shows that the extra characters had no influence.
    // The substr drops the padding, as 43 bytes of plaintext grew to 48.
    EXPECT_EQ(Decrypt(Encrypt(plain, "key", 25, mode, iv16 + "xyz").second, "key", 25, mode, iv16).second.substr(0, plain.size()), plain);
  }
}

TEST_F(CipherTest, HostThatCannotGrowTheBLOBLeavesItUntouched) {
  abi::HostHandle blob = host().NewHandle("hello");
  abi::HostText key = host().NewText(u"key");
  abi::HostText iv = host().NewText(u"");
  std::int32_t cipher = 25, mode = 0, utf8 = 1;
  // The entry point takes an array of addresses in the command's parameter order, so handles and
  // integers alike are passed by pointer.
  void* parameters[] = {&blob, &key, &cipher, &mode, &iv, &utf8};
  std::int64_t slot = 0;
  // Makes the first resize fail, which is the one that should grow the BLOB from 5 to 16 bytes.
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  host().Entry(99, parameters, &slot);
  EXPECT_EQ(static_cast<std::int32_t>(slot), sim::kErrMemory);
  EXPECT_EQ(host().HandleBytes(blob), "hello");
  // The same handles are used again without the fault: success now shows that the failed call left
  // BLOB, key and vector usable.
  host().ClearFailures();
  host().Entry(99, parameters, &slot);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(host().HandleBytes(blob).size(), 16u);
  host().DisposeHandle(blob);
  host().DisposeText(&key);
  host().DisposeText(&iv);
}

TEST_F(CipherTest, ARefusedLockLeavesTheBLOBAsItWas) {
  // Encrypting in place: the padding is taken back, the host's error returned.
  abi::HostHandle blob = host().NewHandle("hello");
  abi::HostText key = host().NewText(u"key");
  abi::HostText iv = host().NewText(u"");
  std::int32_t cipher = 25, mode = 0, utf8 = 1;
  void* parameters[] = {&blob, &key, &cipher, &mode, &iv, &utf8};
  std::int64_t slot = 0;
  host().FailNth(sim::HostOp::LockHandle, 1);
  host().Entry(99, parameters, &slot);
  // Confirms that the injected fault was really hit; without this the test could not tell which
  // call produced the error.
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_EQ(static_cast<std::int32_t>(slot), sim::kErrMemory);
  EXPECT_EQ(host().HandleBytes(blob), "hello");
  host().DisposeHandle(blob);
  host().DisposeText(&key);
  host().DisposeText(&iv);

  // A text whose bytes never reach the BLOB is a failure, not 16 zero bytes
  // reported as success.
  host().FailNth(sim::HostOp::LockHandle, 1);
  auto text = CallNoLeak("UVO_EncryptText", {Value::Text("hello"), Value::Text("key"), Value::Int(25), Value::Int(0),
                                             Value::Text(""), Value::Blob("old"), Value::Int(1)});
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_EQ(text.result.integer, sim::kErrMemory);
  EXPECT_EQ(text.outputs.at(0).bytes, "");
  // Nor is a plaintext the host could not convert an empty ciphertext.
  host().FailNth(sim::HostOp::ConvertCharset, 1);
  text = CallNoLeak("UVO_EncryptText", {Value::Text("hello"), Value::Text("key"), Value::Int(25), Value::Int(0),
                                        Value::Text(""), Value::Blob("old"), Value::Int(1)});
  EXPECT_EQ(host().Fired(sim::HostOp::ConvertCharset), 1);
  EXPECT_EQ(text.result.integer, sim::kErrMemory);
  EXPECT_EQ(text.outputs.at(0).bytes, "");
}

TEST_F(CipherTest, ABlockModeRefusesACiphertextOfPartBlocks) {
  // cbc and ecb decrypt whole blocks only: a cut ciphertext gives -7 and stays
  // as it was; DecryptToText then shows the undecrypted bytes as text.
  for (int mode : {0, 1}) {
    const auto [r, sealed] = Encrypt("hello, world: twenty", "key", 25, mode);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(sealed.size(), 32u);
    // None of the cuts is a multiple of 16: one byte over a block, one short of two, and a single
    // byte.
    for (std::size_t cut : {17u, 31u, 1u}) {
      const std::string part = sealed.substr(0, cut);
      // The explicit 64-bit type makes the pair equal in type to what Decrypt returns. The second
      // half demands the BLOB unchanged.
      EXPECT_EQ(Decrypt(part, "key", 25, mode), std::make_pair(std::int64_t{-7}, part)) << mode << " " << cut;
      const std::string latin = "abcdefghijklmnopq";  // 17 bytes, shown as text
      auto text = CallNoLeak("UVO_DecryptToText", {Value::Blob(latin), Value::Text("key"), Value::Int(25),
                                                    Value::Int(mode), Value::Text(""), Value::Text("old"), Value::Int(1)});
      EXPECT_EQ(text.result.integer, -7);
      EXPECT_EQ(text.outputs.at(0).bytes, latin);
      EXPECT_EQ(text.outputs.at(1).bytes, latin);
    }
    EXPECT_EQ(Decrypt(sealed, "key", 25, mode).first, 0);
  }
  // The byte-wise modes take any length.
  for (int mode : {2, 3}) {
    // Encryption pads "hello" to a full block, and the check cuts it back to 5 bytes. In these
    // modes a byte depends on nothing after it, so the shortened ciphertext still decrypts to the
    // same text.
    const auto [r, sealed] = Encrypt("hello", "key", 25, mode);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Decrypt(sealed.substr(0, 5), "key", 25, mode), std::make_pair(std::int64_t{0}, std::string("hello")))
        << mode;
  }
}

}  // namespace
}  // namespace uvo::test
