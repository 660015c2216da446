#include "net/tls/tls_layer.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <new>
#include <span>
#include <cerrno>
#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/stream_state.h"
#include "net/tls/openssl_owners.h"
#include "net/tls/server_contexts.h"
#include "net/tls/key_log.h"
#include "net/tls/session_cache.h"
#include "net/tls/tls_options.h"
#include "net/tls_seam.h"
#include "net/transport.h"
#include "platform/entropy.h"
#include "platform/socket.h"

namespace uvo::tls {

using net::StreamRecord;
using net::TlsSession;
using net::TlsTransport;

namespace {

// What the adapter BIO knows besides its session: whether the wire reached
// its end, the real failure behind a -1 (0 = none), and whether the peer's
// close alert arrived. Like curl's filter context, it keeps the exact
// result of the call below, which OpenSSL sees only as retry flags.
struct AdapterState {
  TlsSession* session = nullptr;  // whose facts it keeps, and through it the stream
  bool endOfStream = false;
  bool closeAlert = false;
  int failure = 0;
};

AdapterState* StateOf(BIO* bio) { return static_cast<AdapterState*>(BIO_get_data(bio)); }

// The wire ended (its end or a reset) under an established session whose
// peer never sent its close alert: the bytes may have been cut short, so the
// stream is aborted (20), never closed cleanly (14), and the reason is kept
// for UVO_TLSErrorText. During the handshake an end is a handshake failure,
// and once the close alert has been read nothing more is due.
void NoteWireEnd(const AdapterState& state) {
  TlsSession& session = *state.session;
  SSL* connection = session.Connection();
  if (SSL_is_init_finished(connection) == 0 || (SSL_get_shutdown(connection) & SSL_RECEIVED_SHUTDOWN) != 0) return;
  session.lastTlsError = kTruncatedError;
  session.Report(net::StreamEvent::kTruncated);
}

AdapterState* StateOf(SSL* connection) {
  BIO* bio = connection != nullptr ? SSL_get_rbio(connection) : nullptr;
  return bio != nullptr ? StateOf(bio) : nullptr;
}

// The TLS transport above the adapter, once the session is placed on a
// stream (PlaceOver); none before.
TlsTransport* StreamOf(const AdapterState* state) {
  return state != nullptr && state->session != nullptr ? state->session->stream : nullptr;
}

// A TLS 1.3 server writing a session ticket, after the handshake proper:
// OpenSSL takes a ticket that meets a connection the client has left as
// sent (it looks at the system's error of the failed write: EPIPE or
// ECONNRESET in errno, WSAECONNRESET for GetLastError on Windows, which
// the layer below leaves as the failed send left it).
bool WritingTicket(const AdapterState& state) {
  SSL* connection = state.session->Connection();
  return connection != nullptr && SSL_is_server(connection) == 1 && SSL_version(connection) == TLS1_3_VERSION &&
         SSL_get_state(connection) == TLS_ST_SW_SESSION_TICKET;
}

// Encrypted bytes out: one non-blocking send through the transport below
// TLS; "again" becomes the retry flag, so that OpenSSL returns WANT_WRITE
// and the caller comes back later.
int AdapterWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  AdapterState* state = StateOf(bio);
  TlsTransport* stream = StreamOf(state);
  if (stream == nullptr || length <= 0) return 0;
  // An aborted stream stays aborted: the alert OpenSSL sends about a
  // connection that failed meets a broken pipe, which is no news.
  const net::BrokenPipeHold hold = stream->HoldBrokenPipe(stream->State() == net::kAborted);
  // A ticket that finds the client gone is no news either: the stream's
  // reads find how it ended (stream_state.h's SendLossHold).
  const net::SendLossHold ticket = stream->HoldSendLoss(WritingTicket(*state));
  const net::IoResult r = stream->Below().Send(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
  if (r.status == net::IoStatus::kDone) return static_cast<int>(r.bytes);
  if (r.status == net::IoStatus::kAgain) {
    BIO_set_retry_write(bio);
  } else {
    state->failure = r.error;
  }
  return -1;
}

int AdapterRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  AdapterState* state = StateOf(bio);
  TlsTransport* stream = StreamOf(state);
  if (stream == nullptr || length <= 0) return 0;
  const net::IoResult r =
      stream->Below().Receive(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(length)));
  switch (r.status) {
    case net::IoStatus::kDone: return static_cast<int>(r.bytes);
    case net::IoStatus::kClosed:
      // The peer closed the connection: a real end, not a reason to wait.
      state->endOfStream = true;
      NoteWireEnd(*state);
      return 0;
    case net::IoStatus::kAgain: BIO_set_retry_read(bio); return -1;
    case net::IoStatus::kFailed:
      state->failure = r.error;
      if (stream->State() == net::kAborted) NoteWireEnd(*state);
      return -1;
  }
  return -1;
}

int AdapterPuts(BIO* bio, const char* text) { return AdapterWrite(bio, text, static_cast<int>(std::strlen(text))); }

long AdapterControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    // Nothing waits between the adapter and the socket.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: {
      const AdapterState* state = StateOf(bio);
      return state != nullptr && state->endOfStream ? 1 : 0;
    }
    default: return 0;
  }
}

int AdapterCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int AdapterDestroy(BIO* bio) {
  delete StateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BioMethodPtr& AdapterMethodSlot() {
  static BioMethodPtr method;
  return method;
}

// The adapter method, made on first use.
const BIO_METHOD* AdapterMethod() {
  BioMethodPtr& method = AdapterMethodSlot();
  if (method != nullptr) return method.get();
  // OpenSSL hands out at most 128 BIO type numbers per process: the one
  // taken first serves every method made after an unload and a new init.
  static const int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BioMethodPtr made(BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, kAdapterLabel));
  if (made == nullptr || BIO_meth_set_write(made.get(), AdapterWrite) != 1 ||
      BIO_meth_set_read(made.get(), AdapterRead) != 1 || BIO_meth_set_puts(made.get(), AdapterPuts) != 1 ||
      BIO_meth_set_gets(made.get(), AdapterRead) != 1 || BIO_meth_set_ctrl(made.get(), AdapterControl) != 1 ||
      BIO_meth_set_create(made.get(), AdapterCreate) != 1 || BIO_meth_set_destroy(made.get(), AdapterDestroy) != 1) {
    return nullptr;
  }
  method = std::move(made);
  return method.get();
}

// The SSL's ex_data slot that names its session.
int SessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsSession* SessionOf(SSL* connection) {
  const int index = SessionIndex();
  return index >= 0 ? static_cast<TlsSession*>(SSL_get_ex_data(connection, index)) : nullptr;
}

// A connection with an adapter BIO for reading and writing (the SSL owns
// the BIO, the BIO its AdapterState); the session that takes it names
// itself in both (Make).
SslPtr NewConnection(SSL_CTX* context) {
  const BIO_METHOD* method = AdapterMethod();
  if (method == nullptr || SessionIndex() < 0) return nullptr;
  SslPtr connection(SSL_new(context));
  if (connection == nullptr) return nullptr;
  BioPtr bio(BIO_new(method));
  if (bio == nullptr) return nullptr;
  auto* state = new (std::nothrow) AdapterState{};
  if (state == nullptr) return nullptr;
  BIO_set_data(bio.get(), state);
  SSL_set_bio(connection.get(), bio.get(), bio.get());  // one reference, now the SSL's
  bio.release();
  // A write goes out a record at a time, and its retry after WANT_WRITE
  // comes from the session's own copy of the bytes, which moves as it
  // shrinks.
  SSL_set_mode(connection.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return connection;
}

// Host names compare as DNS compares them: ASCII letters without regard to
// case, every other byte as it is.
bool SameHostName(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// Chooses the server context by the name the client asks for.
int HostNameCallback(SSL* connection, int* alert, void* argument);

// ALPN on a server: the first of the stream's protocols (its order of
// preference) that the client offers; none in common, or a stream that
// set none: no protocol, and the handshake goes on.
int SelectApplicationProtocol(SSL* connection, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* offered, unsigned int offeredLength, void* /*argument*/) {
  const TlsSession* session = SessionOf(connection);
  if (session == nullptr || session->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, session->alpn.data(), static_cast<unsigned int>(session->alpn.size()),
                            offered, offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// What every server context gets before its certificate: the host-name
// call-back, the flags' protocol options, read-ahead and the default suites.
void ConfigureServer(SSL_CTX* context, std::int32_t flags) {
  SSL_CTX_set_tlsext_servername_callback(context, HostNameCallback);
  SSL_CTX_set_alpn_select_cb(context, SelectApplicationProtocol, nullptr);
  InstallKeyLog(context);
  ApplyFlagOptions(context, flags);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_cipher_list(context, kDefaultServerCiphers);
}

// Chooses the server context by the name the client asks for.
int HostNameCallback(SSL* connection, int* alert, void* /*argument*/) {
  const TlsSession* session = SessionOf(connection);
  if (session == nullptr || (session->listenFlags & (kSelectByHostName | kUnknownHostNameFatal)) == 0) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  const HostCertificateMap& table = ServerCertificateTable();
  const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
  if (table.empty() || name == nullptr || *name == '\0') return SSL_TLSEXT_ERR_NOACK;
  for (const auto& [id, entry] : table) {
    if (!SameHostName(entry.hostName, name)) continue;
    if (id == session->certificateId || SSL_set_SSL_CTX(connection, entry.context.get()) == entry.context.get()) {
      return SSL_TLSEXT_ERR_OK;
    }
    break;  // the switch did not take: the name counts as unknown
  }
  if ((session->listenFlags & kUnknownHostNameFatal) != 0) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// "Again", by what OpenSSL waits for.
net::StepResult Again(int reason) {
  return reason == SSL_ERROR_WANT_WRITE ? net::StepResult::kWantWrite : net::StepResult::kWantRead;
}


// The cache key of a client stream about to begin its handshake: the
// server (host name or address, port) and every setting that decides what
// the handshake checks or may agree on. Empty when the stream takes no part
// in the cache (a client certificate, or no peer known).
std::string SessionKey(const TlsSession& session, SSL* connection) {
  if (SSL_get_certificate(connection) != nullptr || session.stream == nullptr) return {};
  platform::Endpoint peer;
  if (!platform::PeerEndpoint(session.stream->Socket(), peer)) return {};
  std::string key = session.hostName.empty() ? net::EndpointText(peer) : session.hostName;
  key += '\0';
  key += std::to_string(peer.port);
  key += '\0';
  key += std::to_string(SSL_get_options(connection));
  key += '\0';
  key += std::to_string(ClientTrustLoads());
  key += '\0';
  if (const unsigned char* pin = PinOf(connection)) key.append(reinterpret_cast<const char*>(pin), kPinLength);
  key += '\0';
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(connection);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    key += std::to_string(SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ciphers, i)));
    key += ',';
  }
  return key;
}

// OpenSSL's new-session call-back of client contexts: a session (under TLS
// 1.3 each ticket, which may come after the handshake) goes into the cache
// under its stream's key. 0: OpenSSL keeps its reference (the cache takes
// one of its own).
int NewClientSession(SSL* connection, SSL_SESSION* made) {
  const TlsSession* session = SessionOf(connection);
  if (session != nullptr && !session->cacheKey.empty()) KeepSession(session->cacheKey, made);
  return 0;
}

// Before a client's first handshake step: the trust it verifies with
// (none for a pinned stream, whose pin decides alone), and a session to
// offer (one given with UVO_TLSOfferSession, else the cache's). False when
// the trust cannot be loaded (the reason is in lastTlsError).
//
// The socket sends small writes at once (TCP_NODELAY), as curl's and
// browsers' do: a resumed handshake ends with the client's Finished, which
// the server need not answer, and the request written after it would
// otherwise wait for the server's delayed acknowledgement (40 ms).
bool BeginClientHandshake(TlsSession& session) {
  session.begun = true;
  if (session.stream != nullptr) platform::SetNoDelay(session.stream->Socket());
  SSL* connection = session.Connection();
  if (!IsPinned(connection)) {
    X509_STORE* store = ClientTrustStore(session.lastTlsError);
    if (store == nullptr || SSL_set1_verify_cert_store(connection, store) != 1) return false;
  }
  if (!SessionCacheOn()) return true;
  session.cacheKey = SessionKey(session, connection);
  if (session.cacheKey.empty() || SSL_get_session(connection) != nullptr) return true;
  const SslSessionPtr cached = TakeCachedSession(session.cacheKey);
  if (cached != nullptr) SSL_set_session(connection, cached.get());
  ERR_clear_error();
  return true;
}

// OpenSSL's code for a system error (ERR_LIB_SYS with the platform's own
// number), so that UVO_TLSErrorText gives the system's text ("Connection
// reset by peer"). Such a code has the high bit set: it reads negative.
std::int32_t SystemErrorCode(int uvoError) {
  const auto native = static_cast<unsigned long>(platform::PlatformErrorOf(uvoError));
  return static_cast<std::int32_t>(ERR_SYSTEM_FLAG | (native & ERR_SYSTEM_MASK));
}

// Forgets the adapter's last failure before an OpenSSL call, so that what it
// holds afterwards is that call's.
void ForgetFailure(SSL* connection) {
  if (AdapterState* state = StateOf(connection)) state->failure = 0;
}

// A handshake that can never finish: the stream is aborted (20), never
// closed (14), whichever side it is on and however it failed. The reason is
// OpenSSL's (an alert, a verification, a protocol error, "unexpected eof
// while reading" for a peer that ended), or when OpenSSL queued none
// (`reasonKept` false) the socket's: the system error of a reset, or the
// unexpected end.
net::StepResult FailHandshake(TlsSession& session, bool reasonKept) {
  if (!reasonKept) {
    const AdapterState* state = StateOf(session.Connection());
    session.lastTlsError = state != nullptr && state->failure != 0 ? SystemErrorCode(state->failure) : kTruncatedError;
  }
  return net::StepResult::kFailed;
}

// A handshake that finished on a connection the wire already saw end under
// it inside the same step (a reset read behind the peer's last flight, with
// read-ahead): the stream is aborted all the same, and keeps the socket's
// reason, as a handshake that failed on it would.
// The socket's reason is the first failure that stopped the stream (a
// write after it, such as a session ticket's, meets a broken pipe).
void KeepLostReason(TlsSession& session) {
  if (session.State() != net::kAborted || session.lastTlsError != 0) return;
  const int socketError = session.stream != nullptr ? session.stream->SocketError() : 0;
  session.lastTlsError = socketError != 0 ? SystemErrorCode(socketError) : kTruncatedError;
}

// A fatal error on an established session (an alert from the peer, a record
// that does not decrypt or does not belong, a renegotiation refused): the
// session is dead whatever TCP still does, so the stream is aborted (20)
// with the reason, never left in 8 or taken for the peer's close (14).
void NoteFatal(TlsSession& session, int reason) {
  if (reason == SSL_ERROR_SSL) session.Report(net::StreamEvent::kSessionFailed);
}

}  // namespace

void SeedRandom() {
  const std::clock_t processorTime = platform::ProcessorTime();
  RAND_add(&processorTime, sizeof processorTime, 32.0);
  const std::tm utc = platform::CurrentUtcFields();
  RAND_add(&utc, sizeof utc, 288.0);
  const std::uint32_t processId = platform::ProcessId();
  RAND_add(&processId, sizeof processId, 32.0);
  std::array<unsigned char, 64> memory{};
  const std::size_t n = platform::MemoryStatus(memory.data(), memory.size());
  if (n > 0) RAND_add(memory.data(), static_cast<int>(n), 512.0);
}

std::int32_t LoadCertificate(StreamRecord* record, std::string_view certificate, std::string_view key,
                             std::string_view password, std::string_view chain) {
  SeedRandom();
  if (record == nullptr) {
    SetDefaultServerCertificate(certificate, key, password, chain);
    ForgetServerContexts();
    return 0;
  }
  TlsSession* session = SessionOf(*record);
  if (session == nullptr) return -2;
  CertificateFiles files;
  files.certificate = certificate;
  files.key = key;
  files.password.Assign(password);
  files.chain = chain;
  const std::int32_t result = LoadCertificateInto(session->Connection(), files, session->lastTlsError);
  if (result == 0) session->certificateReady = true;
  return result;
}

namespace {

// The TLS layer UVO registers through the seam.
class OpenSslTlsLayer final : public net::TlsLayer {
 public:
  void SeedRandom() override { tls::SeedRandom(); }

  void ReleaseGlobals() override {
    AdapterMethodSlot().reset();
    ForgetServerContexts();
    ForgetSessions();
    SetSessionCache(true);
    StopKeyLog();
    UnloadLegacyProvider();
    ReleaseCertificates();
  }

  net::TlsSessionPtr PrepareClient(std::int32_t flags, std::string_view hostName) override {
    ERR_clear_error();
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (context == nullptr) return nullptr;
    ApplyFlagOptions(context.get(), flags);
    SSL_CTX_set_read_ahead(context.get(), 1);
    // The trust goes in when the handshake begins (ClientTrustStore).
    if (!ClientTrustUsable()) return nullptr;
    ApplyClientTrust(context.get());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context.get(), NewClientSession);
    InstallKeyLog(context.get());
    SslPtr connection = NewConnection(context.get());
    if (connection == nullptr) return nullptr;
    if (!hostName.empty()) {
      // An address literal ("192.0.2.1", "::1", "[::1]") is checked as an
      // address, never as a name, and is not sent as the server name.
      const std::string name(net::WithoutBrackets(hostName));
      if (net::IsAddressLiteral(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection.get()), name.c_str()) != 1) return nullptr;
      } else {
        // Names are matched against the subject alternative names alone, as
        // browsers do: a certificate that names its host only in the common
        // name is refused.
        SSL_set_hostflags(connection.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        if (SSL_set1_host(connection.get(), name.c_str()) != 1) return nullptr;
        // A server that hosts several names picks the certificate by this one.
        if (SSL_set_tlsext_host_name(connection.get(), name.c_str()) != 1) return nullptr;
      }
    }
    ERR_clear_error();
    net::TlsSessionPtr made = Make(std::move(context), std::move(connection));
    if (made != nullptr) made->hostName = net::WithoutBrackets(hostName);
    return made;
  }

  net::TlsSessionPtr PrepareServer(std::int32_t flags, std::int32_t certificateId) override {
    ERR_clear_error();
    // What the session learns before it exists: its certificate and the
    // reason a default one could not be had.
    bool certificateReady = false;
    std::int32_t chosenId = 0;
    std::int32_t lastTlsError = 0;
    SslContextPtr context;
    const HostCertificateMap& table = ServerCertificateTable();
    if (!table.empty() && (flags & (kSelectByHostName | kUnknownHostNameFatal)) != 0) {
      chosenId = -1;
      const auto entry = table.find(certificateId);
      if (entry != table.end()) {
        context = ShareContext(entry->second.context.get());
        if (context != nullptr) {
          certificateReady = true;
          chosenId = certificateId;
        }
      }
    }
    if (context != nullptr) {
      ConfigureServer(context.get(), flags);
    } else {
      // Streams presenting the default certificate share a kept context
      // that already holds it (server_contexts.h).
      tls::SeedRandom();
      DefaultServerContext kept = ServerContextForDefault(flags, ConfigureServer);
      if (kept.context == nullptr) return nullptr;
      context = std::move(kept.context);
      // A default that failed to load gives no result: the stream keeps
      // certificateReady false and does not accept until it is given a
      // certificate; the reason waits in lastTlsError for UVO_TLSErrorText.
      certificateReady = kept.certificateReady;
      if (!kept.certificateReady && kept.lastTlsError != 0) lastTlsError = kept.lastTlsError;
    }
    ERR_clear_error();
    SslPtr connection = NewConnection(context.get());
    if (connection == nullptr) return nullptr;
    net::TlsSessionPtr made = Make(std::move(context), std::move(connection));
    if (made != nullptr) {
      made->listenFlags = flags;
      made->certificateId = chosenId;
      made->certificateReady = certificateReady;
      made->lastTlsError = lastTlsError;
    }
    return made;
  }

  void PlaceOver(TlsSession& session, TlsTransport& stream) override { session.stream = &stream; }

  bool ReadyToServe(const TlsSession& session) const override { return session.certificateReady; }

  net::StepResult Handshake(TlsSession& session) override {
    SSL* connection = session.Connection();
    return SSL_is_server(connection) == 1 ? ServerStep(session, connection) : ClientStep(session, connection);
  }

  // The reason only: the socket engine aborts the stream.
  void HandshakeLost(TlsSession& session, int error) override {
    if (session.State() == net::kAborted && session.lastTlsError != 0) return;  // the step's own reason stands
    session.lastTlsError = error != 0 ? SystemErrorCode(error) : kTruncatedError;
  }

  net::IoResult Write(TlsSession& session, std::span<const std::uint8_t> bytes) override {
    if (const net::IoResult held = Finish(session); held.status != net::IoStatus::kDone) return held;
    if (bytes.empty()) return {};
    ERR_clear_error();
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 2147483647));
    const int r = SSL_write(session.Connection(), bytes.data(), length);
    if (r > 0) return {r, net::IoStatus::kDone, 0};
    const net::IoResult outcome = Outcome(session, r);
    if (outcome.status != net::IoStatus::kAgain) return outcome;
    // Sealed or not, these exact bytes are owed to the next SSL_write: the
    // session keeps them and they count as taken.
    session.unfinished.assign(bytes.begin(), bytes.begin() + length);
    return {length, net::IoStatus::kDone, 0};
  }

  std::int64_t Unfinished(TlsSession& session) override { return static_cast<std::int64_t>(session.unfinished.size()); }

  net::IoResult Flush(TlsSession& session) override { return Finish(session); }

  net::IoResult Read(TlsSession& session, std::span<std::uint8_t> buffer) override {
    SSL* connection = session.Connection();
    if (buffer.empty()) return {0, net::IoStatus::kAgain, 0};
    // The peer may wait for the rest of an unfinished write before it
    // answers: it goes on as far as the socket takes it.
    if (!session.unfinished.empty()) Finish(session);
    ERR_clear_error();
    const int r = SSL_read(connection, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 2147483647)));
    if (r > 0) {
      KeepTlsError(session.lastTlsError);
      return {r, net::IoStatus::kDone, 0};
    }
    return Outcome(session, r);
  }

  std::int64_t BytesBuffered(TlsSession& session) override {
    SSL* connection = session.Connection();
    // Before the handshake is done a peek would run it outside the state
    // machine (and on a listening stream, read from no connection at all).
    if (SSL_is_init_finished(connection) == 0) return 0;
    SSL_set_read_ahead(connection, 1);
    char byte;
    ERR_clear_error();
    const int r = SSL_peek(connection, &byte, 1);
    if (r <= 0) {
      const int reason = SSL_get_error(connection, r);
      if (reason == SSL_ERROR_SSL) KeepTlsError(session.lastTlsError);
      NoteFatal(session, reason);
    }
    ERR_clear_error();
    return std::max(SSL_pending(connection), 0);
  }

  bool PeerClosed(TlsSession& session) override {
    return (SSL_get_shutdown(session.Connection()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  // An aborted stream gets no alert: its connection cannot carry one. A
  // write of the alert that meets a broken pipe changes no state (0 would
  // end the stream's waits, and a close then give 18).
  void SendCloseAlert(TlsSession& session) override {
    SSL* connection = session.Connection();
    if (SSL_is_init_finished(connection) == 0 || session.stream == nullptr || session.State() == net::kAborted) return;
    const net::BrokenPipeHold hold = session.stream->HoldBrokenPipe(true);
    ERR_clear_error();
    SSL_shutdown(connection);
    ERR_clear_error();
  }

  void FreeSession(TlsSession* session) noexcept override { delete session; }

 private:
  // Both handshake steps end alike: done, again (wanting to read or to
  // write), or failed for good (FailHandshake: the engine aborts the
  // stream, 20). A step that wants more although the socket ended or failed
  // under it (the wire reported 14 or 20) can never finish.
  static bool CanGoOn(const TlsSession& session, int reason) {
    return (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && session.State() < net::kClosedByPeer;
  }

  static net::StepResult ServerStep(TlsSession& session, SSL* connection) {
    tls::SeedRandom();
    SSL_set_read_ahead(connection, 1);
    ForgetFailure(connection);
    ERR_clear_error();
    const int r = SSL_accept(connection);
    const int reason = r == 1 ? SSL_ERROR_NONE : SSL_get_error(connection, r);
    const bool kept = KeepTlsError(session.lastTlsError);
    if (r == 1) {
      KeepLostReason(session);
      return net::StepResult::kDone;
    }
    // A flight that did not fit the socket stays with OpenSSL and goes on at
    // the next poll: a client that does not read holds up only itself.
    if (CanGoOn(session, reason)) return Again(reason);
    return FailHandshake(session, kept);
  }

  static net::StepResult ClientStep(TlsSession& session, SSL* connection) {
    if (!session.begun && !BeginClientHandshake(session)) return FailHandshake(session, true);
    ForgetFailure(connection);
    ERR_clear_error();
    const int r = SSL_connect(connection);
    const int reason = r == 1 ? SSL_ERROR_NONE : SSL_get_error(connection, r);
    const bool kept = KeepTlsError(session.lastTlsError);
    if (r == 1) {
      // Verification is always on, but OpenSSL verifies only a certificate
      // it was sent: a server that sent none (an anonymous suite, which a
      // cipher list such as "ALL:@SECLEVEL=0" would allow) is refused,
      // pinned or not.
      if (SSL_get0_peer_certificate(connection) == nullptr) {
        session.lastTlsError =
            static_cast<std::int32_t>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE));
        return FailHandshake(session, true);
      }
      KeepLostReason(session);
      return net::StepResult::kDone;
    }
    if (CanGoOn(session, reason)) return Again(reason);
    // Failed for good (certificate, protocol, alert, lost connection): the
    // reason stays in lastTlsError for UVO_TLSErrorText.
    return FailHandshake(session, kept);
  }

  // Offers the unfinished write again (the same bytes, perhaps from a moved
  // buffer, which the connection's mode allows), then what a partial write
  // left of it: Done once nothing is left, else Again, Closed or Failed (the
  // bytes are dropped then: the connection cannot carry them any more).
  static net::IoResult Finish(TlsSession& session) {
    std::vector<std::uint8_t>& left = session.unfinished;
    while (!left.empty()) {
      ERR_clear_error();
      const int r = SSL_write(session.Connection(), left.data(), static_cast<int>(left.size()));
      if (r <= 0) {
        const net::IoResult outcome = Outcome(session, r);
        if (outcome.status != net::IoStatus::kAgain) left.clear();
        return outcome;
      }
      left.erase(left.begin(), left.begin() + std::min<std::ptrdiff_t>(r, static_cast<std::ptrdiff_t>(left.size())));
    }
    return {};
  }

  // What a read or write that moved nothing means (nginx's
  // ngx_ssl_handle_recv): retry later, the peer's close alert, or failure.
  static net::IoResult Outcome(TlsSession& session, int r) {
    SSL* connection = session.Connection();
    const int reason = SSL_get_error(connection, r);
    KeepTlsError(session.lastTlsError);
    NoteFatal(session, reason);
    switch (reason) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: return {0, net::IoStatus::kAgain, platform::kErrWouldBlock};
      case SSL_ERROR_ZERO_RETURN: return {0, net::IoStatus::kClosed, 0};
      default: break;
    }
    const AdapterState* state = StateOf(connection);
    if (state != nullptr && state->endOfStream) return {0, net::IoStatus::kClosed, 0};
    return {0, net::IoStatus::kFailed, state != nullptr ? state->failure : 0};
  }

  // The session takes the connection, and names itself in its ex_data (for
  // OpenSSL's call-backs) and in its adapter.
  net::TlsSessionPtr Make(SslContextPtr context, SslPtr connection) {
    auto* session = new (std::nothrow) TlsSession(std::move(context), std::move(connection));
    if (session == nullptr) return nullptr;
    net::TlsSessionPtr made = Own(session);
    if (SSL_set_ex_data(session->Connection(), SessionIndex(), session) != 1) return nullptr;
    if (AdapterState* state = StateOf(session->Connection())) state->session = session;
    return made;
  }
};

OpenSslTlsLayer& TheLayer() {
  static OpenSslTlsLayer layer;
  return layer;
}

}  // namespace

std::int32_t SetApplicationProtocols(StreamRecord& record, const std::vector<unsigned char>& wire) {
  TlsSession* session = SessionOf(record);
  if (session == nullptr) return -2;
  SSL* connection = session->Connection();
  if (SSL_is_server(connection) != 0) {
    session->alpn = wire;
    return 0;
  }
  if (session->begun) return -4;
  // SSL_set_alpn_protos answers 0 for success.
  const int failed = SSL_set_alpn_protos(connection, wire.empty() ? nullptr : wire.data(),
                                         static_cast<unsigned int>(wire.size()));
  ERR_clear_error();
  return failed == 0 ? 0 : -3;
}

SslSessionPtr OfferableSession(const StreamRecord& record) {
  SSL* connection = ConnectionOf(record);
  if (connection == nullptr || SSL_is_server(connection) != 0) return nullptr;
  SslSessionPtr current(SSL_get1_session(connection));
  if (current != nullptr && SSL_SESSION_is_resumable(current.get()) == 1) return current;
  return nullptr;
}

TlsSession* SessionOf(const StreamRecord& record) {
  // Only sessions this layer made are looked into.
  return record.SessionLayer() == &TheLayer() ? record.Session() : nullptr;
}

SSL* ConnectionOf(const StreamRecord& record) {
  const TlsSession* session = SessionOf(record);
  return session != nullptr ? session->Connection() : nullptr;
}

bool HandshakeBegun(const StreamRecord& record) {
  const TlsSession* session = SessionOf(record);
  return session != nullptr && session->begun;
}

void StartTls() {
  OPENSSL_init_ssl(0, nullptr);
  net::RegisterTlsLayer(&TheLayer());
  TheLayer().SeedRandom();
}

}  // namespace uvo::tls
