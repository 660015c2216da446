// A TLS layer written against the seam. As it stands it compiles. With
// UVO_MISTYPED, its Read takes a span of const bytes, as a slip would write
// it (without `override`, which would catch it at once): the class then
// still has a pure Read, and making the one instance the TLS layer
// registers must not compile.
#include "net/stream_table.h"
#include "net/tls_seam.h"

namespace {

using namespace uvo::net;

class Layer final : public TlsLayer {
 public:
  void SeedRandom() override {}
  void ReleaseGlobals() override {}
  TlsSessionPtr PrepareClient(StreamRecord&, std::int32_t, std::string_view) override { return nullptr; }
  TlsSessionPtr PrepareServer(StreamRecord&, std::int32_t, std::int32_t) override { return nullptr; }
  StreamState ServerHandshakeStep(StreamRecord&) override { return kClosedByPeer; }
  StreamState ClientHandshakeStep(StreamRecord&) override { return kConnecting; }
  std::int32_t Write(StreamRecord&, std::span<const std::uint8_t>) override { return -1; }
#if defined(UVO_MISTYPED)
  std::int32_t Read(StreamRecord&, std::span<const std::uint8_t>) { return 0; }
#else
  std::int32_t Read(StreamRecord&, std::span<std::uint8_t>) override { return 0; }
#endif
  std::int64_t BytesBuffered(StreamRecord&) override { return 0; }
  void SendCloseAlert(StreamRecord&) override {}
  void FreeSession(TlsSession*) noexcept override {}
};

}  // namespace

void RegisterCheckedLayer() {
  static Layer layer;
  RegisterTlsLayer(&layer);
}
