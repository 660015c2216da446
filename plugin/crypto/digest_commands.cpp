// The digest commands that finish as bytes or in a chosen text form, the
// one-call digests and HMACs, and the constant-time comparisons.
#include <openssl/crypto.h>

#include "crypto/crypto_results.h"
#include "crypto/digest.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::commands {
namespace {

using crypto::DigestBytes;

// The message of a one-call digest: the bytes of the BLOB argument `first`,
// then those of the text argument after it, in the character set that the
// option after that chooses. Either may be empty.
class Message {
 public:
  Message(const CommandCall& call, int first) : blob_(*call.Blob(first)), text_(TextView(call.Text(first + 1))) {
    if (!text_.empty()) bytes_ = TextToByteText(text_, call.Longint(first + 2) != 0 ? abi::kCharsetUTF8 : abi::kCharsetDefault);
  }
  // True when the host would not lock the BLOB or convert the text (a text
  // of one unit or more never converts to no bytes).
  bool Refused() const { return blob_.Refused() || (!text_.empty() && bytes_.length == 0); }
  std::span<const std::uint8_t> Blob() const { return blob_.Bytes(); }
  std::span<const std::uint8_t> Text() const { return crypto::AsBytes(bytes_.View()); }

 private:
  LockedHandle blob_;
  std::u16string_view text_;
  ByteText bytes_;
};

// The digest (key null) or HMAC of the message at argument `first`, into
// out: kCryptoDone, kCryptoUnknownAlgorithm for a code without that form,
// the host's error when it refused the message, kCryptoFailed when OpenSSL
// failed.
std::int32_t DigestMessage(const CommandCall& call, std::int32_t algorithm, const LockedHandle* key, int first,
                           DigestBytes& out) {
  const crypto::Algorithm* row = crypto::FindAlgorithm(crypto::AlgorithmKind::Digest, algorithm);
  if (row == nullptr || (key != nullptr && row->extra != 1)) return crypto::kCryptoUnknownAlgorithm;
  if (key != nullptr && key->Refused()) return crypto::HostRefusal();
  const Message message(call, first);
  if (message.Refused()) return crypto::HostRefusal();
  const std::span<const std::uint8_t> keyBytes = key != nullptr ? key->Bytes() : std::span<const std::uint8_t>();
  const bool done =
      crypto::DigestOf(algorithm, key != nullptr ? &keyBytes : nullptr, {message.Blob(), message.Text()}, out);
  return done ? crypto::kCryptoDone : crypto::kCryptoFailed;
}

// A text result: the digest in the form, or the empty text for none.
void ReturnDigestText(const CommandCall& call, const DigestBytes* digest, std::int32_t form, bool keyed) {
  if (digest == nullptr) return SetText(call.ResultText(), std::u16string_view());
  std::string text = crypto::DigestText(digest->View(), form);
  crypto::SetAsciiText(call.ResultText(), text, keyed);
  if (keyed) crypto::Wipe(text);
}

// A BLOB result: the digest's length after storing it, or the failure.
std::int32_t StoreDigest(const CommandCall& call, int argument, const DigestBytes& digest) {
  const std::int32_t stored = crypto::StoreBytes(call, argument, digest.View());
  return stored == crypto::kCryptoDone ? static_cast<std::int32_t>(digest.length) : stored;
}

}  // namespace

// An unknown form leaves the context open, so that a slip of the form does
// not lose a digest fed over many calls.
void UVO_DigestCloseText(CommandCall& call) {
  const std::int32_t form = call.Longint(2);
  DigestBytes digest;
  const bool done = crypto::IsDigestForm(form) && crypto::Digests().Finish(call.Longint(1), digest);
  ReturnDigestText(call, done ? &digest : nullptr, form, true);
}

void UVO_DigestCloseBLOB(CommandCall& call) {
  DigestBytes digest;
  if (!crypto::Digests().Finish(call.Longint(1), digest)) return call.ReturnLongint(crypto::kCryptoUnknownAlgorithm);
  call.ReturnLongint(StoreDigest(call, 2, digest));
}

void UVO_Digest(CommandCall& call) {
  const std::int32_t form = call.Longint(5);
  DigestBytes digest;
  const bool done =
      crypto::IsDigestForm(form) && DigestMessage(call, call.Longint(1), nullptr, 2, digest) == crypto::kCryptoDone;
  ReturnDigestText(call, done ? &digest : nullptr, form, false);
}

void UVO_DigestToBLOB(CommandCall& call) {
  DigestBytes digest;
  const std::int32_t result = DigestMessage(call, call.Longint(1), nullptr, 2, digest);
  call.ReturnLongint(result == crypto::kCryptoDone ? StoreDigest(call, 5, digest) : result);
}

void UVO_HMAC(CommandCall& call) {
  const std::int32_t form = call.Longint(6);
  const LockedHandle key(*call.Blob(2));
  DigestBytes digest;
  const bool done =
      crypto::IsDigestForm(form) && DigestMessage(call, call.Longint(1), &key, 3, digest) == crypto::kCryptoDone;
  ReturnDigestText(call, done ? &digest : nullptr, form, true);
}

void UVO_HMACToBLOB(CommandCall& call) {
  DigestBytes digest;
  std::int32_t result;
  {
    const LockedHandle key(*call.Blob(2));
    result = DigestMessage(call, call.Longint(1), &key, 3, digest);
  }
  call.ReturnLongint(result == crypto::kCryptoDone ? StoreDigest(call, 6, digest) : result);
}

// Equal lengths are compared in time that depends on the length alone
// (CRYPTO_memcmp); different lengths answer at once, as the length of a MAC
// or token is no secret.
void UVO_ConstantTimeEqualBLOB(CommandCall& call) {
  const LockedHandle a(*call.Blob(1));
  const LockedHandle b(*call.Blob(2));
  if (a.Refused() || b.Refused()) return call.ReturnLongint(crypto::HostRefusal());
  const bool equal = a.size() == b.size() && (a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
  call.ReturnLongint(equal ? 1 : 0);
}

void UVO_ConstantTimeEqualText(CommandCall& call) {
  const std::u16string_view a = TextView(call.Text(1));
  const std::u16string_view b = TextView(call.Text(2));
  const bool equal =
      a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
  call.ReturnLongint(equal ? 1 : 0);
}

}  // namespace uvo::commands
