/*
 * Carries results of the crypto commands back to the host: bytes into a BLOB argument, ASCII into
 * a text record, and a host refusal as a code that is not 0, so that it cannot pass for
 * kCryptoDone.
 */
#include "crypto/crypto_results.h"

#include <openssl/crypto.h>

#include "host/host_bridge.h"
#include "host/marshal.h"

namespace uvo::crypto {

std::int32_t HostRefusal() {
  const std::int16_t error = host::LastHostError();
  return error != 0 ? error : kHostMemoryFull;
}

std::int32_t StoreBytes(const CommandCall& call, int argument, std::span<const std::uint8_t> bytes) {
  HostHandle handle = *call.Blob(argument);
  if (handle == nullptr) {
    handle = host::HostNewHandle(0);
    if (handle == nullptr) return HostRefusal();
    StoreBLOBParameter(call, argument, handle);
  }
  const auto length = static_cast<std::int32_t>(bytes.size());
  if (SetBLOBBytes(handle, bytes.data(), length) != length) return HostRefusal();
  return kCryptoDone;
}

void Wipe(void* data, std::size_t size) {
  // An empty buffer may have a null data pointer, so a size of 0 never reaches OPENSSL_cleanse.
  if (size != 0) OPENSSL_cleanse(data, size);
}

void SetAsciiText(abi::HostText* text, std::string_view ascii, bool secret) {
  std::u16string units(ascii.begin(), ascii.end());
  SetText(text, units);
  if (secret) Wipe(units);
}

}  // namespace uvo::crypto
