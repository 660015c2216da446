#include "net/stream_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/host_bridge.h"
#include "net/dns.h"
#include "net/network.h"
#include "net/socket_engine.h"
#include "net/tls_seam.h"
#include "platform/socket.h"

namespace uvo::net {
namespace {

struct NetworkState {
  std::array<StreamRecord*, kTableSlots> slots{};
  std::array<std::int32_t, kTableSlots> busy{};
  std::int16_t openStreams = 0;
  std::array<ListenerEntry, kListenerPoolSize> pool{};
  NetStatistics statistics;
  std::int64_t nextPoolCheck = 0;
  std::uint32_t localAddress = 0;
  std::uint64_t lastSerial = 0;
};

NetworkState& State() {
  static NetworkState state;
  return state;
}

bool InRange(std::int32_t handle) { return handle >= 1 && handle <= kMaxHandle; }

}  // namespace

StreamRecord* LookupStream(std::int32_t handle) { return InRange(handle) ? State().slots[handle] : nullptr; }

std::int32_t InsertStream(StreamRecord* record) {
  if (record == nullptr) return 0;
  NetworkState& s = State();
  for (std::int32_t h = 1; h <= kMaxHandle; ++h) {
    if (s.slots[h] == nullptr) {
      s.slots[h] = record;
      record->serial_ = ++s.lastSerial;
      record->handle_ = h;
      ++s.openStreams;
      return h;
    }
  }
  return 0;
}

void RemoveStream(std::int32_t handle) {
  NetworkState& s = State();
  if (!InRange(handle) || s.slots[handle] == nullptr) return;
  s.slots[handle]->handle_ = 0;
  s.slots[handle] = nullptr;
  --s.openStreams;
}

void MarkBusy(std::int32_t handle) {
  if (InRange(handle)) ++State().busy[handle];
}

// Never below 0: a command whose stream the unload event released while it
// waited unmarks a count that was already reset.
void UnmarkBusy(std::int32_t handle) {
  if (InRange(handle) && State().busy[handle] > 0) --State().busy[handle];
}

std::int32_t BusyCount(std::int32_t handle) { return InRange(handle) ? State().busy[handle] : 0; }

std::int32_t OpenStreamCount() { return State().openStreams; }
bool HasFreeSlot() { return State().openStreams < kMaxHandle; }

std::int32_t NthOpenStream(std::int32_t n) {
  if (n < 1) return 0;
  const NetworkState& s = State();
  for (std::int32_t h = 1; h <= kMaxHandle; ++h) {
    if (s.slots[h] != nullptr && --n == 0) return h;
  }
  return 0;
}

std::array<ListenerEntry, kListenerPoolSize>& ListenerPool() { return State().pool; }
ListenerEntry* ListenerEntryAt(std::int16_t poolIndex) {
  return poolIndex >= 1 && poolIndex <= kListenerPoolSize ? &ListenerPool()[poolIndex - 1] : nullptr;
}

void CloseListenerEntry(ListenerEntry& entry) { entry = ListenerEntry{}; }
NetStatistics& Statistics() { return State().statistics; }
std::int64_t& NextPoolCheck() { return State().nextPoolCheck; }
std::uint32_t& LocalAddressCache() { return State().localAddress; }

StreamRecord* NewStreamRecord() { return new (std::nothrow) StreamRecord(); }

StreamRecord::StreamRecord() = default;
StreamRecord::~StreamRecord() = default;

bool StreamRecord::CopyInput(std::uint8_t* to, std::int64_t count) const {
  const LockedHandle from(pendingInput_.handle());
  if (to == nullptr || from.data() == nullptr) return false;
  const std::int64_t n = std::min(count, pendingInput_.size());
  if (n > 0) std::memcpy(to, pendingInput_.Data(from), static_cast<std::size_t>(n));
  return true;
}

bool StreamRecord::AppendInput(std::string& out, std::int64_t count) const {
  const LockedHandle from(pendingInput_.handle());
  if (from.data() == nullptr) return false;
  out.append(pendingInput_.View(from).substr(0, static_cast<std::size_t>(std::max<std::int64_t>(count, 0))));
  return true;
}

SocketHandle StreamRecord::Socket() const {
  if (connect_.attempts != nullptr) return connect_.attempts->Current();
  if (const ListenerEntry* entry = ListenerEntryAt(listener_.poolIndex)) return entry->socket.get();
  return socket_.get();
}

bool StreamRecord::PutTlsOnTop(TlsSessionPtr session) {
  if (session == nullptr) return false;
  tls_.reset(new (std::nothrow) TlsTransport(*this, wire_, std::move(session)));
  if (tls_ == nullptr) return false;
  mode_ = kModeTls;
  return true;
}

void StreamRecord::DropTls(bool farewell) {
  if (tls_ == nullptr) return;
  if (farewell) tls_->Farewell();
  tls_.reset();
}

TlsSession* StreamRecord::Session() const { return tls_ != nullptr ? tls_->Session() : nullptr; }
TlsLayer* StreamRecord::SessionLayer() const { return tls_ != nullptr ? tls_->Layer() : nullptr; }


void StreamRecord::NoteHandshakeStep(StepResult step) {
  switch (step) {
    case StepResult::kWantRead: handshakeWait_ = HandshakeWait::kRead; break;
    case StepResult::kWantWrite: handshakeWait_ = HandshakeWait::kWrite; break;
    case StepResult::kDone:
    case StepResult::kFailed: handshakeWait_ = HandshakeWait::kNone; break;
  }
}

bool StreamRecord::WaitsToWrite() const {
  if (state != kConnecting && state != kTlsAccepting) return false;
  return handshakeWait_ == HandshakeWait::kWrite || (state == kConnecting && handshakeWait_ == HandshakeWait::kNone);
}

namespace {

// Releases every stream (no TLS close alert, listening streams detached with
// mode -1) and closes every socket still held by the pool.
void ReleaseEverything() {
  NetworkState& s = State();
  for (std::int32_t h = 1; h <= kMaxHandle; ++h) {
    StreamRecord* record = s.slots[h];
    if (record == nullptr) continue;
    s.slots[h] = nullptr;
    ReleaseStream(record, kReleaseAbort);
  }
  s.openStreams = 0;
  s.busy.fill(0);
  for (ListenerEntry& entry : s.pool) CloseListenerEntry(entry);
  s.nextPoolCheck = 0;
}

}  // namespace

// Init event. Normally the table is empty already (the deinit event
// released everything); streams left by an init without a deinit before it
// are released rather than forgotten with their sockets open.
void ResetNetworkState() {
  ReleaseEverything();
  NetworkState& s = State();
  s.slots.fill(nullptr);
  s.busy.fill(0);
  s.openStreams = 0;
  for (ListenerEntry& entry : s.pool) CloseListenerEntry(entry);
  s.statistics = NetStatistics{};
  s.nextPoolCheck = 0;
  platform::StartSockets();
  dns::Start();
}

// Deinit event: every stream is released without a TLS close alert (a
// listening stream detached with mode -1), then every pool socket still
// open is closed, the TLS layer's globals go and the layer is unregistered
// (the next init event registers it again).
void ShutdownNetwork() {
  ReleaseEverything();
  dns::Stop();
  if (TlsLayer* tls = RegisteredTlsLayer()) tls->ReleaseGlobals();
  RegisterTlsLayer(nullptr);
  platform::StopSockets();
}

}  // namespace uvo::net
