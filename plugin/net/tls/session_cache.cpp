/*
 * Keeps resumable client sessions in one map, each entry owning a reference. KeepSession fills it
 * and TakeCachedSession either moves an entry's reference out or adds one for the caller; both do
 * nothing while the switch is off.
 */
#include "net/tls/session_cache.h"

#include <ctime>
#include <map>
#include <utility>

namespace uvo::tls {
namespace {

struct Entry {
  SslSessionPtr session;
  std::uint64_t kept = 0;  // order of keeping, for eviction
};

struct Cache {
  bool on = true;
  std::uint64_t clock = 0;
  std::map<std::string, Entry> entries;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// The end is exclusive: made at 1000 with a timeout of 300, a session is good at 1299 and expired
// at 1300.
bool Expired(const SSL_SESSION* session) {
  const std::time_t now = std::time(nullptr);
  const std::time_t made = static_cast<std::time_t>(SSL_SESSION_get_time(session));
  return SSL_SESSION_is_resumable(session) == 0 || now >= made + static_cast<std::time_t>(SSL_SESSION_get_timeout(session));
}

}  // namespace

bool SessionCacheOn() { return TheCache().on; }

bool SetSessionCache(bool on) {
  Cache& cache = TheCache();
  const bool before = cache.on;
  cache.on = on;
  if (!on) cache.entries.clear();
  return before;
}

SslSessionPtr TakeCachedSession(const std::string& key) {
  Cache& cache = TheCache();
  if (!cache.on) return nullptr;
  const auto found = cache.entries.find(key);
  if (found == cache.entries.end()) return nullptr;
  SSL_SESSION* session = found->second.session.get();
  if (Expired(session)) {
    cache.entries.erase(found);
    return nullptr;
  }
  if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
    // A ticket is offered once.
    SslSessionPtr taken = std::move(found->second.session);
    cache.entries.erase(found);
    return taken;
  }
  // The entry stays, so the caller needs a second reference; without one, nothing is offered.
  if (SSL_SESSION_up_ref(session) != 1) return nullptr;
  return SslSessionPtr(session);
}

void KeepSession(const std::string& key, SSL_SESSION* session) {
  Cache& cache = TheCache();
  if (!cache.on || session == nullptr || SSL_SESSION_is_resumable(session) == 0) return;
  // Replacing a known key does not grow the map, so only a new key evicts. Of entries numbered 5,
  // 9 and 7, the one with 5 goes; taking a session does not renew its number.
  if (cache.entries.size() >= kMaxCachedSessions && cache.entries.find(key) == cache.entries.end()) {
    auto oldest = cache.entries.begin();
    for (auto i = cache.entries.begin(); i != cache.entries.end(); ++i) {
      if (i->second.kept < oldest->second.kept) oldest = i;
    }
    cache.entries.erase(oldest);
  }
  if (SSL_SESSION_up_ref(session) != 1) return;
  cache.entries[key] = Entry{SslSessionPtr(session), ++cache.clock};
}

// Counts expired sessions too, until a lookup of their key drops them.
std::size_t CachedSessions() { return TheCache().entries.size(); }

void ForgetSessions() { TheCache().entries.clear(); }

}  // namespace uvo::tls
