// The client session cache's own rules, on real OpenSSL session objects:
// a TLS 1.3 ticket is offered once, a TLS 1.2 session until it expires, an
// expired or unresumable one never, the least recently kept goes first when
// the cache is full, and turning the cache off empties it.
#include <openssl/ssl.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tls/openssl_owners.h"
#include "net/tls/session_cache.h"

namespace uvo::test {
namespace {

using namespace uvo::tls;

// A session that OpenSSL counts as resumable: a session id, a protocol, a
// time and a life.
SslSessionPtr MakeSession(int version, long lifeSeconds, std::time_t made = std::time(nullptr)) {
  SslSessionPtr session(SSL_SESSION_new());
  const unsigned char id[] = {1, 2, 3, 4, 5, 6, 7, 8};
  SSL_SESSION_set1_id(session.get(), id, sizeof id);
  SSL_SESSION_set_protocol_version(session.get(), version);
  SSL_SESSION_set_time(session.get(), static_cast<long>(made));
  SSL_SESSION_set_timeout(session.get(), lifeSeconds);
  const unsigned char key[48] = {};
  SSL_SESSION_set1_master_key(session.get(), key, sizeof key);
  return session;
}

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSessionCache(true);
    ForgetSessions();
  }
  void TearDown() override {
    ForgetSessions();
    SetSessionCache(true);
  }
};

TEST_F(SessionCacheTest, TicketsAreOfferedOnceSessionsUntilTheyExpire) {
  const SslSessionPtr ticket = MakeSession(TLS1_3_VERSION, 3600);
  const SslSessionPtr session = MakeSession(TLS1_2_VERSION, 3600);
  const SslSessionPtr expired = MakeSession(TLS1_2_VERSION, 10, std::time(nullptr) - 60);
  KeepSession("ticket", ticket.get());
  KeepSession("session", session.get());
  KeepSession("expired", expired.get());
  EXPECT_EQ(CachedSessions(), 3u);

  EXPECT_EQ(TakeCachedSession("ticket").get(), ticket.get());
  EXPECT_EQ(TakeCachedSession("ticket"), nullptr) << "a ticket is offered once";
  EXPECT_EQ(TakeCachedSession("session").get(), session.get());
  EXPECT_EQ(TakeCachedSession("session").get(), session.get()) << "a TLS 1.2 session stays";
  EXPECT_EQ(TakeCachedSession("expired"), nullptr) << "an expired session is not offered";
  EXPECT_EQ(CachedSessions(), 1u) << "and goes";
  EXPECT_EQ(TakeCachedSession("unknown"), nullptr);

  // A session without an id or ticket cannot be resumed: not kept.
  const SslSessionPtr empty(SSL_SESSION_new());
  KeepSession("empty", empty.get());
  EXPECT_EQ(TakeCachedSession("empty"), nullptr);
}

TEST_F(SessionCacheTest, AFullCacheDropsTheLeastRecentlyKeptAndOffMeansEmpty) {
  std::vector<SslSessionPtr> sessions;
  for (std::size_t i = 0; i < kMaxCachedSessions; ++i) {
    sessions.push_back(MakeSession(TLS1_2_VERSION, 3600));
    KeepSession("server " + std::to_string(i), sessions.back().get());
  }
  // Server 0 kept again: now the most recent, so server 1 is the oldest.
  KeepSession("server 0", sessions[0].get());
  EXPECT_EQ(CachedSessions(), kMaxCachedSessions);
  const SslSessionPtr newcomer = MakeSession(TLS1_2_VERSION, 3600);
  KeepSession("newcomer", newcomer.get());
  EXPECT_EQ(CachedSessions(), kMaxCachedSessions) << "one went for the newcomer";
  EXPECT_EQ(TakeCachedSession("server 1"), nullptr) << "the least recently kept went";
  EXPECT_NE(TakeCachedSession("server 0"), nullptr);
  EXPECT_NE(TakeCachedSession("server 2"), nullptr);
  EXPECT_NE(TakeCachedSession("newcomer"), nullptr);

  EXPECT_TRUE(SetSessionCache(false));
  EXPECT_EQ(CachedSessions(), 0u) << "off empties it";
  KeepSession("newcomer", newcomer.get());
  EXPECT_EQ(CachedSessions(), 0u) << "and keeps nothing while off";
  EXPECT_FALSE(SetSessionCache(true));
  EXPECT_EQ(TakeCachedSession("newcomer"), nullptr);
}

}  // namespace
}  // namespace uvo::test
