#include "net/tls/certificates.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace uvo::tls {
namespace {

// A path OpenSSL can be given: not empty, and without a 0 byte, which would
// make OpenSSL open the file named by the bytes before it.
bool NamesFile(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

// A path OpenSSL may open: one that names a regular file. Anything else is
// refused before OpenSSL sees it, as a missing file is, with the reason
// queued as a system error: a FIFO or a device would block the host in
// OpenSSL's open or read. (Checked by name, just before OpenSSL opens it.)
bool NamesRegularFile(const std::string& path) {
  if (!NamesFile(path)) return false;
  const int error = platform::RegularFileAt(path);
  if (error != 0) ERR_raise(ERR_LIB_SYS, error);
  return error == 0;
}

// One file attempt: the path when it names a file, skipped otherwise.
bool UseKey(SSL* connection, const std::string& path, int type) {
  return NamesRegularFile(path) && SSL_use_PrivateKey_file(connection, path.c_str(), type) == 1;
}

bool UseCertificate(SSL* connection, const std::string& path, int type) {
  return NamesRegularFile(path) && SSL_use_certificate_file(connection, path.c_str(), type) == 1;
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

MemoryIdentity& DefaultMemoryIdentity() {
  static MemoryIdentity identity;
  return identity;
}

void SetDefaultServerCertificate(std::string_view certificate, std::string_view key, std::string_view password,
                                 std::string_view chain) {
  DefaultMemoryIdentity() = MemoryIdentity{};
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

bool KeepTlsError(std::int32_t& lastTlsError) {
  const unsigned long code = ERR_get_error();
  if (code != 0) lastTlsError = static_cast<std::int32_t>(code);
  ERR_clear_error();
  return code != 0;
}

namespace {

// The first error of a certificate load: the attempt that failed first says
// why (a missing or undecryptable key), not the check that fails after it.
void KeepFirstError(std::int32_t& first) {
  if (first == 0) {
    KeepTlsError(first);
  } else {
    ERR_clear_error();
  }
}

// One step of a load (key, certificate): its attempts in order until one
// takes. Each failed attempt's first error is read before the next attempt
// runs, since OpenSSL's error queue keeps only the latest sixteen; the
// step's reason is that of its first failed attempt, kept only if no
// attempt took.
class LoadStep {
 public:
  bool Try(bool taken) {
    if (taken) {
      done_ = true;
    } else if (!done_) {
      KeepFirstError(reason_);
    }
    ERR_clear_error();
    return done_;
  }
  bool Done() const { return done_; }
  // The step's reason into firstError, if it failed and none came before.
  void Report(std::int32_t& firstError) const {
    if (!done_ && firstError == 0) firstError = reason_;
  }

 private:
  bool done_ = false;
  std::int32_t reason_ = 0;
};

// Key, certificate and chain into the connection; firstError gets the
// first error of the step that failed first (a step that succeeded in a
// later form leaves none).
std::int32_t LoadFiles(SSL* connection, const CertificateFiles& files, std::int32_t& firstError) {
  SSL_set_default_passwd_cb(connection, PasswordCallback);
  SSL_set_default_passwd_cb_userdata(connection, const_cast<SecretBytes*>(&files.password));
  // A file holding both key and certificate may be given in either place.
  LoadStep key;
  key.Try(UseKey(connection, files.key, SSL_FILETYPE_PEM)) ||
      key.Try(UseKey(connection, files.key, SSL_FILETYPE_ASN1)) ||
      key.Try(UseKey(connection, files.certificate, SSL_FILETYPE_PEM)) ||
      key.Try(UseKey(connection, files.certificate, SSL_FILETYPE_ASN1));
  // A missing key shows as a mismatch below, with this step's reason.
  key.Report(firstError);
  LoadStep certificate;
  certificate.Try(UseCertificate(connection, files.certificate, SSL_FILETYPE_PEM)) ||
      certificate.Try(UseCertificate(connection, files.certificate, SSL_FILETYPE_ASN1)) ||
      certificate.Try(UseCertificate(connection, files.key, SSL_FILETYPE_PEM)) ||
      certificate.Try(UseCertificate(connection, files.key, SSL_FILETYPE_ASN1));
  if (!files.chain.empty()) {
    // The chain's outcome replaces the certificate's.
    LoadStep chain;
    chain.Try(NamesRegularFile(files.chain) && SSL_use_certificate_chain_file(connection, files.chain.c_str()) == 1);
    chain.Report(firstError);
    if (!chain.Done()) {
      ForgetPassword(connection);
      return -3;
    }
  } else {
    certificate.Report(firstError);
    if (!certificate.Done()) {
      ForgetPassword(connection);
      return -3;
    }
  }
  const bool matches = SSL_check_private_key(connection) == 1;
  ForgetPassword(connection);
  if (!matches && key.Done() && firstError == 0) {
    // OpenSSL drops a key the certificate does not match when it takes the
    // certificate, and then says only that no key is there.
    firstError = static_cast<std::int32_t>(ERR_PACK(ERR_LIB_X509, 0, X509_R_KEY_VALUES_MISMATCH));
  }
  KeepFirstError(firstError);
  return matches ? 0 : -4;
}

}  // namespace

// The files are read into a connection of their own, made from a context
// that holds no certificate, and only a pair that loaded and matches goes
// into the target, replacing everything it held. Loaded straight into a
// connection that already holds a certificate (a listening stream's from
// the default one), OpenSSL would check the new key against the old
// certificate and refuse it ("key values mismatch"), however well it fits
// the new one. A load that fails leaves the target as it was.
std::int32_t LoadCertificateInto(SSL* connection, const CertificateFiles& files, std::int32_t& lastTlsError) {
  ERR_clear_error();
  const SslContextPtr context(SSL_CTX_new(TLS_method()));
  const SslPtr scratch(context != nullptr ? SSL_new(context.get()) : nullptr);
  if (scratch == nullptr) {
    KeepTlsError(lastTlsError);
    return -3;
  }
  std::int32_t first = 0;
  std::int32_t result = LoadFiles(scratch.get(), files, first);
  // Nothing to load (no paths) fails without an OpenSSL error: say so.
  if (result == -3 && first == 0) {
    first = static_cast<std::int32_t>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CERTIFICATE_ASSIGNED));
  }
  if (result == 0) {
    STACK_OF(X509)* chain = nullptr;
    SSL_get0_chain_certs(scratch.get(), &chain);
    SSL_certs_clear(connection);
    if (SSL_use_cert_and_key(connection, SSL_get_certificate(scratch.get()), SSL_get_privatekey(scratch.get()),
                             chain, 1) != 1) {
      result = -3;
      KeepFirstError(first);
    }
  }
  if (first != 0) lastTlsError = first;
  ERR_clear_error();
  return result;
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
  if (!NamesRegularFile(keyPath) ||
      SSL_CTX_use_PrivateKey_file(context.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -4;
  } else if (!NamesRegularFile(certificatePath) ||
             SSL_CTX_use_certificate_file(context.get(), certificatePath.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = -3;
  } else if (!chainPath.empty() && (!NamesRegularFile(chainPath) || SSL_CTX_use_certificate_chain_file(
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

namespace {

// The trust UVO_TLSSetTrust chose; unset = OpenSSL's defaults.
struct ClientTrust {
  bool set = false;
  std::string file;
  std::string folder;
};

ClientTrust& CurrentTrust() {
  static ClientTrust trust;
  return trust;
}

// --- Trust, loaded by UVO itself ---
// OpenSSL's own loaders open the trust file, and the files of a hashed
// folder at the handshake, with a blocking open by name: a FIFO put in
// their place would stop the host's thread inside a connect or a poll until
// something wrote to it. So UVO reads every trust file itself
// (platform::ReadRegularFile: an open that never waits, and only a regular
// file is read) and hands OpenSSL the certificates, never a path. A hashed
// folder is looked up as OpenSSL's folder lookup does it, lazily: when
// verification looks for the certificates of a name, the files
// <folder>/<hash>.0, .1, ... up to the first missing one are read into the
// store once (the hash of OpenSSL's "rehash"); a name that is no regular
// file, or a file that does not parse, is skipped as OpenSSL skips a file
// that does not load. CRLs are not looked up in folders (UVO's clients do
// not check revocation).

// A trust file larger than this is not read (a bundle of every public
// authority is about 200 KB).
constexpr std::size_t kMaxTrustFile = 16 * 1024 * 1024;

// Adds the certificates (and CRLs) of a PEM text to the store: how many.
int AddTrustedPem(X509_STORE* store, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return 0;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added;
}

// A trust file into the store: false when it could not be read (the reason
// queued as a system error) or holds nothing.
bool LoadTrustFile(X509_STORE* store, const std::string& path) {
  std::string pem;
  const int error = platform::ReadRegularFile(path, kMaxTrustFile, &pem);
  if (error != 0) {
    ERR_raise(ERR_LIB_SYS, error);
    return false;
  }
  if (AddTrustedPem(store, pem) > 0) return true;
  ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
  return false;
}

// The hashed folders of a store, kept in its ex_data; the hashes whose
// files were read already.
struct HashedFolders {
  std::vector<std::string> folders;
  std::set<unsigned long> read;
};

void FreeHashedFolders(void* /*parent*/, void* folders, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                       void* /*argp*/) {
  delete static_cast<HashedFolders*>(folders);
}

int HashedFoldersIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHashedFolders);
  return index;
}

// Reads the folders' files for the name's hash into the store, once.
void ReadHashedFiles(X509_STORE_CTX* verification, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(verification);
  const int index = HashedFoldersIndex();
  auto* hashed = store != nullptr && index >= 0 ? static_cast<HashedFolders*>(X509_STORE_get_ex_data(store, index))
                                                : nullptr;
  if (hashed == nullptr || name == nullptr) return;
  int computed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &computed);
  if (computed == 0 || !hashed->read.insert(hash).second) return;
  char base[16];
  std::snprintf(base, sizeof base, "%08lx.", hash);
  // Verification errors are OpenSSL's to queue; whatever reading queued goes.
  ERR_set_mark();
  for (const std::string& folder : hashed->folders) {
    for (int suffix = 0;; ++suffix) {
      std::string pem;
      const int error = platform::ReadRegularFile(folder + "/" + base + std::to_string(suffix), kMaxTrustFile, &pem);
      if (error == ENOENT || error == ENOTDIR) break;
      if (error == 0) AddTrustedPem(store, pem);
    }
  }
  ERR_pop_to_mark();
}

// The store's two look-ups for certificates, each after the folders' files
// for the name were read (OpenSSL then finds them among the store's own).
int GetIssuerFromFolders(X509** issuer, X509_STORE_CTX* verification, X509* certificate) {
  ReadHashedFiles(verification, X509_get_issuer_name(certificate));
  return X509_STORE_CTX_get1_issuer(issuer, verification, certificate);
}

STACK_OF(X509)* LookupCertificatesInFolders(X509_STORE_CTX* verification, const X509_NAME* name) {
  ReadHashedFiles(verification, name);
  return X509_STORE_CTX_get1_certs(verification, name);
}

// The store looks up certificates in the folders too (none: nothing to do).
bool UseHashedFolders(X509_STORE* store, std::vector<std::string> folders) {
  if (folders.empty()) return true;
  const int index = HashedFoldersIndex();
  auto* hashed = new (std::nothrow) HashedFolders{std::move(folders), {}};
  if (index < 0 || hashed == nullptr || X509_STORE_set_ex_data(store, index, hashed) != 1) {
    delete hashed;
    return false;
  }
  X509_STORE_set_get_issuer(store, GetIssuerFromFolders);
  X509_STORE_set_lookup_certs(store, LookupCertificatesInFolders);
  return true;
}

// OpenSSL's default folders (SSL_CERT_DIR, or the one it was built with), a
// list separated as the system separates search paths.
std::vector<std::string> DefaultTrustFolders() {
  const char* set = std::getenv(X509_get_default_cert_dir_env());
  const std::string list = set != nullptr ? set : X509_get_default_cert_dir();
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(platform::SearchPathSeparator(), start), list.size());
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// The one store every client stream verifies with, and what its file and
// folders looked like when it was made. A folder's files are read as
// verification asks for them and then kept: a folder whose listing changed
// (a certificate added, removed or renamed) gives a new store.
struct KeptStore {
  X509StorePtr store;
  std::string file;
  std::vector<std::string> folders;
  platform::FileStamp fileStamp;
  std::vector<platform::FileStamp> folderStamps;
};

KeptStore& Kept() {
  static KeptStore kept;
  return kept;
}

std::uint64_t& StoreLoads() {
  static std::uint64_t loads = 0;
  return loads;
}

// The file and folders a trust reads: a setting's own, or OpenSSL's
// defaults (SSL_CERT_FILE or its built-in file, SSL_CERT_DIR or its
// built-in folders).
void TrustLocations(const ClientTrust& trust, std::string& file, std::vector<std::string>& folders) {
  if (trust.set) {
    file = trust.file;
    folders = trust.folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{trust.folder};
    return;
  }
  const char* set = std::getenv(X509_get_default_cert_file_env());
  file = set != nullptr ? set : X509_get_default_cert_file();
  folders = DefaultTrustFolders();
}

std::vector<platform::FileStamp> StampsOf(const std::vector<std::string>& paths) {
  std::vector<platform::FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& path : paths) stamps.push_back(platform::StampOfNativePath(path));
  return stamps;
}

// The trust into a new store. As with OpenSSL's defaults, a default file
// that cannot be read adds nothing and is no failure. A file set with
// UVO_TLSSetTrust that can no longer be read (removed, or no longer a
// regular file) fails. Null on failure, the reason kept in lastTlsError.
X509StorePtr LoadStore(const ClientTrust& trust, const std::string& file, std::vector<std::string> folders,
                       std::int32_t& lastTlsError) {
  ERR_clear_error();
  X509StorePtr store(X509_STORE_new());
  bool loaded = store != nullptr;
  if (loaded && !trust.set) {
    ERR_set_mark();
    LoadTrustFile(store.get(), file);
    ERR_pop_to_mark();
  } else if (loaded && !file.empty()) {
    loaded = LoadTrustFile(store.get(), file);
  }
  loaded = loaded && UseHashedFolders(store.get(), std::move(folders));
  KeepTlsError(lastTlsError);
  if (!loaded) return nullptr;
  ++StoreLoads();
  return store;
}

// The pin of a connection lives in its ex_data and goes with it.
void FreePin(void* /*parent*/, void* pin, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/, void* /*argp*/) {
  delete[] static_cast<unsigned char*>(pin);
}

int PinIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePin);
  return index;
}

bool KeyDigest(X509* certificate, unsigned char (&digest)[kPinLength]) {
  if (certificate == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return false;
  unsigned int size = 0;
  const bool made = EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1 &&
                    size == kPinLength;
  OPENSSL_free(der);
  return made;
}

// Whether the connection was told whom to expect: a host name or an
// address the certificate must match.
bool ExpectsPeerName(SSL* connection) {
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  // Without an address OpenSSL queues an error: it is not one here.
  ERR_set_mark();
  char* address = X509_VERIFY_PARAM_get1_ip_asc(param);
  ERR_pop_to_mark();
  OPENSSL_free(address);
  return address != nullptr;
}

// Verification of a client connection. A pinned one: the chain is still
// verified (so that UVO_TLSErrorText can tell what the pin overrode), but
// the answer is whether the server's key is the pinned one. Otherwise the
// chain must verify and, since any trusted certificate would pass a chain
// check, the connection must have a name or address to match it against:
// without one (an empty host name) it is refused as a name mismatch.
int VerifyServer(X509_STORE_CTX* store, void* /*argument*/) {
  const int verified = X509_verify_cert(store);
  auto* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (connection == nullptr) return verified;
  const auto* pin = static_cast<const unsigned char*>(SSL_get_ex_data(connection, PinIndex()));
  if (pin == nullptr) {
    if (verified == 1 && !ExpectsPeerName(connection)) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
    return verified;
  }
  unsigned char digest[kPinLength];
  if (KeyDigest(X509_STORE_CTX_get0_cert(store), digest) && CRYPTO_memcmp(digest, pin, kPinLength) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t SetClientTrust(std::string_view file, std::string_view folder, std::int32_t& lastTlsError) {
  ClientTrust trust;
  trust.set = !file.empty() || !folder.empty();
  trust.file = file;
  trust.folder = folder;
  X509StorePtr store;
  if (trust.set) {
    // OpenSSL takes a folder without looking at it: one that is not there
    // is refused here, not found out at the first handshake.
    std::error_code error;
    if ((!trust.file.empty() && !NamesRegularFile(trust.file)) ||
        (!trust.folder.empty() && (!NamesFile(trust.folder) || !std::filesystem::is_directory(trust.folder, error)))) {
      ERR_clear_error();
      return -3;
    }
    // The setting is loaded once, here, and kept for every stream.
    std::string path;
    std::vector<std::string> folders;
    TrustLocations(trust, path, folders);
    const platform::FileStamp fileStamp = platform::StampOfNativePath(path);
    std::vector<platform::FileStamp> folderStamps = StampsOf(folders);
    store = LoadStore(trust, path, folders, lastTlsError);
    if (store == nullptr) return -3;
    CurrentTrust() = std::move(trust);
    Kept() = KeptStore{std::move(store), std::move(path), std::move(folders), fileStamp, std::move(folderStamps)};
    return 0;
  }
  CurrentTrust() = std::move(trust);
  Kept() = KeptStore{};
  return 0;
}

X509_STORE* ClientTrustStore(std::int32_t& lastTlsError) {
  const ClientTrust& trust = CurrentTrust();
  std::string file;
  std::vector<std::string> folders;
  TrustLocations(trust, file, folders);
  const platform::FileStamp fileStamp = platform::StampOfNativePath(file);
  std::vector<platform::FileStamp> folderStamps = StampsOf(folders);
  KeptStore& kept = Kept();
  if (kept.store != nullptr && kept.file == file && kept.folders == folders && kept.fileStamp == fileStamp &&
      kept.folderStamps == folderStamps) {
    return kept.store.get();
  }
  // Streams that verify with the old store hold their own reference to it.
  kept = KeptStore{};
  X509StorePtr store = LoadStore(trust, file, folders, lastTlsError);
  if (store == nullptr) return nullptr;
  kept = KeptStore{std::move(store), std::move(file), std::move(folders), fileStamp, std::move(folderStamps)};
  return kept.store.get();
}

std::uint64_t ClientTrustLoads() { return StoreLoads(); }

bool ClientTrustUsable() {
  const ClientTrust& trust = CurrentTrust();
  return !trust.set || trust.file.empty() || platform::RegularFileAt(trust.file) == 0;
}

void ApplyClientTrust(SSL_CTX* context) {
  // Every client context gets the same call-back; what it does for a
  // connection it reads from that connection (its pin).
  SSL_CTX_set_cert_verify_callback(context, VerifyServer, nullptr);
}

bool IsPinned(SSL* connection) {
  const int index = PinIndex();
  return connection != nullptr && index >= 0 && SSL_get_ex_data(connection, index) != nullptr;
}

const unsigned char* PinOf(SSL* connection) {
  const int index = PinIndex();
  return connection != nullptr && index >= 0 ? static_cast<const unsigned char*>(SSL_get_ex_data(connection, index))
                                              : nullptr;
}

bool ParsePin(std::string_view text, unsigned char (&digest)[kPinLength]) {
  constexpr std::string_view kPrefix = "sha256//";
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  if (text.size() == 2 * kPinLength) {
    for (std::size_t i = 0; i < kPinLength; ++i) {
      const int high = HexValue(text[2 * i]);
      const int low = HexValue(text[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
  }
  // 32 bytes in base64: 43 characters and one "=".
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  for (const char c : text.substr(0, 43)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  unsigned char decoded[33];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return false;
  std::memcpy(digest, decoded, kPinLength);
  return true;
}

bool PinServerKey(SSL* connection, const unsigned char* digest) {
  const int index = PinIndex();
  if (connection == nullptr || index < 0) return false;
  unsigned char* copy = nullptr;
  if (digest != nullptr) {
    copy = new (std::nothrow) unsigned char[kPinLength];
    if (copy == nullptr) return false;
    std::memcpy(copy, digest, kPinLength);
  }
  delete[] static_cast<unsigned char*>(SSL_get_ex_data(connection, index));
  // The context's call-back (ApplyClientTrust) reads it.
  SSL_set_ex_data(connection, index, copy);
  return true;
}

void ReleaseCertificates() {
  ServerCertificateTable().clear();
  CertificateFiles& files = DefaultServerCertificate();
  files.certificate.clear();
  files.key.clear();
  files.password.Wipe();
  files.chain.clear();
  CurrentTrust() = ClientTrust{};
  Kept() = KeptStore{};
  DefaultMemoryIdentity() = MemoryIdentity{};
}

std::vector<X509Ptr> ParseCertificates(std::string_view bytes) {
  std::vector<X509Ptr> found;
  const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (bio == nullptr) return found;
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) found.emplace_back(next);
  if (found.empty()) {
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* one = d2i_X509(nullptr, &der, static_cast<long>(bytes.size()))) found.emplace_back(one);
  }
  ERR_clear_error();
  return found;
}

}  // namespace uvo::tls
