// Where server certificates come from, and how certificate, key and chain
// files are loaded into OpenSSL objects.
//
// - DefaultServerCertificate: the files that TLS listening streams made
//   later load when they have no certificate of their own (set with
//   UVO_TLSSetCertificate for handle 0).
// - ServerCertificateTable: certificate id -> {host name, server context},
//   chosen by the name a client asks for (listen flags 0x100000/0x200000).
// - LoadCertificate: files into one connection (a stream's SSL).
//
// Passwords are held only as long as needed: a stored one is wiped with
// OPENSSL_cleanse when it is replaced and at unload, and a connection or
// context carries its password only while its files are read.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls/openssl_owners.h"

namespace uvo::tls {

// Bytes that are wiped (OPENSSL_cleanse) before they are replaced or freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view value) { Assign(value); }
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void Assign(std::string_view value);
  void Wipe();
  const std::string& Value() const { return value_; }
  bool Empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// The four strings of a certificate setting, as bytes in the system's
// character set (paths already normalised).
struct CertificateFiles {
  std::string certificate;
  std::string key;
  SecretBytes password;
  std::string chain;
};

// Longest values the default certificate keeps; a longer one leaves that
// setting empty.
inline constexpr std::size_t kMaxCertificatePath = 260;
inline constexpr std::size_t kMaxPassword = 255;

CertificateFiles& DefaultServerCertificate();
// Stores the default's four strings (each one that does not fit stays empty).
void SetDefaultServerCertificate(std::string_view certificate, std::string_view key, std::string_view password,
                                 std::string_view chain);

struct HostCertificate {
  std::string hostName;
  SslContextPtr context;
};
// Ascending id order; empty means "no table".
using HostCertificateMap = std::map<std::int32_t, HostCertificate>;
HostCertificateMap& ServerCertificateTable();

// A default certificate given from memory (UVO_TLSSetPKCS12 and
// UVO_TLSSetCertificateBLOB with handle 0) instead of files: when it holds
// a certificate, listening streams present it. Setting one empties the
// default's files, setting files empties it.
struct MemoryIdentity {
  X509Ptr certificate;
  PrivateKeyPtr key;
  std::vector<X509Ptr> chain;
};
MemoryIdentity& DefaultMemoryIdentity();

// Certificates of PEM or DER bytes, in their order (none when nothing parses).
std::vector<X509Ptr> ParseCertificates(std::string_view bytes);

// Adds, replaces or removes an entry of the table (id -1 clears it all):
// 0 done, -1 no entry with that id and nothing added, -3 the certificate or
// chain file could not be loaded, -4 the key could not be loaded or does not
// match.
std::int32_t SetHostCertificate(std::int32_t id, std::string_view hostName, std::string_view certificate,
                                std::string_view key, const SecretBytes& password, std::string_view chain);

// Loads key, certificate and chain into a connection: 0 (ready), -3 (no
// certificate or chain), -4 (no key, or it does not match). The first
// OpenSSL error of a failed attempt is kept in lastTlsError.
std::int32_t LoadCertificateInto(SSL* connection, const CertificateFiles& files, std::int32_t& lastTlsError);

// OpenSSL's pem_password_cb: the data is a SecretBytes (none = no password).
int PasswordCallback(char* buffer, int size, int rwflag, void* data);

// Keeps the first error OpenSSL queued, if any, in lastTlsError, and empties
// the queue so that nothing stale is read for the next stream. True when
// there was one.
bool KeepTlsError(std::int32_t& lastTlsError);

// --- Trust of client streams ---
// The authorities client verification trusts: a PEM file, a folder of
// hashed certificates (openssl rehash), or both. Both empty returns to
// OpenSSL's defaults (SSL_CERT_FILE, SSL_CERT_DIR, the system store). The
// setting replaces the defaults rather than adding to them, and reaches
// client handshakes that begin from then on (connects and upgrades). 0
// done, -3 the file or folder could not be used (the setting stays as it
// was).
//
// The trust is loaded once into one kept store that every client stream
// verifies with: a setting when it is made, the defaults at the first
// handshake that needs them. It is loaded again only when its file or
// folder looks different (another path through SSL_CERT_FILE or
// SSL_CERT_DIR, or a file replaced, rewritten or removed: device, inode,
// size, modification and change times), or when the trust is set again.
std::int32_t SetClientTrust(std::string_view file, std::string_view folder, std::int32_t& lastTlsError);
// The kept store (loaded now if need be), still owned by the layer; null
// when the trust cannot be loaded, with the reason in lastTlsError.
X509_STORE* ClientTrustStore(std::int32_t& lastTlsError);
// Whether the trust set with UVO_TLSSetTrust can still be read (its file
// is still a regular file), looked at without opening it: a connect whose
// trust is gone fails at once, as when the trust was loaded for each
// stream. The defaults are always usable (a default file that cannot be
// read adds nothing).
bool ClientTrustUsable();
// How many times the trust has been loaded since the library started.
std::uint64_t ClientTrustLoads();
// Installs the verification call-back of client connections (pins, names).
void ApplyClientTrust(SSL_CTX* context);
// Whether a connection is pinned to a server key, and its digest (null
// when none).
bool IsPinned(SSL* connection);
const unsigned char* PinOf(SSL* connection);

// A SHA-256 digest of a public key (the DER SubjectPublicKeyInfo).
inline constexpr std::size_t kPinLength = 32;

// Reads a pin: 64 hexadecimal digits or the 44-character base64 form, with
// or without curl's "sha256//" prefix. False for anything else.
bool ParsePin(std::string_view text, unsigned char (&digest)[kPinLength]);

// Pins a client connection to the server key with that digest (null
// removes the pin): the handshake then accepts exactly the server whose
// certificate holds that key, whoever signed it and whatever names it
// carries, and refuses every other. False when memory runs out.
bool PinServerKey(SSL* connection, const unsigned char* digest);

// Unload: the table's contexts go, the default's strings are wiped.
void ReleaseCertificates();

// (Defined by the TLS layer, tls_layer.cpp.)
// Adds entropy to OpenSSL's random generator: processor time, the current
// UTC time, the process id and the machine's memory status.
void SeedRandom();

}  // namespace uvo::tls
