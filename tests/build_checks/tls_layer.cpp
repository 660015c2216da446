// A TLS layer written against the seam. As it stands it compiles. With
// UVO_MISTYPED, its Read takes a span of const bytes, as a slip would write
// it (without `override`, which would catch it at once): the class then
// still has a pure Read, and making the one instance the TLS layer
// registers must not compile.
#include "net/stream_table.h"
#include "net/tls_seam.h"
#include "net/wire.h"

namespace {

using namespace uvo::net;

class Layer final : public TlsLayer {
 public:
  void SeedRandom() override {}
  void ReleaseGlobals() override {}
  TlsSessionPtr PrepareClient(std::int32_t, std::string_view) override { return nullptr; }
  TlsSessionPtr PrepareServer(std::int32_t, std::int32_t) override { return nullptr; }
  void PlaceOver(TlsSession&, TlsTransport&) override {}
  bool ReadyToServe(const TlsSession&) const override { return false; }
  StepResult Handshake(TlsSession&) override { return StepResult::kFailed; }
  IoResult Write(TlsSession&, std::span<const std::uint8_t>) override { return {0, IoStatus::kFailed, 0}; }
  std::int64_t Unfinished(TlsSession&) override { return 0; }
  IoResult Flush(TlsSession&) override { return {}; }
#if defined(UVO_MISTYPED)
  IoResult Read(TlsSession&, std::span<const std::uint8_t>) { return {}; }
#else
  IoResult Read(TlsSession&, std::span<std::uint8_t>) override { return {}; }
#endif
  bool PeerClosed(TlsSession&) override { return false; }
  std::int64_t BytesBuffered(TlsSession&) override { return 0; }
  void SendCloseAlert(TlsSession&) override {}
  void FreeSession(TlsSession*) noexcept override {}
};

}  // namespace

void RegisterCheckedLayer() {
  static Layer layer;
  RegisterTlsLayer(&layer);
}
