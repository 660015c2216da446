// The resolver: the c-ares channels of the library's life, and the look-ups
// made on them. This unit is the only one that calls c-ares.
//
// No thread, no wait: the channel is made at the init event and destroyed
// at the deinit event (and when the library is unloaded), and it only moves
// when UVO steps it. A step looks at the channel's sockets without waiting
// (as a stream's poll does), lets c-ares read or write the ready ones, and
// lets it handle its time-outs once the next one is due; answers then come
// in through c-ares' call-backs, which only store them. Whoever waits for
// an answer (the one wait helper, stream_wait.h, or a stream's poll) steps
// the channel; every step serves every look-up in flight, whichever host
// process made it.
//
// Configuration is the system's, read at the init event: resolv.conf's
// servers, search domains and ndots as c-ares reads them, its timeout: and
// attempts: as the system's resolver reads them (platform), the hosts file
// (on Windows the system's settings). Numeric addresses and names of the
// hosts file are answered at once, without a query; the file is UVO's own
// reading for names with one address, read again when it changes. A
// process-wide time-out, attempts and server list can replace the settings
// (Configure). There are two channels of the same settings: one that reads
// the hosts file before the DNS (names the file lists, reverse look-ups)
// and one that asks the DNS alone (every other name, record look-ups).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/endpoint.h"

namespace uvo::net::dns {

// Why a look-up failed: c-ares' status numbers, which UVO passes on as
// kNameErrorBase + status (UVO_StreamStatus item 1 of a stream whose name
// did not resolve, the lookup commands' results).
inline constexpr int kOk = 0;
inline constexpr int kNoData = 1;         // the name exists, without records of the type
inline constexpr int kServerFailed = 3;   // SERVFAIL
inline constexpr int kNotFound = 4;       // NXDOMAIN, or not in the hosts file
inline constexpr int kRefused = 6;        // REFUSED
inline constexpr int kBadName = 8;        // no valid DNS name (label over 63 bytes, name over 255...)
inline constexpr int kTimedOut = 12;      // no server answered within the time-out
inline constexpr int kNoMemory = 15;
inline constexpr int kDestroyed = 16;     // the channel ended (deinit, unload) with the look-up in flight
inline constexpr std::int32_t kNameErrorBase = 12000;

// c-ares' text for a status ("Domain name not found").
std::string ErrorText(int status);

// Init and deinit events. Stop ends every look-up in flight (kDestroyed).
void Start();
void Stop();

// Replaces the system's settings from now on: the time-out of one attempt
// in milliseconds and the attempts per server (0 and 0: the system's), and
// the servers as c-ares' list ("127.0.0.1:5353,[::1]:53"; empty: the
// system's). Look-ups in flight finish on the channel they started on. 0,
// or a c-ares status (a list c-ares refuses: nothing changes).
int Configure(std::int32_t timeoutMs, std::int32_t attempts, std::string_view servers);
// What Configure last set (0, 0 and "" while the system's).
std::int32_t TimeoutMs();
std::int32_t Attempts();
std::string Servers();

// One step of every channel, without waiting (see above).
void Step();

struct MxRecord {
  std::uint16_t preference = 0;
  std::string host;
};
struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

// One look-up. Its answer waits in the resolver until Finished() is true;
// destroying a look-up still in flight forgets it (c-ares' answer, when it
// comes, is dropped). Never copied; it may move.
class Lookup {
 public:
  Lookup() = default;
  ~Lookup();
  Lookup(Lookup&& other) noexcept;
  Lookup& operator=(Lookup&& other) noexcept;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Every address of a name, duplicates left out, in the order c-ares
  // sorts them (RFC 6724, as the system's getaddrinfo); `family` None asks
  // for both. A name with a 0 byte fails at once (kNotFound).
  void StartAddresses(std::string_view name, platform::Family family);
  // The name of an address; `flags` platform::kNameNumericOnly or
  // kNameRequired, or 0 (the digits when no name is found).
  void StartReverse(const platform::Endpoint& address, int flags);
  // The records of one DNS type (class IN), the search domains applied as
  // for any name: the whole answer message.
  void StartRecords(std::string_view name, int type);

  // Steps the resolver once (never waits) and tells whether the answer is
  // in (then Status() and the results hold).
  bool Finished();
  bool Started() const { return id_ != 0 || finished_; }
  int Status() const { return status_; }
  const std::vector<platform::Endpoint>& Addresses() const { return addresses_; }
  const std::string& Name() const { return name_; }
  const std::vector<std::uint8_t>& Answer() const { return answer_; }

  // When the resolver next needs a step for its time-outs (monotonic
  // nanoseconds; 0 = no time-out is pending).
  static std::int64_t WakeBy();

 private:
  void Forget();
  void Fail(int status);
  std::uint64_t id_ = 0;
  bool finished_ = false;
  int status_ = 0;
  std::vector<platform::Endpoint> addresses_;
  std::string name_;
  std::vector<std::uint8_t> answer_;
};

// The records of an answer message (Lookup::StartRecords): MX sorted by
// preference (equal ones as they came), TXT each record's strings joined
// (as one record, RFC 7208's rule for SPF), SRV sorted by priority (equal
// ones as they came). 0, or the
// status of a malformed answer (or kNoData when it holds none).
int ParseMx(const std::vector<std::uint8_t>& answer, std::vector<MxRecord>& records);
int ParseTxt(const std::vector<std::uint8_t>& answer, std::vector<std::string>& records);
int ParseSrv(const std::vector<std::uint8_t>& answer, std::vector<SrvRecord>& records);

inline constexpr int kTypeTxt = 16;
inline constexpr int kTypeMx = 15;
inline constexpr int kTypeSrv = 33;

}  // namespace uvo::net::dns
