#include "net/dns.h"

#include <ares.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <sstream>
#include <memory>
#include <utility>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace uvo::net::dns {
namespace {

using platform::Endpoint;
using platform::Family;

constexpr int kClassInternet = 1;
constexpr int kSystemTimeoutMs = 5000;
constexpr int kSystemDefaultTries = 2;

// One look-up in flight: what c-ares' call-back stores for its Lookup.
struct Pending {
  ares_channel channel = nullptr;
  bool done = false;
  int status = 0;
  std::vector<Endpoint> addresses;
  std::string name;
  std::vector<std::uint8_t> answer;
};

// The channel and the look-ups on it. A channel replaced by Configure
// retires: it is stepped until its last look-up is answered, then
// destroyed. Call-backs find their look-up by number, never by pointer, so
// an answer for a look-up that was forgotten (its Lookup destroyed, or the
// channel destroyed at deinit) finds nothing and is dropped.
struct Resolver {
  ares_channel channel = nullptr;
  // The same settings without the hosts file, for names it does not list
  // (and record look-ups): c-ares would read the whole file again for each.
  ares_channel dnsOnly = nullptr;
  std::vector<ares_channel> retiring;
  std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::uint64_t nextId = 1;  // never reused, across init events too
  bool libraryReady = false;
  std::int32_t timeoutMs = 0;
  std::int32_t attempts = 0;
  std::string servers;

  Resolver();
  // At the library's unload (without a deinit event before it) the
  // channels go too; their call-backs then find no resolver.
  ~Resolver();

  // Destroying a channel calls back every look-up on it with kDestroyed.
  void Shut() {
    for (ares_channel c : retiring) ares_destroy(c);
    retiring.clear();
    if (channel != nullptr) ares_destroy(channel);
    if (dnsOnly != nullptr) ares_destroy(dnsOnly);
    channel = dnsOnly = nullptr;
    pending.clear();
    if (libraryReady) ares_library_cleanup();
    libraryReady = false;
  }
};

// The resolver while it lives: call-backs made while it is destroyed find
// none.
Resolver* g_live = nullptr;

Resolver::Resolver() { g_live = this; }

Resolver::~Resolver() {
  g_live = nullptr;
  Shut();
}

Resolver& TheResolver() {
  static Resolver resolver;
  return resolver;
}

Pending* Find(std::uint64_t id) {
  if (g_live == nullptr) return nullptr;
  auto& map = g_live->pending;
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

void* ArgOf(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
std::uint64_t IdOf(void* arg) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(arg)); }

// A channel with the settings made by Configure, the system's for the
// rest. c-ares 1.18 reads resolv.conf's servers, search domains and ndots,
// but of its options only the BSD "retrans:" and "retry:", not the
// "timeout:" and "attempts:" the system's resolver (glibc) reads: those are
// read here and given to c-ares; without them the system's defaults, 5 s
// and 2 attempts (c-ares' own would try each server 4 times).
int MakeChannel(std::int32_t timeoutMs, std::int32_t attempts, const std::string& servers, bool hostsFile,
                ares_channel& made) {
  made = nullptr;
  const platform::ResolverOptions system = platform::SystemResolverOptions();
  ares_options options{};
  options.timeout = timeoutMs > 0 ? timeoutMs : system.timeoutSeconds > 0 ? system.timeoutSeconds * 1000 : kSystemTimeoutMs;
  options.tries = attempts > 0 ? attempts : system.attempts > 0 ? system.attempts : kSystemDefaultTries;
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  std::string dnsOnly = "b";
  if (!hostsFile) {
    options.lookups = dnsOnly.data();
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &options, mask);
  if (status != ARES_SUCCESS) return status;
  if (!servers.empty()) status = ares_set_servers_ports_csv(channel, servers.c_str());
  if (status != ARES_SUCCESS) {
    ares_destroy(channel);
    return status;
  }
  made = channel;
  return ARES_SUCCESS;
}

// The sockets of a channel that c-ares waits on, looked at without
// waiting; c-ares reads or writes those that are ready, and handles its
// time-outs once one is due.
void StepChannel(ares_channel channel) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
  const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
  std::array<platform::SocketHandle, ARES_GETSOCK_MAXNUM> handles{};
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> asked{};
  std::size_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    if (!ARES_GETSOCK_READABLE(bits, i) && !ARES_GETSOCK_WRITABLE(bits, i)) continue;
    asked[count] = sockets[static_cast<std::size_t>(i)];
    handles[count++] = platform::HandleOfSystemSocket(sockets[static_cast<std::size_t>(i)]);
  }
  std::array<std::uint8_t, ARES_GETSOCK_MAXNUM> ready{};
  if (count > 0 && platform::CheckReadiness(handles.data(), count, ready.data())) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool readable = (ready[i] & (platform::kReadyRead | platform::kReadyError | platform::kReadyHangUp)) != 0;
      const bool writable = (ready[i] & platform::kReadyWrite) != 0;
      if (!readable && !writable) continue;
      // The call-backs of answers it reads run inside this call.
      ares_process_fd(channel, readable ? asked[i] : ARES_SOCKET_BAD, writable ? asked[i] : ARES_SOCKET_BAD);
    }
  }
  timeval left{};
  if (ares_timeout(channel, nullptr, &left) != nullptr && left.tv_sec == 0 && left.tv_usec == 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

bool ChannelBusy(ares_channel channel) {
  for (const auto& [id, p] : TheResolver().pending) {
    if (p->channel == channel && !p->done) return true;
  }
  return false;
}

// The hosts file, read once and again whenever it changes (its stamp is
// looked at before every look-up): the names with exactly one address of a
// family are answered from here at once. c-ares would read the whole file
// again for every look-up, and sort even a single answer (a socket and a
// connect to learn the source address); the system's resolver skips that
// sort too. A name with more addresses goes to c-ares, which reads the
// file as well and sorts them as the system does.
struct HostsFile {
  platform::FileStamp stamp;
  bool read = false;
  // Lower-case name: its addresses, in the file's order, each once.
  std::unordered_map<std::string, std::vector<Endpoint>> names;
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A hosts file past this is not read (such files hold a few thousand lines).
constexpr std::size_t kHostsFileLimit = 64u << 20;

HostsFile& CurrentHostsFile() {
  static HostsFile hosts;
  const std::string path = platform::HostsFilePath();
  const platform::FileStamp stamp = platform::StampOfNativePath(path);
  if (hosts.read && stamp == hosts.stamp) return hosts;
  hosts = HostsFile{};
  hosts.stamp = stamp;
  hosts.read = true;
  // Only a regular file is read, judged by what was opened (a FIFO would
  // block the host's thread), and by the platform's own open, which takes
  // the path as UTF-8 on every platform.
  std::string bytes;
  if (!stamp.exists || platform::ReadRegularFile(path, kHostsFileLimit, &bytes) != 0) return hosts;
  std::istringstream file(bytes);
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    Endpoint endpoint;
    if (!(words >> address) || !platform::ParseNumericAddress(address, endpoint)) continue;
    std::string name;
    while (words >> name) {
      std::vector<Endpoint>& list = hosts.names[Lower(name)];
      if (std::none_of(list.begin(), list.end(), [&](const Endpoint& e) { return e.SameAddress(endpoint); })) {
        list.push_back(endpoint);
      }
    }
  }
  return hosts;
}

// Whether the hosts file lists the name (as c-ares reads it: a trailing dot
// is no part of it).
bool ListedInHostsFile(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return CurrentHostsFile().names.contains(Lower(name));
}

// The one address of `family` (None: of either) the hosts file gives the
// name, when it gives exactly one.
bool SingleHostsAddress(std::string_view name, Family family, Endpoint& found) {
  const HostsFile& hosts = CurrentHostsFile();
  const auto it = hosts.names.find(Lower(name));
  if (it == hosts.names.end()) return false;
  int count = 0;
  for (const Endpoint& e : it->second) {
    if (family != Family::None && e.family != family) continue;
    found = e;
    ++count;
  }
  return count == 1;
}

// "localhost" (any case, a trailing dot allowed) is answered by UVO itself
// when the hosts file does not list it, as RFC 6761 asks of resolvers and as
// Windows' own resolver does (Windows' hosts file lists no localhost):
// 127.0.0.1 for IPv4, ::1 for IPv6, both for either family in RFC 6724's
// order (::1 first). Where the hosts file lists it, its addresses count, as
// for any other name. Names under ".localhost" are not special: they go to
// the hosts file and the DNS like any other name.
bool IsLocalhost(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return Lower(name) == "localhost";
}

std::vector<Endpoint> LoopbackAddresses(Family family) {
  std::vector<Endpoint> addresses;
  if (family != Family::IPv4) {
    Endpoint six;
    six.family = Family::IPv6;
    six.bytes[15] = 1;
    addresses.push_back(six);
  }
  if (family != Family::IPv6) addresses.push_back(platform::IPv4Endpoint(platform::HostToNetwork32(0x7F000001u), 0));
  return addresses;
}

// Whether the hosts file gives the address a name.
bool AddressInHostsFile(const Endpoint& address) {
  for (const auto& [name, list] : CurrentHostsFile().names) {
    if (std::any_of(list.begin(), list.end(), [&](const Endpoint& e) { return e.SameAddress(address); })) return true;
  }
  return false;
}

// This machine's own name (as the system gives it, any case, a trailing dot
// allowed).
bool IsMachineName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::array<char, 256> machine{};
  if (name.empty() || !platform::MachineName(machine.data(), machine.size())) return false;
  return Lower(name) == Lower(machine.data());
}

// --- Call-backs: they only store what came ---

void AddressesAnswered(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  Pending* p = Find(IdOf(arg));
  if (p != nullptr) {
    p->done = true;
    p->status = status;
    if (status == ARES_SUCCESS && result != nullptr) {
      for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        Endpoint e;
        if (!platform::FromSystemAddress(n->ai_addr, n->ai_addrlen, e)) continue;
        e.port = 0;
        if (std::none_of(p->addresses.begin(), p->addresses.end(), [&](const Endpoint& a) { return a.SameAddress(e); })) {
          p->addresses.push_back(e);
        }
      }
      if (p->addresses.empty()) p->status = kNoData;
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

void NameAnswered(void* arg, int status, int /*timeouts*/, char* node, char* /*service*/) {
  Pending* p = Find(IdOf(arg));
  if (p == nullptr) return;
  p->done = true;
  p->status = status;
  if (status == ARES_SUCCESS && node != nullptr) p->name = node;
}

void RecordsAnswered(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  Pending* p = Find(IdOf(arg));
  if (p == nullptr) return;
  p->done = true;
  p->status = status;
  if (status == ARES_SUCCESS && answer != nullptr && length > 0) p->answer.assign(answer, answer + length);
}

}  // namespace

std::string ErrorText(int status) {
  const char* text = ares_strerror(status);
  return text != nullptr ? text : "";
}

void Start() {
  Resolver& r = TheResolver();
  r.Shut();
  r.timeoutMs = r.attempts = 0;
  r.servers.clear();
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
  r.libraryReady = true;
  if (MakeChannel(0, 0, {}, true, r.channel) == ARES_SUCCESS) MakeChannel(0, 0, {}, false, r.dnsOnly);
}

void Stop() { TheResolver().Shut(); }

int Configure(std::int32_t timeoutMs, std::int32_t attempts, std::string_view servers) {
  Resolver& r = TheResolver();
  if (!r.libraryReady) return ARES_ENOTINITIALIZED;
  ares_channel made = nullptr;
  ares_channel madeDnsOnly = nullptr;
  const std::string list(servers);
  int status = MakeChannel(timeoutMs, attempts, list, true, made);
  if (status != ARES_SUCCESS) return status;
  status = MakeChannel(timeoutMs, attempts, list, false, madeDnsOnly);
  if (status != ARES_SUCCESS) {
    ares_destroy(made);
    return status;
  }
  for (ares_channel old : {r.channel, r.dnsOnly}) {
    if (old == nullptr) continue;
    if (ChannelBusy(old)) {
      r.retiring.push_back(old);
    } else {
      ares_destroy(old);
    }
  }
  r.channel = made;
  r.dnsOnly = madeDnsOnly;
  r.timeoutMs = std::max(timeoutMs, 0);
  r.attempts = std::max(attempts, 0);
  r.servers = list;
  return ARES_SUCCESS;
}

std::int32_t TimeoutMs() { return TheResolver().timeoutMs; }
std::int32_t Attempts() { return TheResolver().attempts; }
std::string Servers() { return TheResolver().servers; }

void Step() {
  Resolver& r = TheResolver();
  if (r.channel != nullptr) StepChannel(r.channel);
  if (r.dnsOnly != nullptr) StepChannel(r.dnsOnly);
  for (std::size_t i = 0; i < r.retiring.size();) {
    StepChannel(r.retiring[i]);
    if (ChannelBusy(r.retiring[i])) {
      ++i;
    } else {
      ares_destroy(r.retiring[i]);
      r.retiring.erase(r.retiring.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

std::int64_t Lookup::WakeBy() {
  Resolver& r = TheResolver();
  std::int64_t soonest = 0;
  auto consider = [&](ares_channel c) {
    timeval left{};
    if (c == nullptr || ares_timeout(c, nullptr, &left) == nullptr) return;
    const std::int64_t at =
        platform::MonotonicNanos() + std::int64_t{left.tv_sec} * 1000000000 + std::int64_t{left.tv_usec} * 1000;
    if (soonest == 0 || at < soonest) soonest = at;
  };
  consider(r.channel);
  consider(r.dnsOnly);
  for (ares_channel c : r.retiring) consider(c);
  return soonest;
}

Lookup::~Lookup() { Forget(); }

Lookup::Lookup(Lookup&& other) noexcept { *this = std::move(other); }

Lookup& Lookup::operator=(Lookup&& other) noexcept {
  if (this != &other) {
    Forget();
    id_ = std::exchange(other.id_, 0);
    finished_ = std::exchange(other.finished_, false);
    status_ = other.status_;
    addresses_ = std::move(other.addresses_);
    name_ = std::move(other.name_);
    answer_ = std::move(other.answer_);
  }
  return *this;
}

void Lookup::Forget() {
  if (id_ != 0) TheResolver().pending.erase(id_);
  id_ = 0;
}

void Lookup::Fail(int status) {
  Forget();
  finished_ = true;
  status_ = status;
}

// Registers a look-up and hands c-ares its number: the call-back may run
// inside the start call (numeric addresses, the hosts file).
#define UVO_START_LOOKUP(which, call)                                     \
  do {                                                                    \
    Forget();                                                             \
    *this = Lookup{};                                                     \
    Resolver& r = TheResolver();                                          \
    ares_channel channel = r.which;                                       \
    if (channel == nullptr) return Fail(ARES_ENOTINITIALIZED);            \
    auto entry = std::make_unique<Pending>();                             \
    entry->channel = channel;                                             \
    id_ = r.nextId++;                                                     \
    r.pending.emplace(id_, std::move(entry));                             \
    void* arg = ArgOf(id_);                                               \
    call;                                                                 \
  } while (false)

void Lookup::StartAddresses(std::string_view name, Family family) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    *this = Lookup{};
    return Fail(kNotFound);
  }
  // The numeric forms the system's resolver takes beyond dotted quads
  // ("127.1"), which c-ares does not: answered at once, as there.
  platform::Endpoint legacy;
  if (family != Family::IPv6 && platform::ParseLegacyIPv4(name, legacy)) {
    *this = Lookup{};
    finished_ = true;
    addresses_.push_back(legacy);
    return;
  }
  platform::Endpoint single;
  if (SingleHostsAddress(name, family, single)) {
    *this = Lookup{};
    finished_ = true;
    addresses_.push_back(single);
    return;
  }
  const bool listed = ListedInHostsFile(name);
  if (!listed && IsLocalhost(name)) {
    *this = Lookup{};
    finished_ = true;
    addresses_ = LoopbackAddresses(family);
    return;
  }
  // The machine's own name, where the system's resolver answers it by
  // itself (Windows) and the hosts file does not list it.
  std::vector<Endpoint> own;
  if (!listed && IsMachineName(name) && platform::OwnNameAddresses(family, own)) {
    *this = Lookup{};
    finished_ = true;
    if (own.empty()) status_ = kNoData;
    addresses_ = std::move(own);
    return;
  }
  const std::string text(name);
  ares_addrinfo_hints hints{};
  hints.ai_family = platform::SystemFamily(family);
  if (listed) {
    UVO_START_LOOKUP(channel, ares_getaddrinfo(channel, text.c_str(), nullptr, &hints, AddressesAnswered, arg));
  } else {
    UVO_START_LOOKUP(dnsOnly, ares_getaddrinfo(channel, text.c_str(), nullptr, &hints, AddressesAnswered, arg));
  }
}

void Lookup::StartReverse(const Endpoint& address, int flags) {
  std::array<unsigned char, platform::kSystemAddressRoom> storage{};
  const std::size_t length = platform::ToSystemAddress(address, storage.data());
  if (length == 0) {
    *this = Lookup{};
    return Fail(ARES_EBADFAMILY);
  }
  // Where UVO answers "localhost" itself (the hosts file does not list it:
  // Windows' lists none), the addresses it gives it are named "localhost"
  // back unless the hosts file names them, as Linux's hosts file and the
  // DNS's local zone of 127.in-addr.arpa (RFC 6303) name them. Where the
  // hosts file lists localhost, its lines and the DNS answer, unchanged.
  if (flags != platform::kNameNumericOnly && address.scope == 0 && !ListedInHostsFile("localhost") &&
      !AddressInHostsFile(address)) {
    for (const Endpoint& loopback : LoopbackAddresses(Family::None)) {
      if (!loopback.SameAddress(address)) continue;
      *this = Lookup{};
      finished_ = true;
      name_ = "localhost";
      return;
    }
  }
  int aresFlags = ARES_NI_LOOKUPHOST;
  if (flags == platform::kNameNumericOnly) aresFlags |= ARES_NI_NUMERICHOST;
  if (flags == platform::kNameRequired) aresFlags |= ARES_NI_NAMEREQD;
  UVO_START_LOOKUP(channel, ares_getnameinfo(channel, reinterpret_cast<const sockaddr*>(storage.data()),
                                    static_cast<ares_socklen_t>(length), aresFlags, NameAnswered, arg));
}

void Lookup::StartRecords(std::string_view name, int type) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    *this = Lookup{};
    return Fail(ARES_EBADNAME);
  }
  const std::string text(name);
  UVO_START_LOOKUP(dnsOnly, ares_search(channel, text.c_str(), kClassInternet, type, RecordsAnswered, arg));
}

#undef UVO_START_LOOKUP

bool Lookup::Finished() {
  if (finished_) return true;
  if (id_ == 0) return false;
  Pending* p = Find(id_);
  if (p != nullptr && !p->done) {
    Step();
    p = Find(id_);
  }
  // Gone from the table: the channel was destroyed (deinit, unload).
  if (p == nullptr) {
    Fail(kDestroyed);
    return true;
  }
  if (!p->done) return false;
  status_ = p->status;
  addresses_ = std::move(p->addresses);
  name_ = std::move(p->name);
  answer_ = std::move(p->answer);
  finished_ = true;
  Forget();
  return true;
}

int ParseMx(const std::vector<std::uint8_t>& answer, std::vector<MxRecord>& records) {
  records.clear();
  ares_mx_reply* list = nullptr;
  const int status = ares_parse_mx_reply(answer.data(), static_cast<int>(answer.size()), &list);
  if (status != ARES_SUCCESS) return status;
  for (const ares_mx_reply* m = list; m != nullptr; m = m->next) records.push_back({m->priority, m->host});
  ares_free_data(list);
  std::stable_sort(records.begin(), records.end(),
                   [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  return records.empty() ? kNoData : kOk;
}

int ParseTxt(const std::vector<std::uint8_t>& answer, std::vector<std::string>& records) {
  records.clear();
  ares_txt_ext* list = nullptr;
  const int status = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &list);
  if (status != ARES_SUCCESS) return status;
  for (const ares_txt_ext* t = list; t != nullptr; t = t->next) {
    if (t->record_start != 0 || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(list);
  return records.empty() ? kNoData : kOk;
}

int ParseSrv(const std::vector<std::uint8_t>& answer, std::vector<SrvRecord>& records) {
  records.clear();
  ares_srv_reply* list = nullptr;
  const int status = ares_parse_srv_reply(answer.data(), static_cast<int>(answer.size()), &list);
  if (status != ARES_SUCCESS) return status;
  for (const ares_srv_reply* s = list; s != nullptr; s = s->next) {
    records.push_back({s->priority, s->weight, s->port, s->host});
  }
  ares_free_data(list);
  // The order to try them in (RFC 2782): lowest priority first; choosing by
  // weight among equal priorities is the caller's.
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  return records.empty() ? kNoData : kOk;
}

}  // namespace uvo::net::dns
