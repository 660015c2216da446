/*
 * Builds, stores and hands out server contexts that carry the default certificate, keyed by listen
 * flags. A request stamps the certificate files first; a stored entry with equal stamps is shared,
 * otherwise a new context is configured, loaded and stored in its place. Callers get a reference
 * of their own, so emptying the map leaves their contexts alive.
 */
#include "net/tls/server_contexts.h"

#include <openssl/err.h>

#include <map>
#include <utility>

#include "net/tls/certificates.h"
#include "platform/files.h"

namespace uvo::tls {
namespace {

// Distinct flag sets seldom exceed a handful; past this many the kept
// contexts are dropped and made again as streams ask for them.
constexpr std::size_t kMaxKeptContexts = 32;

struct Stamps {
  platform::FileStamp certificate, key, chain;
  bool operator==(const Stamps&) const = default;
};

Stamps StampsOf(const CertificateFiles& files) {
  return {platform::StampOfNativePath(files.certificate), platform::StampOfNativePath(files.key),
          platform::StampOfNativePath(files.chain)};
}

struct KeptContext {
  SslContextPtr context;
  Stamps stamps;
  bool certificateReady = false;
  std::int32_t lastTlsError = 0;
};

std::map<std::int32_t, KeptContext>& Kept() {
  static std::map<std::int32_t, KeptContext> kept;
  return kept;
}

// Loads the default certificate into the context through a connection
// made from it, exactly as a stream's own connection loads it, then gives
// the connection's certificate, key and chain to the context.
bool LoadDefaultInto(SSL_CTX* context, std::int32_t& lastTlsError) {
  if (const MemoryIdentity& identity = DefaultMemoryIdentity(); identity.certificate != nullptr) {
    // The stack only borrows the chain's certificates: pushing takes no reference, and
    // sk_X509_free frees the stack alone. The context takes its own references.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const X509Ptr& next : identity.chain) {
      if (chain != nullptr) sk_X509_push(chain, next.get());
    }
    const bool given = SSL_CTX_use_cert_and_key(context, identity.certificate.get(), identity.key.get(), chain, 1) == 1;
    sk_X509_free(chain);
    KeepTlsError(lastTlsError);
    return given;
  }
  SslPtr scratch(SSL_new(context));
  if (scratch == nullptr) {
    KeepTlsError(lastTlsError);
    return false;
  }
  // Zero means loaded. The certificate, key and chain read below belong to the scratch connection,
  // so it must outlive the hand-over.
  if (LoadCertificateInto(scratch.get(), DefaultServerCertificate(), lastTlsError) != 0) return false;
  STACK_OF(X509)* chain = nullptr;
  SSL_get0_chain_certs(scratch.get(), &chain);
  const bool given = SSL_CTX_use_cert_and_key(context, SSL_get_certificate(scratch.get()),
                                              SSL_get_privatekey(scratch.get()), chain, 1) == 1;
  KeepTlsError(lastTlsError);
  return given;
}

}  // namespace

DefaultServerContext ServerContextForDefault(std::int32_t flags, ConfigureServerContext configure) {
  const CertificateFiles& files = DefaultServerCertificate();
  // Stamped before loading: if a file is replaced in between, the entry holds the older stamp and
  // the next request loads again.
  const Stamps stamps = StampsOf(files);
  auto& kept = Kept();
  if (auto found = kept.find(flags);
      found != kept.end() && found->second.stamps == stamps) {
    const KeptContext& entry = found->second;
    return {ShareContext(entry.context.get()), entry.certificateReady, entry.lastTlsError};
  }
  KeptContext entry;
  ERR_clear_error();
  entry.context.reset(SSL_CTX_new(TLS_server_method()));
  if (entry.context == nullptr) {
    ERR_clear_error();
    return {};
  }
  configure(entry.context.get(), flags);
  entry.stamps = stamps;
  // A failed load still yields a context, so callers must look at certificateReady too, not just
  // for null.
  entry.certificateReady = LoadDefaultInto(entry.context.get(), entry.lastTlsError);
  ERR_clear_error();
  DefaultServerContext made{ShareContext(entry.context.get()), entry.certificateReady, entry.lastTlsError};
  if (made.context == nullptr) return {};
  // Only a new flag set can trigger the clearing: with 32 kept, a 33rd leaves just itself, while
  // known flags replace their own entry.
  if (kept.size() >= kMaxKeptContexts && kept.find(flags) == kept.end()) kept.clear();
  kept[flags] = std::move(entry);
  return made;
}

// Stamps watch files only, so a changed in-memory identity goes unnoticed until its entry is
// dropped.
void ForgetServerContexts() { Kept().clear(); }

}  // namespace uvo::tls
