// The seam between the network layer and the TLS layer.
//
// The TLS layer (plugin/net/tls/) is the one unit that touches OpenSSL. It
// implements TlsLayer and registers one instance with RegisterTlsLayer from
// tls::StartTls, which the init event calls (it initialises OpenSSL first).
// Everything the socket engine (PollStream's handshake steps) and the TLS
// transport (transport.h: application bytes, the close alert) need from
// TLS goes through that instance; nothing else in the network layer knows
// OpenSSL.
//
// With no layer registered, the network layer treats a TLS request as one it
// cannot serve: a connect or listen that needs TLS gives no stream and
// leaves nothing open, instead of handing out a stream that only pretends to
// be secure.
//
// A TLS stream's objects (connection, context reference, adapter) and what
// TLS keeps about them (its last error, whether a listening stream has its
// certificate, how far a client's handshake has come) are one TlsSession, a
// type defined only inside the TLS layer. The stream's TLS transport holds
// it in a TlsSessionPtr, whose deleter hands it back to the layer that made
// it (FreeSession): the stream owns the session, the layer knows its
// inside. Every call below works on that session, never on the stream's
// record.
//
// What the TLS layer sees of its stream is the TLS transport that holds the
// session (PlaceOver): the transport below it (where the adapter, OpenSSL's
// custom BIO, moves encrypted bytes), the stream's state to read, and the
// events it reports (the wire cut short under a session, a fatal error on
// an established one). It never sets the stream's state: its handshake step
// answers done, again wanting to read, again wanting to write, or failed,
// and the socket engine turns that into the state's event and into what
// the stream's wait watches the socket for. Nothing under the adapter
// waits, so every handshake step, read and write returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace uvo::net {

class StreamRecord;
class TlsLayer;
class TlsTransport;
struct IoResult;
enum class StepResult : std::uint8_t;

// Defined by the TLS layer; incomplete everywhere else.
class TlsSession;

// Returns a session to the layer that made it.
struct TlsSessionDeleter {
  TlsLayer* layer = nullptr;
  void operator()(TlsSession* session) const noexcept;
};
using TlsSessionPtr = std::unique_ptr<TlsSession, TlsSessionDeleter>;

class TlsLayer {
 public:
  virtual ~TlsLayer() = default;

  // --- Life cycle ---
  // Init event, after OpenSSL is initialised: add entropy to its random
  // generator.
  virtual void SeedRandom() = 0;
  // Unload, after every stream is released: the layer's process-wide
  // objects (adapter method, certificate table) go.
  virtual void ReleaseGlobals() = 0;

  // --- Making sessions ---
  // A client session for a new stream (not yet connected) that connects to
  // hostName (the name as given to connect: checked against the server's
  // certificate and sent as the server name), with the connect flags; null
  // when one cannot be made. The network layer then makes the stream a TLS
  // stream (mode kModeTls) holding the session.
  virtual TlsSessionPtr PrepareClient(std::int32_t flags, std::string_view hostName) = 0;
  // The same for a listening stream: server side, certificate by id and
  // flags. A session whose certificate could not be had yet is made all
  // the same (ReadyToServe tells).
  virtual TlsSessionPtr PrepareServer(std::int32_t flags, std::int32_t certificateId) = 0;

  // The TLS transport `stream` holds `session` from now on: the session's
  // records go through the transport below it, and what the session sees
  // of the stream (its state, the events it reports) is the transport's.
  virtual void PlaceOver(TlsSession& session, TlsTransport& stream) = 0;

  // A server session has its certificate: its listening stream may take a
  // connection.
  virtual bool ReadyToServe(const TlsSession& session) const = 0;

  // --- The step PollStream takes (through the TLS transport) ---
  // One handshake step, on the side the session was made for: kDone,
  // kWantRead or kWantWrite (not yet, and what the step waits for),
  // kFailed for good (the session keeps the reason). A failed step aborts
  // the stream (20), on either side.
  virtual StepResult Handshake(TlsSession& session) = 0;
  // The socket under a handshake failed (`error`, UVO's number: a reset) or
  // ended (0) before the handshake could finish, as the state machine's
  // probe found; the socket engine then aborts the stream (20). A layer
  // that keeps reasons keeps this one, unless the handshake's own failure
  // already gave one. By default nothing is kept.
  virtual void HandshakeLost(TlsSession& session, int error);

  // --- Application bytes, for the stream layer ---
  // One non-blocking write: Done with the bytes taken (a record or more),
  // Again (nothing taken), Closed or Failed (the session keeps the reason).
  // Never waits. Bytes that TLS took but the socket did not stay with the
  // session (Unfinished) and go out before any later bytes, at the next
  // Write, Flush or Read; a caller may offer anything next.
  virtual IoResult Write(TlsSession& session, std::span<const std::uint8_t> bytes) = 0;
  // Bytes a Write took that have not reached the socket yet.
  virtual std::int64_t Unfinished(TlsSession& session) = 0;
  // Sends what Unfinished counts as far as the socket takes it: Done once
  // nothing is left, Again, Closed or Failed. Never waits.
  virtual IoResult Flush(TlsSession& session) = 0;
  // One non-blocking read of at most buffer.size() decrypted bytes; Closed
  // once the peer's close alert (or its end of the connection) is read.
  virtual IoResult Read(TlsSession& session, std::span<std::uint8_t> buffer) = 0;
  // True once the peer's close alert has been read.
  virtual bool PeerClosed(TlsSession& session) = 0;
  // Decrypted bytes TLS holds now, after letting it process records that
  // have arrived (never waits).
  virtual std::int64_t BytesBuffered(TlsSession& session) = 0;

  // --- Ending ---
  // Sends the close alert once, without waiting for the peer's.
  virtual void SendCloseAlert(TlsSession& session) = 0;
  // Frees a session this layer made (through TlsSessionDeleter only).
  virtual void FreeSession(TlsSession* session) noexcept = 0;

 protected:
  // Wraps a session this layer made so that it comes back here.
  TlsSessionPtr Own(TlsSession* session) { return TlsSessionPtr(session, TlsSessionDeleter{this}); }
};

// Makes `layer` the TLS layer of every TLS stream opened from now on (null:
// none). Streams keep the layer that made their session.
void RegisterTlsLayer(TlsLayer* layer);
TlsLayer* RegisteredTlsLayer();


}  // namespace uvo::net

namespace uvo::tls {
// Init event, once the network state is emptied: OpenSSL is initialised,
// the TLS layer registers itself (net::RegisterTlsLayer) and seeds
// OpenSSL's random generator.
void StartTls();
}  // namespace uvo::tls
