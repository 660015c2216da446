// FourDPackex, the plug-in's only export: life-cycle events and command
// dispatch. Nothing thrown inside a command ever reaches the host.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>

#include "entry/command_table.h"
#include "host/host_bridge.h"
#include "host/kept_buffer.h"
#include "host/lifecycle.h"
#include "net/tls_seam.h"
#include "uvo/host_abi.h"

namespace uvo {
namespace {

constexpr std::uint16_t kFirstHostWithNewInterface = 0x1601;
constexpr std::int32_t kNewInterfaceVersion = 0x1610;
constexpr std::int32_t kOldInterfaceVersion = 0x1400;

// -1 and -200: store the call-back, answer with the interface version we speak.
void ReadInitRecord(void* record) {
  auto* bytes = static_cast<std::uint8_t*>(record);
  std::int32_t hostVersion;
  std::memcpy(&hostVersion, bytes + abi::kInitHostVersionOffset, sizeof hostVersion);
  abi::HostCallback callback;
  std::memcpy(&callback, bytes + abi::kInitCallbackOffset, sizeof callback);
  host::StoreHostCallback(callback);
  const auto low = static_cast<std::uint16_t>(hostVersion & 0xFFFF);
  const std::int32_t interfaceVersion = low >= kFirstHostWithNewInterface ? kNewInterfaceVersion : kOldInterfaceVersion;
  std::memcpy(bytes + abi::kInitInterfaceVersionOffset, &interfaceVersion, sizeof interfaceVersion);
}

// The network state is emptied first; the TLS layer registers once OpenSSL
// is initialised, and its random generator is seeded.
void InitEvent() {
  net::ResetNetworkState();
  OPENSSL_init_ssl(0, nullptr);
  tls::StartTls();
  if (net::TlsLayer* tls = net::RegisteredTlsLayer()) tls->SeedRandom();
}

void DeinitEvent() {
  net::ShutdownNetwork();
  crypto::ForgetKeys();
  ReleaseKeptBuffers();
}

void Dispatch(std::int32_t selector, void* parameters, void* result) {
  if (selector == abi::kInitEvent) return InitEvent();
  if (selector == abi::kDeinitEvent) return DeinitEvent();
  const CommandSpec* command = FindCommand(selector);
  if (command == nullptr || command->handler == nullptr) return;
  CommandCall call(static_cast<void**>(parameters), result);
  command->handler(call);
}

}  // namespace
}  // namespace uvo

extern "C" __attribute__((visibility("default"))) void FourDPackex(std::int32_t selector, void* parameters,
                                                                    void* /*data*/, void* result) {
  try {
    if ((selector == uvo::abi::kInitEvent || selector == uvo::abi::kEarlyInitEvent) && parameters != nullptr) {
      uvo::ReadInitRecord(parameters);
    }
    uvo::Dispatch(selector, parameters, result);
  } catch (...) {
    // A command that failed in a way its handler did not foresee leaves its
    // result as the host gave it; the host never sees an exception.
  }
}
