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
  TlsSessionPtr PrepareClient(StreamRecord&, std::int32_t, std::string_view) override { return nullptr; }
  TlsSessionPtr PrepareServer(StreamRecord&, std::int32_t, std::int32_t) override { return nullptr; }
  void PlaceOver(TlsSession&, Transport&) override {}
  StepResult Handshake(StreamRecord&) override { return StepResult::kFailed; }
  IoResult Write(StreamRecord&, std::span<const std::uint8_t>) override { return {0, IoStatus::kFailed, 0}; }
  std::int64_t Unfinished(StreamRecord&) override { return 0; }
  IoResult Flush(StreamRecord&) override { return {}; }
#if defined(UVO_MISTYPED)
  IoResult Read(StreamRecord&, std::span<const std::uint8_t>) { return {}; }
#else
  IoResult Read(StreamRecord&, std::span<std::uint8_t>) override { return {}; }
#endif
  bool PeerClosed(StreamRecord&) override { return false; }
  std::int64_t BytesBuffered(StreamRecord&) override { return 0; }
  void SendCloseAlert(StreamRecord&) override {}
  void FreeSession(TlsSession*) noexcept override {}
};

}  // namespace

void RegisterCheckedLayer() {
  static Layer layer;
  RegisterTlsLayer(&layer);
}
