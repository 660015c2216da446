// FourDPackex, the plug-in's only export: life-cycle events and command
// dispatch. Nothing thrown inside a command ever reaches the host.
#include <cstdint>
#include <cstring>

#include "crypto/crypto_life.h"
#include "entry/command_table.h"
#include "host/host_bridge.h"
#include "host/kept_buffer.h"
#include "net/network.h"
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

// What each subsystem does on the host's life-cycle events, in the order
// the events need: at init the network state is emptied first, then the
// TLS layer initialises OpenSSL and registers itself with the network
// layer; at deinit the streams go first (their TLS objects with them), then
// the keys, then the buffers kept for the host. Each subsystem declares its
// own calls; none of them knows this table.
struct LifeCycle {
  void (*init)();
  void (*deinit)();
};
constexpr LifeCycle kSubsystems[] = {
    {net::ResetNetworkState, net::ShutdownNetwork},
    {tls::StartTls, nullptr},
    {nullptr, crypto::ForgetKeys},
    {nullptr, ReleaseKeptBuffers},
};

void InitEvent() {
  for (const LifeCycle& subsystem : kSubsystems) {
    if (subsystem.init != nullptr) subsystem.init();
  }
}

void DeinitEvent() {
  for (const LifeCycle& subsystem : kSubsystems) {
    if (subsystem.deinit != nullptr) subsystem.deinit();
  }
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
