#include "crypto/cipher.h"

#include <mcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::crypto {
namespace {

// Cipher codes, the libmcrypt algorithm each names, and the longest key used
// (0: the algorithm's own largest key size).
struct CipherEntry {
  std::int32_t code;
  const char* algorithm;
  int keyLimit;
};
constexpr CipherEntry kCiphers[] = {
    {1, "des", 0},       {2, "tripledes", 0}, {3, "threeway", 0},      {8, "cast-128", 0},
    {10, "twofish", 16}, {14, "blowfish", 16}, {15, "blowfish", 24},   {16, "blowfish", 32},
    {25, "rijndael-128", 32}, {28, "enigma", 0},
};

// Mode numbers 0 to 4. The block modes decrypt whole blocks only: a
// ciphertext that ends inside a block was cut or was never theirs.
struct ModeEntry {
  const char* name;
  bool wholeBlocks;
};
constexpr ModeEntry kModes[] = {{"cbc", true}, {"ecb", true}, {"cfb", false}, {"ofb", false}, {"nofb", false}};

const CipherEntry* FindCipher(std::int32_t code) {
  for (const auto& c : kCiphers) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

struct ModuleCloser {
  void operator()(CRYPT_STREAM* td) const { mcrypt_module_close(td); }
};
using Module = std::unique_ptr<CRYPT_STREAM, ModuleCloser>;

// Keeps the key schedule only while the module is initialised.
class InitialisedModule {
 public:
  explicit InitialisedModule(MCRYPT td) : td_(td) {}
  ~InitialisedModule() { mcrypt_generic_deinit(td_); }
  InitialisedModule(const InitialisedModule&) = delete;
  InitialisedModule& operator=(const InitialisedModule&) = delete;

 private:
  MCRYPT td_;
};

// Scrubs key material before its memory goes back to the allocator.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

std::int32_t CipherBLOB(abi::HostHandle blob, std::u16string_view key, std::u16string_view iv,
                        std::int32_t cipher, std::int32_t mode, bool decrypt, std::int32_t charset,
                        bool stripZeros) {
  if (blob == nullptr) return 0;
  const std::int64_t size = host::HostGetHandleSize(blob);
  if (size <= 0) return 0;
  const CipherEntry* entry = FindCipher(cipher);
  if (entry == nullptr) return kCipherUnknown;
  if (mode < 0 || mode > 4) return kCipherModeUnknown;

  const Module module(mcrypt_module_open(const_cast<char*>(entry->algorithm), nullptr,
                                         const_cast<char*>(kModes[mode].name), nullptr));
  if (module == nullptr) return kCipherOpenFailed;
  MCRYPT td = module.get();

  std::string keyBytes = TextToBytes(key, charset);
  const std::string ivBytes = TextToBytes(iv, charset);

  // The vector buffer is the mode's IV size, zero-filled; a shorter vector
  // fills its start. A longer one is cut to the IV size, the way a key
  // longer than the cipher takes is cut to its leading bytes.
  const int ivSize = std::max(mcrypt_enc_get_iv_size(td), 0);
  std::string ivBuffer(static_cast<std::size_t>(ivSize) + 1, '\0');
  std::memcpy(ivBuffer.data(), ivBytes.data(), std::min(ivBytes.size(), static_cast<std::size_t>(ivSize)));

  const int limit = entry->keyLimit != 0 ? entry->keyLimit : mcrypt_enc_get_key_size(td);
  const int keyLength = static_cast<int>(std::min<std::size_t>(keyBytes.size(), static_cast<std::size_t>(std::max(limit, 0))));
  const int init = mcrypt_generic_init(td, keyBytes.data(), keyLength, ivBuffer.data());
  Wipe(keyBytes);
  if (init != 0) return init;
  const InitialisedModule initialised(td);

  std::int64_t length = size;
  const std::int64_t block = mcrypt_enc_get_block_size(td);
  if (!decrypt) {
    if (block > 1 && length % block != 0) {
      const std::int64_t padded = (length / block + 1) * block;
      // A BLOB the host cannot grow stays as it was; the host's error says why.
      if (padded > kMaxBytes || !host::HostSetHandleSize(blob, padded)) {
        const std::int16_t error = host::LastHostError();
        return error != 0 ? error : kCipherModeUnknown;
      }
      length = padded;
    }
    const LockedHandle locked(blob);
    if (locked.Refused()) {
      // Shrinking back drops the padding: the BLOB is as it was.
      const std::int16_t error = host::LastHostError();
      if (length != size) host::HostSetHandleSize(blob, size);
      return error;
    }
    if (length != size) std::memset(locked.data() + size, 0, static_cast<std::size_t>(length - size));
    return mcrypt_generic(td, locked.data(), static_cast<int>(length));
  }
  if (kModes[mode].wholeBlocks && block > 1 && length % block != 0) return kCipherPartialBlock;

  std::int32_t result;
  std::int64_t keep = length;
  {
    const LockedHandle locked(blob);
    if (locked.data() == nullptr) return host::LastHostError();
    result = mdecrypt_generic(td, locked.data(), static_cast<int>(length));
    if (stripZeros) {
      while (keep > 0 && locked.data()[keep - 1] == 0) --keep;
      if (keep == 0) keep = length;  // all zero: the BLOB keeps its size
    }
  }
  if (keep != length) host::HostSetHandleSize(blob, keep);
  return result;
}

}  // namespace uvo::crypto

namespace uvo::commands {
namespace {

std::int32_t CharsetOption(std::int32_t option) { return option != 0 ? abi::kCharsetUTF8 : abi::kCharsetDefault; }

void CipherCommand(CommandCall& call, bool decrypt) {
  call.ReturnLongint(crypto::CipherBLOB(*call.Blob(1), TextView(call.Text(2)), TextView(call.Text(5)),
                                        call.Longint(3), call.Longint(4), decrypt, CharsetOption(call.Longint(6)),
                                        false));
}

}  // namespace

void UVO_EncryptBLOB(CommandCall& call) { CipherCommand(call, false); }

// A ciphertext of cbc or ecb that is not a whole number of blocks gives
// kCipherPartialBlock (-7) and stays as it is.
void UVO_DecryptBLOB(CommandCall& call) { CipherCommand(call, true); }

void UVO_EncryptText(CommandCall& call) {
  const std::int32_t charset = CharsetOption(call.Longint(7));
  HostHandle blob = *call.Blob(6);
  if (blob == nullptr) {
    blob = host::HostNewHandle(0);
    if (blob == nullptr) {
      call.ReturnLongint(host::LastHostError());
      return;
    }
    StoreBLOBParameter(call, 6, blob);
  } else {
    host::HostSetHandleSize(blob, 0);
  }
  const std::u16string_view plaintext = TextView(call.Text(1));
  if (plaintext.empty()) {
    call.ReturnLongint(0);
    return;
  }
  // A plaintext that converts to no bytes (the host's converter failed) is
  // a failure too, not an empty ciphertext.
  const std::string bytes = TextToBytes(plaintext, charset);
  if (bytes.empty() || SetBLOBBytes(blob, bytes.data(), static_cast<std::int32_t>(bytes.size())) == kBLOBFailed) {
    call.ReturnLongint(host::LastHostError() != 0 ? host::LastHostError() : crypto::kCipherModeUnknown);
    return;
  }
  call.ReturnLongint(crypto::CipherBLOB(blob, TextView(call.Text(2)), TextView(call.Text(5)), call.Longint(3),
                                        call.Longint(4), false, charset, true));
}

// After any failure, kCipherPartialBlock (-7) for a cbc or ecb ciphertext
// that is not a whole number of blocks among them, the BLOB is untouched and
// the text holds its undecrypted bytes read as text.
void UVO_DecryptToText(CommandCall& call) {
  const std::int32_t charset = CharsetOption(call.Longint(7));
  const HostHandle blob = *call.Blob(1);
  HostText* out = call.Text(6);
  if (blob == nullptr || host::HostGetHandleSize(blob) <= 0) {
    SetText(out, std::u16string_view());
    call.ReturnLongint(0);
    return;
  }
  const std::int32_t result = crypto::CipherBLOB(blob, TextView(call.Text(2)), TextView(call.Text(5)),
                                                 call.Longint(3), call.Longint(4), true, charset, true);
  {
    const LockedHandle locked(blob);
    SetText(out, BytesToText(locked.View(), charset));
  }
  call.ReturnLongint(result);
}

}  // namespace uvo::commands
