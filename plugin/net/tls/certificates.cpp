#include "net/tls/certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "net/tls/tls_layer.h"

namespace uvo::tls {
namespace {

// A path OpenSSL can be given: not empty, and without a 0 byte, which would
// make OpenSSL open the file named by the bytes before it.
bool NamesFile(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

// One file attempt: the path when it names a file, skipped otherwise.
bool UseKey(SSL* connection, const std::string& path, int type) {
  return NamesFile(path) && SSL_use_PrivateKey_file(connection, path.c_str(), type) == 1;
}

bool UseCertificate(SSL* connection, const std::string& path, int type) {
  return NamesFile(path) && SSL_use_certificate_file(connection, path.c_str(), type) == 1;
}

void ForgetPassword(SSL* connection) {
  SSL_set_default_passwd_cb(connection, nullptr);
  SSL_set_default_passwd_cb_userdata(connection, nullptr);
}

std::string_view Fitting(std::string_view value, std::size_t limit) {
  return value.size() <= limit ? value : std::string_view{};
}

}  // namespace

void SecretBytes::Assign(std::string_view value) {
  Wipe();
  // Reserving first keeps the bytes in one buffer: an assign that grew the
  // string would leave a copy behind in the freed one.
  value_.reserve(value.size());
  value_.assign(value);
}

void SecretBytes::Wipe() {
  if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
  value_.clear();
}

CertificateFiles& DefaultServerCertificate() {
  static CertificateFiles files;
  return files;
}

void SetDefaultServerCertificate(std::string_view certificate, std::string_view key, std::string_view password,
                                 std::string_view chain) {
  CertificateFiles& files = DefaultServerCertificate();
  files.certificate = Fitting(certificate, kMaxCertificatePath);
  files.key = Fitting(key, kMaxCertificatePath);
  files.password.Assign(Fitting(password, kMaxPassword));
  files.chain = Fitting(chain, kMaxCertificatePath);
}

HostCertificateMap& ServerCertificateTable() {
  static HostCertificateMap table;
  return table;
}

int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* data) {
  if (data == nullptr) return -1;
  const std::string& password = static_cast<const SecretBytes*>(data)->Value();
  // A password that does not fit in OpenSSL's buffer counts as empty.
  if (size < 0 || password.size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

void KeepTlsError(std::int32_t& lastTlsError) {
  const unsigned long code = ERR_get_error();
  if (code != 0) lastTlsError = static_cast<std::int32_t>(code);
  ERR_clear_error();
}

std::int32_t LoadCertificateInto(SSL* connection, const CertificateFiles& files, std::int32_t& lastTlsError) {
  ERR_clear_error();
  SSL_set_default_passwd_cb(connection, PasswordCallback);
  SSL_set_default_passwd_cb_userdata(connection, const_cast<SecretBytes*>(&files.password));
  // A file holding both key and certificate may be given in either place.
  const bool keyLoaded = UseKey(connection, files.key, SSL_FILETYPE_PEM) ||
                         UseKey(connection, files.key, SSL_FILETYPE_ASN1) ||
                         UseKey(connection, files.certificate, SSL_FILETYPE_PEM) ||
                         UseKey(connection, files.certificate, SSL_FILETYPE_ASN1);
  (void)keyLoaded;  // a missing key shows as a mismatch below
  KeepTlsError(lastTlsError);
  bool certificateLoaded = UseCertificate(connection, files.certificate, SSL_FILETYPE_PEM) ||
                           UseCertificate(connection, files.certificate, SSL_FILETYPE_ASN1) ||
                           UseCertificate(connection, files.key, SSL_FILETYPE_PEM) ||
                           UseCertificate(connection, files.key, SSL_FILETYPE_ASN1);
  if (!files.chain.empty()) {
    certificateLoaded = NamesFile(files.chain) && SSL_use_certificate_chain_file(connection, files.chain.c_str()) == 1;
  }
  KeepTlsError(lastTlsError);
  if (!certificateLoaded) {
    ForgetPassword(connection);
    return -3;
  }
  const bool matches = SSL_check_private_key(connection) == 1;
  ForgetPassword(connection);
  KeepTlsError(lastTlsError);
  return matches ? 0 : -4;
}

std::int32_t SetHostCertificate(std::int32_t id, std::string_view hostName, std::string_view certificate,
                                std::string_view key, const SecretBytes& password, std::string_view chain) {
  SeedRandom();
  HostCertificateMap& table = ServerCertificateTable();
  if (id == -1) {
    table.clear();
    return 0;
  }
  std::int32_t result = -1;
  // Streams that hold the old context keep their own reference to it.
  if (table.erase(id) != 0) result = 0;
  if (hostName.empty() || certificate.empty() || key.empty()) return result;

  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (context == nullptr) {
    ERR_clear_error();
    return -3;
  }
  const std::string keyPath(key);
  const std::string certificatePath(certificate);
  const std::string chainPath(chain);
  SSL_CTX_set_default_passwd_cb(context.get(), PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), const_cast<SecretBytes*>(&password));
  if (!NamesFile(keyPath) || SSL_CTX_use_PrivateKey_file(context.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -4;
  } else if (!NamesFile(certificatePath) ||
             SSL_CTX_use_certificate_file(context.get(), certificatePath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -3;
  } else if (!chainPath.empty() && (!NamesFile(chainPath) || SSL_CTX_use_certificate_chain_file(
                                                                  context.get(), chainPath.c_str()) != 1)) {
    result = -3;
  } else if (SSL_CTX_check_private_key(context.get()) != 1) {
    result = -4;
  } else {
    result = 0;
  }
  SSL_CTX_set_default_passwd_cb(context.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);
  ERR_clear_error();
  if (result != 0) return result;
  table[id] = HostCertificate{std::string(hostName), std::move(context)};
  return 0;
}

void ReleaseCertificates() {
  ServerCertificateTable().clear();
  CertificateFiles& files = DefaultServerCertificate();
  files.certificate.clear();
  files.key.clear();
  files.password.Wipe();
  files.chain.clear();
}

}  // namespace uvo::tls
