// The TLS commands: stream information, certificates for streams and for
// host names, error texts, cipher lists, and the list of host certificates.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <utility>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_table.h"
#include "net/tls/certificates.h"
#include "net/tls/openssl_owners.h"
#include "net/tls/key_log.h"
#include "net/tls/session_cache.h"
#include "net/tls/tls_layer.h"

namespace uvo::tls {
namespace {

// A text argument as bytes in the system's character set, wiped when it
// goes (passwords pass through it).
class ArgumentBytes {
 public:
  ArgumentBytes(const CommandCall& call, int argument, bool isPath) {
    const std::u16string_view text = TextView(call.Text(argument));
    bytes_ = isPath ? TextToBytes(NormalisePath(text), abi::kCharsetSystem) : TextToBytes(text, abi::kCharsetSystem);
  }
  ~ArgumentBytes() {
    if (bytes_.capacity() > 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  }
  ArgumentBytes(const ArgumentBytes&) = delete;
  ArgumentBytes& operator=(const ArgumentBytes&) = delete;
  std::string_view View() const { return bytes_; }

 private:
  std::string bytes_;
};

void SetUtf8Text(HostText* text, std::string_view utf8) { SetText(text, BytesToText(utf8, abi::kCharsetUTF8)); }

// A stream handle's record, TLS session and connection, or the commands'
// shared failure: -1 for a handle that names no stream, -2 for a stream
// without TLS.
struct TlsStream {
  net::StreamRecord* record = nullptr;
  net::TlsSession* session = nullptr;
  SSL* connection = nullptr;
  std::int32_t failure = 0;
};

TlsStream FindTlsStream(std::int32_t handle) {
  TlsStream found;
  found.record = net::LookupStream(handle);
  if (found.record == nullptr) {
    found.failure = -1;
    return found;
  }
  found.session = SessionOf(*found.record);
  if (found.session == nullptr) {
    found.failure = -2;
    return found;
  }
  found.connection = found.session->Connection();
  return found;
}

// Splits a cipher list into its two parts: names of TLS 1.3 suites (they
// all begin with "TLS_") and everything else (OpenSSL's cipher list for TLS
// 1.2 and older: names, aliases, operators). Items are separated by colons,
// commas or spaces; each part comes back joined by colons.
std::pair<std::string, std::string> SplitCipherList(std::string_view list) {
  std::string suites, older;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(":, ", start), list.size());
    const std::string_view item = list.substr(start, end - start);
    if (!item.empty()) {
      std::string& part = item.substr(0, 4) == "TLS_" ? suites : older;
      if (!part.empty()) part += ':';
      part += item;
    }
    start = end + 1;
  }
  return {suites, older};
}

// TLS 1.3 suites in a context's list.
int Tls13Suites(SSL_CTX* context) {
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  int n = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)) >> 8 == 0x13) ++n;
  }
  return n;
}

// UVO_TLSSetCiphers for a connection: 0, or -3 (nothing changed).
std::int32_t SetCipherLists(SSL* connection, std::string_view list, std::int32_t& lastTlsError) {
  ERR_clear_error();
  // A 0 byte would cut the list short: such a list is refused as a whole.
  if (list.find('\0') != std::string_view::npos) return -3;
  if (list.empty()) {
    const bool reset = SSL_set_cipher_list(connection, kDefaultServerCiphers) == 1 &&
                       SSL_set_ciphersuites(connection, OSSL_default_ciphersuites()) == 1;
    KeepTlsError(lastTlsError);
    return reset ? 0 : -3;
  }
  auto [suites, older] = SplitCipherList(list);
  // A client never offers an anonymous suite (aNULL), whatever the list:
  // its server would send no certificate, and the handshake would then be
  // refused anyway (an unverified server). A list of nothing else is
  // refused as one that names no cipher.
  if (!older.empty() && SSL_is_server(connection) == 0) older += ":!aNULL";
  // Both parts are tried on a scratch context first, so that a list with one
  // bad part changes nothing. A part that names no cipher OpenSSL knows is
  // refused (OpenSSL itself would quietly leave TLS 1.3 without suites).
  SslContextPtr scratch(SSL_CTX_new(TLS_method()));
  bool accepted = scratch != nullptr;
  if (accepted && !suites.empty()) {
    accepted = SSL_CTX_set_ciphersuites(scratch.get(), suites.c_str()) == 1 && Tls13Suites(scratch.get()) > 0;
    if (!accepted && ERR_peek_error() == 0) ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  }
  if (accepted && !older.empty()) accepted = SSL_CTX_set_cipher_list(scratch.get(), older.c_str()) == 1;
  if (accepted) {
    if (!suites.empty()) accepted = SSL_set_ciphersuites(connection, suites.c_str()) == 1;
    if (accepted && !older.empty()) accepted = SSL_set_cipher_list(connection, older.c_str()) == 1;
  }
  KeepTlsError(lastTlsError);
  return accepted ? 0 : -3;
}

}  // namespace
}  // namespace uvo::tls

namespace uvo::commands {

using namespace uvo::tls;
using net::LookupStream;
using net::StreamRecord;

void UVO_TLSInfo(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  if (handle == 0) {
    SetUtf8Text(call.Text(2), OpenSSL_version(OPENSSL_VERSION));
    SetText(call.Text(3), std::u16string());
    call.SetLongint(4, 0);
    SetText(call.Text(5), std::u16string());
    call.ReturnLongint(0);
    return;
  }
  const TlsStream found = FindTlsStream(handle);
  call.SetLongint(4, 0);
  if (found.failure != 0) {
    call.ReturnLongint(found.failure);
    return;
  }
  StreamRecord* record = found.record;
  SSL* connection = found.connection;
  if (net::PollStream(record, net::kStepOnly) != net::kConnected) {
    call.ReturnLongint(-3);
    return;
  }
  // The poll may have ended the connection's life; look again.
  connection = ConnectionOf(*record);
  SetUtf8Text(call.Text(2), SSL_get_version(connection));
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection);
  SetUtf8Text(call.Text(3), cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "");
  call.SetLongint(4, cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0);
  std::string subject;
  const X509Ptr peer(SSL_get1_peer_certificate(connection));
  if (peer != nullptr) {
    char* line = X509_NAME_oneline(X509_get_subject_name(peer.get()), nullptr, 0);
    if (line != nullptr) subject = line;
    OPENSSL_free(line);
  }
  SetUtf8Text(call.Text(5), subject);
  call.ReturnLongint(0);
}

void UVO_TLSSetCertificate(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  StreamRecord* record = nullptr;
  if (handle != 0) {
    record = LookupStream(handle);
    if (record == nullptr) {
      call.ReturnLongint(-1);
      return;
    }
  }
  // A client presents its certificate in the handshake: once that has
  // begun, a certificate set now would never be sent (-5).
  if (record != nullptr && HandshakeBegun(*record)) {
    call.ReturnLongint(-5);
    return;
  }
  const ArgumentBytes certificate(call, 2, true);
  const ArgumentBytes key(call, 3, true);
  const ArgumentBytes password(call, 4, false);
  const ArgumentBytes chain(call, 5, true);
  call.ReturnLongint(LoadCertificate(record, certificate.View(), key.View(), password.View(), chain.View()));
}

void UVO_TLSErrorText(CommandCall& call) {
  StreamRecord* record = LookupStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const net::TlsSession* session = SessionOf(*record);
  if (session != nullptr && session->lastTlsError != 0) {
    const auto code = static_cast<std::uint32_t>(session->lastTlsError);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    std::string full = text;
    // A failed verification names its cause (expired, wrong name, unknown
    // authority...), which the connection keeps until the stream goes.
    SSL* connection = session->Connection();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      const long verified = SSL_get_verify_result(connection);
      if (verified != X509_V_OK) full += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    SetUtf8Text(call.Text(2), full);
    call.ReturnLongint(session->lastTlsError);
    return;
  }
  SetText(call.Text(2), std::u16string());
  call.ReturnLongint(0);
}

void UVO_TLSSetCiphers(CommandCall& call) {
  const TlsStream found = FindTlsStream(call.Longint(1));
  if (found.failure != 0) {
    call.ReturnLongint(found.failure);
    return;
  }
  const std::string list = TextToBytes(TextView(call.Text(2)), abi::kCharsetUTF8);
  call.ReturnLongint(SetCipherLists(found.connection, list, found.session->lastTlsError));
}

void UVO_TLSSetHostCertificate(CommandCall& call) {
  const ArgumentBytes hostName(call, 2, false);
  const ArgumentBytes certificate(call, 3, true);
  const ArgumentBytes key(call, 4, true);
  const SecretBytes password(ArgumentBytes(call, 5, false).View());
  const ArgumentBytes chain(call, 6, true);
  call.ReturnLongint(SetHostCertificate(call.Longint(1), hostName.View(), certificate.View(), key.View(), password,
                                        chain.View()));
}

void UVO_TLSListHostCertificates(CommandCall& call) {
  ValueRecord* ids = call.Array(1);
  ValueRecord* names = call.Array(2);
  if (ids == nullptr || names == nullptr ||
      (ids->kind != abi::kKindLongintArray && ids->kind != abi::kKindIntegerArray) ||
      names->kind != abi::kKindTextArray) {
    call.ReturnLongint(-1);
    return;
  }
  const HostCertificateMap& table = ServerCertificateTable();
  const auto count = static_cast<std::int32_t>(table.size());
  HostResizeArray(ids, count);
  HostResizeArray(names, count);
  // Each array is written only as far as the host could grow it.
  const ArrayElements idElements(ids, ids->kind);
  const ArrayElements nameElements(names, abi::kKindTextArray);
  std::size_t i = 1;
  for (const auto& [id, entry] : table) {
    if (i <= idElements.Count()) {
      if (ids->kind == abi::kKindLongintArray) {
        idElements.SetLongint(i, id);
      } else {
        const auto low = static_cast<std::int16_t>(id & 0xFFFF);
        std::memcpy(idElements.Element(i), &low, sizeof low);
      }
    }
    if (i <= nameElements.Count()) {
      HostText text;
      std::memcpy(&text, nameElements.Element(i), sizeof text);
      host::HostDisposeUnistring(&text);
      const std::u16string name = BytesToText(entry.hostName.c_str(), -1, abi::kCharsetUTF8);
      text = host::HostNewUnistring(name.c_str());
      std::memcpy(nameElements.Element(i), &text, sizeof text);
    }
    ++i;
  }
  call.ReturnLongint(count);
}

// The trust of client verification, process-wide (certificates.h): 0 or
// -3. No stream holds the reason of a refusal: the result alone tells.
void UVO_TLSSetTrust(CommandCall& call) {
  const ArgumentBytes file(call, 1, true);
  const ArgumentBytes folder(call, 2, true);
  std::int32_t ignored = 0;
  call.ReturnLongint(SetClientTrust(file.View(), folder.View(), ignored));
}

// Pins a client stream to one server key, before its handshake begins:
// 0, -1 no such stream, -2 not a TLS stream, -3 a pin that is not 32 bytes
// in hex or base64, -4 a server stream or a handshake already begun.
void UVO_TLSPinServerKey(CommandCall& call) {
  const TlsStream found = FindTlsStream(call.Longint(1));
  if (found.failure != 0) {
    call.ReturnLongint(found.failure);
    return;
  }
  const std::string text = TextToBytes(TextView(call.Text(2)), abi::kCharsetUTF8);
  unsigned char digest[kPinLength];
  if (!text.empty() && !ParsePin(text, digest)) {
    call.ReturnLongint(-3);
    return;
  }
  if (SSL_is_server(found.connection) != 0 || found.session->begun) {
    call.ReturnLongint(-4);
    return;
  }
  call.ReturnLongint(PinServerKey(found.connection, text.empty() ? nullptr : digest) ? 0 : -1);
}

}  // namespace uvo::commands

namespace uvo::commands {

using namespace uvo::tls;

// Makes a client stream offer another stream's session in its handshake,
// so that the server resumes it (FTPS data connections that must resume
// their control connection's session): 0; -1 either handle names no
// stream; -2 either stream is not a TLS stream; -3 the other stream has no
// session that can be resumed (its handshake has not finished, or under TLS
// 1.3 its tickets have not been read yet); -4 a server stream, or a
// handshake already begun.
void UVO_TLSOfferSession(CommandCall& call) {
  const TlsStream target = FindTlsStream(call.Longint(1));
  const TlsStream source = FindTlsStream(call.Longint(2));
  if (target.failure == -1 || source.failure == -1) {
    call.ReturnLongint(-1);
    return;
  }
  if (target.failure != 0 || source.failure != 0) {
    call.ReturnLongint(-2);
    return;
  }
  if (SSL_is_server(target.connection) != 0 || target.session->begun) {
    call.ReturnLongint(-4);
    return;
  }
  const SslSessionPtr session = OfferableSession(*source.record);
  if (session == nullptr) {
    call.ReturnLongint(-3);
    return;
  }
  // A copy: OpenSSL marks a TLS 1.3 session that a handshake resumed as
  // used up, and the other stream's own must stay good for the next data
  // stream that offers it.
  const SslSessionPtr copy(SSL_SESSION_dup(session.get()));
  const bool offered = copy != nullptr && SSL_set_session(target.connection, copy.get()) == 1;
  ERR_clear_error();
  call.ReturnLongint(offered ? 0 : -3);
}

// The client session cache: 1 turns it on, 0 off (which empties it); any
// other value only asks. Gives the setting before the call (1 or 0).
void UVO_TLSSetSessionCache(CommandCall& call) {
  const std::int32_t wanted = call.Longint(1);
  const bool before = (wanted == 0 || wanted == 1) ? SetSessionCache(wanted == 1) : SessionCacheOn();
  call.ReturnLongint(before ? 1 : 0);
}

// Whether a TLS stream's session was resumed: 1 resumed, 0 a full
// handshake; -1 invalid handle, -2 not a TLS stream, -3 its handshake has
// not finished. The answer stays once the stream has been closed.
void UVO_TLSSessionReused(CommandCall& call) {
  const TlsStream found = FindTlsStream(call.Longint(1));
  if (found.failure != 0) {
    call.ReturnLongint(found.failure);
    return;
  }
  net::PollStream(found.record, net::kStepOnly);
  SSL* connection = ConnectionOf(*found.record);
  if (connection == nullptr || SSL_is_init_finished(connection) == 0) {
    call.ReturnLongint(-3);
    return;
  }
  call.ReturnLongint(SSL_session_reused(connection) == 1 ? 1 : 0);
}

}  // namespace uvo::commands

namespace uvo::commands {

using namespace uvo::tls;

// The application protocols (ALPN) a client stream offers, or a listening
// stream chooses from, in order of preference, separated by commas ("h2,
// http/1.1"): 0; -1 invalid handle; -2 not a TLS stream; -3 a name that is
// empty or longer than 255 bytes; -4 a client whose handshake has begun.
// An empty list removes them.
void UVO_TLSSetALPN(CommandCall& call) {
  net::StreamRecord* record = net::LookupStream(call.Longint(1));
  if (record == nullptr) return call.ReturnLongint(-1);
  const std::string list = TextToBytes(TextView(call.Text(2)), abi::kCharsetUTF8);
  std::vector<unsigned char> wire;
  std::size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string_view name(list.data() + start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty() || name.size() > 255) return call.ReturnLongint(ConnectionOf(*record) == nullptr ? -2 : -3);
    wire.push_back(static_cast<unsigned char>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
    start = end + 1;
  }
  call.ReturnLongint(SetApplicationProtocols(*record, wire));
}

// The application protocol the handshake agreed on (ALPN): 0 and the name
// (empty when none was agreed); -1 invalid handle; -2 not a TLS stream; -3
// the handshake has not finished.
void UVO_TLSSelectedALPN(CommandCall& call) {
  SetText(call.Text(2), std::u16string());
  const TlsStream found = FindTlsStream(call.Longint(1));
  if (found.failure != 0) return call.ReturnLongint(found.failure);
  net::PollStream(found.record, net::kStepOnly);
  SSL* connection = ConnectionOf(*found.record);
  if (connection == nullptr || SSL_is_init_finished(connection) == 0) return call.ReturnLongint(-3);
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(connection, &name, &length);
  SetUtf8Text(call.Text(2), std::string(reinterpret_cast<const char*>(name), name != nullptr ? length : 0));
  call.ReturnLongint(0);
}

}  // namespace uvo::commands

namespace uvo::commands {

// Names the file the TLS secrets of handshakes from now on are appended to
// (NSS key log format), or stops the log (empty path): 0, or the system's
// error number of a file that cannot be opened (the log is stopped then).
void UVO_TLSKeyLog(CommandCall& call) {
  call.ReturnLongint(tls::SetKeyLog(NormalisePath(TextView(call.Text(1)))));
}

}  // namespace uvo::commands
