// The low-level MD4/MD5/SHA-1/RIPEMD-160 functions are deprecated in OpenSSL 3
// but remain in libcrypto and, unlike EVP, need no provider for MD4.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/digest.h"

#include "codecs/base64.h"
#include "crypto/algorithms.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <variant>

#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {

// The running CRC-32; 0 is the value zlib starts from, and so also the checksum of no bytes.
struct Crc32State {
  std::uint32_t value = 0;
};
// The running Adler-32; its low half starts at 1, so a context closed without input gives
// 00000001.
struct Adler32State {
  std::uint32_t value = 1;
};

struct EvpMdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EvpMacFree {
  // Frees the keyed context; OpenSSL cleanses the key it holds.
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using EvpDigest = std::unique_ptr<EVP_MD_CTX, EvpMdFree>;
using EvpMac = std::unique_ptr<EVP_MAC_CTX, EvpMacFree>;

// A keyed context holds EvpMac whatever its algorithm; the others hold the
// state of their algorithm's row.
struct DigestContext {
  // The row code that Add and FinishContext look the functions up by. It must match the
  // alternative held in state, or std::get throws.
  std::int32_t algorithm = 0;
  // EvpDigest and EvpMac are distinct types, so the alternative held is enough to tell a keyed
  // context from a plain one. A row's init must put its own alternative in place before update or
  // finish runs.
  std::variant<SHA_CTX, MD4_CTX, MD5_CTX, RIPEMD160_CTX, Crc32State, Adler32State, EvpDigest, EvpMac> state;
};

namespace {

// One row per algorithm: how a context starts, takes bytes and finishes.
// Finish writes the digest and reports success. Names, and which codes have
// a keyed form, are in the shared table (crypto/algorithms.h).
struct DigestAlgorithm {
  std::int32_t code;
  void (*init)(DigestContext&);
  void (*update)(DigestContext&, const std::uint8_t*, std::size_t);
  bool (*finish)(DigestContext&, std::uint8_t* out);
  // Bytes that finish writes; FinishContext reports it as the digest's length, since finish itself
  // returns only success.
  std::size_t length;
};

// Wraps a low-level OpenSSL function, given as a template argument, in the signature the table
// needs; HashUpdate and HashFinish do the same for the other two steps.
template <typename Ctx, int (*Init)(Ctx*)>
void HashInit(DigestContext& c) {
  Init(&c.state.template emplace<Ctx>());
}
template <typename Ctx, int (*Update)(Ctx*, const void*, std::size_t)>
void HashUpdate(DigestContext& c, const std::uint8_t* bytes, std::size_t n) {
  Update(&std::get<Ctx>(c.state), bytes, n);
}
template <typename Ctx, int (*Final)(unsigned char*, Ctx*)>
bool HashFinish(DigestContext& c, std::uint8_t* out) {
  return Final(out, &std::get<Ctx>(c.state)) == 1;
}

// The SHA-2 digests go through EVP (the low-level functions are deprecated),
// with the digest fetched once (crypto/algorithms.h).
template <std::int32_t Code>
void EvpInit(DigestContext& c) {
  // An init function returns nothing, so a failure is kept as a null EvpDigest: Open still gives
  // an id, EvpUpdate skips the bytes, and EvpFinish reports false.
  EvpDigest& d = c.state.template emplace<EvpDigest>(EVP_MD_CTX_new());
  const EVP_MD* md = FetchDigest(Code);
  if (d && (md == nullptr || EVP_DigestInit_ex(d.get(), md, nullptr) != 1)) d.reset();
}
void EvpUpdate(DigestContext& c, const std::uint8_t* bytes, std::size_t n) {
  if (EvpDigest& d = std::get<EvpDigest>(c.state)) EVP_DigestUpdate(d.get(), bytes, n);
}
bool EvpFinish(DigestContext& c, std::uint8_t* out) {
  EvpDigest& d = std::get<EvpDigest>(c.state);
  return d && EVP_DigestFinal_ex(d.get(), out, nullptr) == 1;
}

// Most significant byte first, so that the hex form reads as the number does: 0xCBF43926 becomes
// CB F4 39 26 and then "cbf43926".
void WriteBigEndian(std::uint32_t v, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Stands apart from the table so that code 9 can take the same functions and length as code 1.
constexpr DigestAlgorithm kSha1{1, HashInit<SHA_CTX, SHA1_Init>, HashUpdate<SHA_CTX, SHA1_Update>,
                                HashFinish<SHA_CTX, SHA1_Final>, SHA_DIGEST_LENGTH};

constexpr DigestAlgorithm kAlgorithms[] = {
    kSha1,
    {4, HashInit<MD4_CTX, MD4_Init>, HashUpdate<MD4_CTX, MD4_Update>, HashFinish<MD4_CTX, MD4_Final>,
     MD4_DIGEST_LENGTH},
    {5, HashInit<MD5_CTX, MD5_Init>, HashUpdate<MD5_CTX, MD5_Update>, HashFinish<MD5_CTX, MD5_Final>,
     MD5_DIGEST_LENGTH},
    {9, kSha1.init, kSha1.update, kSha1.finish, kSha1.length},
    {10, HashInit<RIPEMD160_CTX, RIPEMD160_Init>, HashUpdate<RIPEMD160_CTX, RIPEMD160_Update>,
     HashFinish<RIPEMD160_CTX, RIPEMD160_Final>, RIPEMD160_DIGEST_LENGTH},
    {100, [](DigestContext& c) { c.state.emplace<Crc32State>(); },
     [](DigestContext& c, const std::uint8_t* bytes, std::size_t n) {
       auto& s = std::get<Crc32State>(c.state);
       // The value so far goes in and the new one comes out, so input added in pieces gives the
       // same checksum as input added at once.
       s.value = static_cast<std::uint32_t>(crc32_z(s.value, bytes, n));
     },
     [](DigestContext& c, std::uint8_t* out) {
       WriteBigEndian(std::get<Crc32State>(c.state).value, out);
       return true;
     },
     4},
    {101, [](DigestContext& c) { c.state.emplace<Adler32State>(); },
     [](DigestContext& c, const std::uint8_t* bytes, std::size_t n) {
       auto& s = std::get<Adler32State>(c.state);
       s.value = static_cast<std::uint32_t>(adler32_z(s.value, bytes, n));
     },
     [](DigestContext& c, std::uint8_t* out) {
       WriteBigEndian(std::get<Adler32State>(c.state).value, out);
       return true;
     },
     4},
    {224, EvpInit<224>, EvpUpdate, EvpFinish, 28},
    {256, EvpInit<256>, EvpUpdate, EvpFinish, 32},
    {384, EvpInit<384>, EvpUpdate, EvpFinish, 48},
    {512, EvpInit<512>, EvpUpdate, EvpFinish, 64},
};

const DigestAlgorithm* FindDigestRow(std::int32_t code) {
  for (const auto& a : kAlgorithms) {
    if (a.code == code) return &a;
  }
  // Add and FinishContext use the row without a null test: a plain context exists only for a code
  // that was found here before.
  return nullptr;
}

}  // namespace

// The counter is the last id given, not the next: Insert steps it before use, so a counter of 0
// makes the first id 1.
DigestContextTable::DigestContextTable(std::int32_t counter) : counter_(counter) {}
// Defined here because deleting the contexts needs the complete DigestContext, which is defined in
// this file.
DigestContextTable::~DigestContextTable() = default;

// Gives the new context's id, or 0 for a code without a row.
std::int32_t DigestContextTable::Open(std::int32_t algorithm) {
  const DigestAlgorithm* row = FindDigestRow(algorithm);
  if (row == nullptr) return 0;
  auto context = std::make_unique<DigestContext>();
  context->algorithm = algorithm;
  row->init(*context);
  return Insert(std::move(context));
}

// An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it
// (null means "keep the key set before").
static const std::uint8_t* KeyBytes(std::span<const std::uint8_t> key) {
  static const std::uint8_t kNoKey = 0;
  return key.empty() ? &kNoKey : key.data();
}

// A keyed context for the code, or an empty owner.
static EvpMac NewKeyedContext(std::int32_t algorithm, std::span<const std::uint8_t> key) {
  const Algorithm* row = FindAlgorithm(AlgorithmKind::Digest, algorithm);
  if (row == nullptr) return nullptr;
  // Null for a code without a keyed form, such as 4, 100 or 101, which OpenKeyed then turns into
  // 0.
  EvpMac ctx(NewHmac(*row));
  // No parameters are passed because NewHmac has already set the hash; only the key is missing.
  if (ctx && EVP_MAC_init(ctx.get(), KeyBytes(key), key.size(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::int32_t DigestContextTable::OpenKeyed(std::int32_t algorithm, std::span<const std::uint8_t> key) {
  // The context is keyed before anything enters the table, so a failure uses up no id.
  EvpMac ctx = NewKeyedContext(algorithm, key);
  if (!ctx) return 0;
  auto context = std::make_unique<DigestContext>();
  context->algorithm = algorithm;
  context->state.emplace<EvpMac>(std::move(ctx));
  return Insert(std::move(context));
}

std::int32_t DigestContextTable::Insert(std::unique_ptr<DigestContext> context) {
  // Wrap-around in unsigned arithmetic; 0 stands for "no context" and is skipped.
  do {
    // After 2147483647 comes -2147483648, so ids may be negative; after -1 comes 0, which becomes
    // 1. The loop then passes over ids still open from an earlier round.
    counter_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter_) + 1u);
    if (counter_ == 0) counter_ = 1;
  } while (contexts_.count(counter_) != 0);
  contexts_.emplace(counter_, std::move(context));
  return counter_;
}

void DigestContextTable::Add(std::int32_t id, std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, which zlib's checksum functions answer with their start
  // value; passing it on would reset a checksum under way.
  if (bytes.empty()) return;
  const auto found = contexts_.find(id);
  if (found == contexts_.end()) return;
  DigestContext& context = *found->second;
  // Must come before the row lookup: a keyed SHA-256 context also has code 256, and that row's
  // EvpUpdate would look for an EvpDigest and throw.
  if (EvpMac* mac = std::get_if<EvpMac>(&context.state)) {
    EVP_MAC_update(mac->get(), bytes.data(), bytes.size());
    return;
  }
  FindDigestRow(context.algorithm)->update(context, bytes.data(), bytes.size());
}

// No value comes back for a discarded context, an unknown id or a failed finish; the caller cannot
// tell these apart.
std::optional<std::string> DigestContextTable::Close(std::int32_t id, bool produce) {
  if (!produce) {
    contexts_.erase(id);
    return std::nullopt;
  }
  DigestBytes digest;
  if (!Finish(id, digest)) return std::nullopt;
  return HexDigits(digest.View());
}

// Finishes a context's digest into out; false when the finishing fails.
static bool FinishContext(DigestContext& context, DigestBytes& out) {
  if (EvpMac* mac = std::get_if<EvpMac>(&context.state)) {
    // OpenSSL sets the length here and is told the buffer's size; the plain digests below take
    // their length from the row.
    return EVP_MAC_final(mac->get(), out.bytes.data(), &out.length, out.bytes.size()) == 1;
  }
  const DigestAlgorithm* row = FindDigestRow(context.algorithm);
  if (!row->finish(context, out.bytes.data())) return false;
  out.length = row->length;
  return true;
}

bool DigestContextTable::Finish(std::int32_t id, DigestBytes& out) {
  const auto found = contexts_.find(id);
  if (found == contexts_.end()) return false;
  // Taken out of the table before finishing, so the id is gone even when finishing fails, and no
  // bytes can be added to a finished context.
  const std::unique_ptr<DigestContext> context = std::move(found->second);
  contexts_.erase(found);
  return FinishContext(*context, out);
}

// Clears the whole array, whatever the digest's length, since the bytes may be a keyed digest or
// come from a secret.
DigestBytes::~DigestBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool IsDigestForm(std::int32_t form) { return form == kDigestHex || form == kDigestBase64 || form == kDigestBase64Url; }

// Any form other than the two Base64 ones gives hex, so a caller that means to refuse an unknown
// form has to ask IsDigestForm first.
std::string DigestText(std::span<const std::uint8_t> bytes, std::int32_t form) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (form) {
    case kDigestBase64:
      return codecs::Base64EncodeBytes(view, codecs::kBase64Pad);
    case kDigestBase64Url:
      return codecs::Base64EncodeBytes(view, codecs::kBase64UrlSafe);
    default:
      return HexDigits(bytes);
  }
}

// Digests the pieces as if joined, without the table or an id: "ab" and "c" give the digest of
// "abc". A null key means a plain digest, while a pointer to an empty span means HMAC with an
// empty key.
bool DigestOf(std::int32_t algorithm, const std::span<const std::uint8_t>* key,
              std::initializer_list<std::span<const std::uint8_t>> pieces, DigestBytes& out) {
  if (key != nullptr) {
    EvpMac mac = NewKeyedContext(algorithm, *key);
    if (!mac) return false;
    for (const auto piece : pieces) {
      if (!piece.empty() && EVP_MAC_update(mac.get(), piece.data(), piece.size()) != 1) return false;
    }
    return EVP_MAC_final(mac.get(), out.bytes.data(), &out.length, out.bytes.size()) == 1;
  }
  const DigestAlgorithm* row = FindDigestRow(algorithm);
  if (row == nullptr) return false;
  DigestContext context;
  context.algorithm = algorithm;
  // A failed start of a SHA-2 digest does not show here; it comes out as false from FinishContext.
  row->init(context);
  for (const auto piece : pieces) {
    if (!piece.empty()) row->update(context, piece.data(), piece.size());
  }
  return FinishContext(context, out);
}

// The one table the digest commands share, made at the first call, so an id from one command is
// valid in the others.
DigestContextTable& Digests() {
  static DigestContextTable table;
  return table;
}

std::string HexDigits(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of the byte comes first: 0xA7 gives index 10, 'a', then index 7, '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace uvo::crypto

namespace uvo::commands {

void UVO_DigestOpen(CommandCall& call) { call.ReturnLongint(crypto::Digests().Open(call.Longint(1))); }

void UVO_DigestAddText(CommandCall& call) {
  const std::u16string_view text = TextView(call.Text(2));
  if (text.empty()) return;
  // The digest covers the converted bytes, so the same text can give different digests in the two
  // character sets.
  const std::string bytes = TextToBytes(text, call.Longint(3) != 0 ? abi::kCharsetUTF8 : abi::kCharsetDefault);
  crypto::Digests().Add(call.Longint(1), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void UVO_DigestAddBLOB(CommandCall& call) {
  const HostHandle handle = *call.Blob(2);
  if (handle == nullptr || host::HostGetHandleSize(handle) <= 0) return;
  // The lock must last until Add returns, since the span points at the BLOB's own bytes.
  const LockedHandle locked(handle);
  crypto::Digests().Add(call.Longint(1), locked.Bytes());
}

// The key is the BLOB's bytes as they are; the context holds the only copy
// (OpenSSL's), cleansed when the context is closed.
void UVO_DigestOpenKeyed(CommandCall& call) {
  const HostHandle handle = *call.Blob(2);
  const LockedHandle locked(handle);
  // Tested before the bytes are used, so a refused lock gives 0, as a failed open does, and no
  // context is made.
  if (locked.Refused()) return call.ReturnLongint(0);
  call.ReturnLongint(crypto::Digests().OpenKeyed(call.Longint(1), locked.Bytes()));
}

void UVO_DigestClose(CommandCall& call) {
  // Only 1 asks for the digest; any other value drops the context and gives an empty text. The id
  // is no longer valid either way.
  const std::optional<std::string> digest = crypto::Digests().Close(call.Longint(1), call.Longint(2) == 1);
  // The digest is ASCII: each byte is its own UTF-16 unit.
  SetText(call.ResultText(), digest ? std::u16string(digest->begin(), digest->end()) : std::u16string());
}

}  // namespace uvo::commands
