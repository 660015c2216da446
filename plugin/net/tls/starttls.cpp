// UVO_StreamStartTLS: a connected plain stream becomes a TLS stream (the
// STARTTLS of SMTP, IMAP, POP3, FTP, LDAP, XMPP).
//
// Bytes sent in plain text before the upgrade must never be taken for bytes
// that came over TLS (the command injection of CVE-2011-0411): an attacker
// on the path can add a command behind the peer's "ready" answer. So the
// upgrade is refused while received bytes are pending (a client: undelivered
// in UVO or waiting in the socket; a server: undelivered in UVO, since its
// client's hello may already wait in the socket), and the stream stays
// plain for the caller to close. Plain bytes that reach the handshake are
// read by TLS as a record, which fails it: they are never delivered either.
// Likewise the upgrade is refused while output is held for sending, which
// would otherwise go out inside TLS although it was written before it.
#include <string>

#include "host/commands.h"
#include "host/host_bridge.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_io.h"
#include "net/stream_table.h"
#include "net/tls/tls_layer.h"
#include "net/tls_seam.h"

namespace uvo::tls {
namespace {

// The flag that makes the upgraded stream the server side; the other bits
// are those of connect (client) and listen (server).
constexpr std::int32_t kStartTlsServer = 0x1;

// The command's results besides 0.
enum StartTlsResult : std::int32_t {
  kNoSuchStream = -1,
  kAlreadyTls = -2,
  kListeningStream = -3,
  kDatagramStream = -4,
  kStreamNotConnected = -5,
  kOutputHeld = -6,
  kPlainInputPending = -7,
  kNoTls = -8,
};

std::int32_t CheckUpgradable(std::int32_t handle, bool server, net::StreamRecord*& record) {
  record = net::LookupStream(handle);
  if (record == nullptr) return kNoSuchStream;
  if (record->Mode() == net::kModeUdp) return kDatagramStream;
  if (record->Mode() == net::kModeTls) return kAlreadyTls;
  // A listening stream that has accepted is a connected stream like any other.
  if (record->State() == net::kListening) return kListeningStream;
  // A poll takes in what the socket reports (the peer's end, a reset).
  if (net::PollStream(record, net::kStepOnly) != net::kConnected) return kStreamNotConnected;
  if (net::HeldOutputSize(record) > 0 || net::BusyCount(handle) != 0) return kOutputHeld;
  // A client's server says nothing after its "ready" answer until the
  // client's hello: any byte is suspect. A server's client may already have
  // sent its hello, which waits in the socket: only bytes UVO took in
  // before (read along with the client's request) are refused there.
  const std::int64_t suspect = server ? net::PendingInputSize(record) : net::BytesAvailable(record);
  if (suspect > 0) return kPlainInputPending;
  return 0;
}

}  // namespace
}  // namespace uvo::tls

namespace uvo::commands {

void UVO_StreamStartTLS(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  const std::int32_t flags = call.Longint(2);
  const bool server = (flags & tls::kStartTlsServer) != 0;
  net::StreamRecord* record = nullptr;
  const std::int32_t refused = tls::CheckUpgradable(handle, server, record);
  if (refused != 0) {
    call.ReturnLongint(refused);
    return;
  }
  net::TlsLayer* layer = net::RegisteredTlsLayer();
  net::TlsSessionPtr session;
  if (layer != nullptr) {
    if (server) {
      session = layer->PrepareServer(flags & ~tls::kStartTlsServer, call.Longint(4));
      // A server without a certificate could only fail its handshake.
      if (session != nullptr && !layer->ReadyToServe(*session)) session.reset();
    } else {
      const std::string host = TextToBytes(TextView(call.Text(3)), abi::kCharsetSystem);
      // A 0 byte would cut the name short: it names no host.
      if (host.find('\0') == std::string::npos) session = layer->PrepareClient(flags, host);
    }
  }
  if (session == nullptr) {
    // The stream stays the plain stream it was.
    call.ReturnLongint(tls::kNoTls);
    return;
  }
  call.ReturnLongint(net::AttachTls(record, std::move(session), server) ? 0 : tls::kNoTls);
}

}  // namespace uvo::commands
