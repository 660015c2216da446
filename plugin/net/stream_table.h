// The stream table: every network endpoint the host holds (TCP client,
// listening TCP stream, TLS stream, UDP socket) is a StreamRecord reached by
// a small integer, the stream handle 1..1023. Beside it: the listener pool
// through which listening streams share listening sockets, and the
// process-wide network counters.
//
// Everything here runs on the host's thread; re-entrancy happens only where
// a command waits (stream_wait.h), and the per-handle busy count is what
// keeps a record that a waiting command uses from being released under it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/host_buffer.h"
#include "host/idle_pause.h"
#include "host/marshal.h"
#include "net/connect_attempts.h"
#include "net/stream_state.h"
#include "net/tls_seam.h"
#include "net/transport.h"
#include "platform/endpoint.h"
#include "platform/socket.h"
#include "uvo/host_abi.h"

namespace uvo::net {

using platform::SocketHandle;

inline constexpr int kTableSlots = 1024;        // slot 0 is never used
inline constexpr int kMaxHandle = kTableSlots - 1;
inline constexpr int kListenerPoolSize = 128;

// Adds to a counter the way a signed 32-bit host counter does: wrapping.
inline void AddWrapping(std::int32_t& counter, std::int64_t amount) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + static_cast<std::uint32_t>(amount));
}

// What kind of endpoint a record is, for its whole life.
enum StreamMode : std::int32_t { kModePlain = 0, kModeTls = 1, kModeUdp = 2 };

// One endpoint. A record owns its socket (a listening stream's socket
// belongs to its ListenerEntry), its transport chain (the socket transport,
// and on a TLS stream the TLS transport over it, which owns the TLS
// objects) and its two host buffers, and gives them all up in one place:
// ReleaseStream (socket_engine.h), which every way a record ends goes
// through (release, discard of a half-made record, datagram close,
// unload). Records live on the heap and never move: the transports refer
// back to theirs.
//
// What belongs to one kind of stream has an owner of its own inside the
// record: a listening stream's place in the pool, a client's connect while
// it is under way, a TLS stream's session (in its TLS transport). Each is
// reached through verbs; the state only through stream_state.h. So are the
// stream layer's two buffers (stream_io.h), the receive commands' last end
// and kept terminator, and the wait's pacing (stream_wait.h).
class StreamRecord {
 public:
  StreamRecord();
  ~StreamRecord();
  StreamRecord(const StreamRecord&) = delete;
  StreamRecord& operator=(const StreamRecord&) = delete;

  // --- The socket ---
  // The socket the stream works on: its own, a listening stream's
  // ListenerEntry's, or while a connect by name races, its latest attempt's
  // (0 for none).
  SocketHandle Socket() const;
  // Makes `socket` the stream's own (one it held before is closed).
  void AdoptSocket(platform::Socket socket) { socket_ = std::move(socket); }
  // Hands the stream's own socket on (to a ListenerEntry).
  platform::Socket TakeSocket() { return std::move(socket_); }
  // Closes the stream's own socket now: 0 or the close's error number.
  int CloseSocket() { return socket_.Close(); }

  // --- The transport chain ---
  // Where application bytes go and come from: TLS on a TLS stream, else
  // the socket.
  Transport& Top() { return tls_ != nullptr ? static_cast<Transport&>(*tls_) : wire_; }
  // The bottom of the chain: the socket itself.
  Transport& Wire() { return wire_; }
  // Puts TLS holding `session` on top of the chain (a connect, listen or
  // upgrade that asks for TLS); the stream becomes a TLS stream. False
  // (the stream unchanged) without a session or memory for the transport.
  bool PutTlsOnTop(TlsSessionPtr session);
  // Takes TLS off the chain, its objects with it; the close alert first
  // when `farewell`.
  void DropTls(bool farewell);
  // The TLS session and the layer that made it; null on a stream without.
  // What TLS keeps about the stream (its last error, its certificate, its
  // handshake) is the session's.
  TlsSession* Session() const;
  TlsLayer* SessionLayer() const;

  // --- The handshake, as the poll events it waits for ---
  // Notes what the transport's last handshake step answered (the socket
  // engine's, curl's adjust_pollset): a step that wants to read or to write
  // puts the stream in its handshake, waiting for that; done or failed
  // ends it.
  void NoteHandshakeStep(StepResult step);
  // A handshake step has begun and not ended yet (a TLS stream between its
  // first step and its last).
  bool InHandshake() const { return handshakeWait_ != HandshakeWait::kNone; }
  // What the stream's next step needs its socket to be: writable while a
  // connect is under way (or a connected client has not taken its first
  // handshake step yet, which needs nothing but the socket), or while its
  // handshake step wants to write; readable otherwise.
  bool WaitsToWrite() const;

  // --- What kind of stream, and where its life has come ---
  // Where the stream's life has come (stream_state.h, which alone changes it).
  StreamState State() const { return state; }
  // Whether a SendLossHold lives (stream_state.h).
  bool SendLossHeld() const { return sendLossHolds > 0; }
  // Plain or TLS (PutTlsOnTop), or a datagram socket: for the record's
  // whole life once made.
  StreamMode Mode() const { return mode_; }
  // The record is a UDP socket's (datagrams.h), before it is handed out.
  void MakeDatagram() { mode_ = kModeUdp; }

  // --- A listening stream's place in the listener pool ---
  // 1-based ListenerEntry of a listening stream still queued on it (it has
  // not taken a connection); 0 = none.
  std::int16_t PoolIndex() const { return listener_.poolIndex; }
  // The entry's joins when this stream joined it: the newest joiner has
  // the entry's count.
  std::uint32_t JoinNumber() const { return listener_.joinNumber; }
  void JoinListener(std::int16_t poolIndex, std::uint32_t joinNumber) { listener_ = {poolIndex, joinNumber}; }
  // The stream no longer holds its entry (it took a connection or ends).
  void LeaveListener() { listener_.poolIndex = 0; }

  // --- A client's connect while it is under way (the socket engine's) ---
  // While the name is looked up (state 6, no socket yet): the look-up,
  // stepped by the stream's polls; none once it is answered.
  PendingConnect* Resolving() const { return connect_.resolving.get(); }
  void StartResolving(std::unique_ptr<PendingConnect> lookUp) { connect_.resolving = std::move(lookUp); }
  void EndResolving() { connect_.resolving.reset(); }
  // Then, a connect by name whose attempts still race (state 6): they own
  // every socket tried, Socket() shows the latest; none once the connect
  // has its socket.
  ConnectAttempts* Attempts() const { return connect_.attempts.get(); }
  void StartAttempts(std::unique_ptr<ConnectAttempts> attempts) { connect_.attempts = std::move(attempts); }
  void EndAttempts() { connect_.attempts.reset(); }
  // The socket's connect is over: a stream in 6 then waits for its
  // transport's handshake alone.
  bool SocketConnected() const { return connect_.socketConnected; }
  void NoteSocketConnected() { connect_.socketConnected = true; }
  // The record ends: the look-up is forgotten, the attempts' sockets close.
  void AbandonConnect() {
    connect_.attempts.reset();
    connect_.resolving.reset();
  }

  // --- Why it ended ---
  // Why the connection ended or never came: the system error number
  // (SocketErrorNumber's numbers: 107 refused, 138 timed out, 108 reset,
  // 32 broken pipe...) of the first failure that stopped the stream, or for
  // a name that did not resolve dns::kNameErrorBase + the resolver's status
  // (12004 not found, 12012 timed out...); 0 = none. UVO_StreamStatus item 1.
  std::int32_t SocketError() const { return socketError_; }
  // Keeps `error` as the reason unless the stream has one already (0: none).
  void NoteSocketError(std::int32_t error) {
    if (socketError_ == 0) socketError_ = error;
  }

  // --- Its traffic (UVO_StreamStatus items 14, 17, 23, 24), wrapping as int32 ---
  std::int32_t WireBytesSent() const { return traffic_.wireSent; }
  std::int32_t WireBytesReceived() const { return traffic_.wireReceived; }
  std::int32_t TlsBytesSent() const { return traffic_.tlsSent; }
  std::int32_t TlsBytesReceived() const { return traffic_.tlsReceived; }
  void CountWireSent(std::int64_t bytes) { AddWrapping(traffic_.wireSent, bytes); }
  void CountWireReceived(std::int64_t bytes) { AddWrapping(traffic_.wireReceived, bytes); }
  void CountTlsSent(std::int64_t bytes) { AddWrapping(traffic_.tlsSent, bytes); }
  void CountTlsReceived(std::int64_t bytes) { AddWrapping(traffic_.tlsReceived, bytes); }
  // A connection of its own begins (an accept: every count; TLS put on a
  // connected stream: the TLS counts).
  void RestartCounts() { traffic_ = {}; }
  void RestartTlsCounts() { traffic_.tlsSent = traffic_.tlsReceived = 0; }

  // --- Sending ---
  // Seconds a send waits for the peer to take its bytes; 0 = the default
  // (kDefaultSendTimeout).
  std::int32_t SendTimeout() const { return sendTimeout_; }
  void SetSendTimeout(std::int32_t seconds) { sendTimeout_ = seconds; }

  // --- Received bytes not yet delivered (the stream layer's, stream_io.h) ---
  // Bytes put back by a receive, delivered before anything is read again;
  // the buffer is given a handle on first use (none and an empty buffer
  // mean the same to every primitive). Only the stream layer moves them.
  // A look at them (their size, their handle, where they start).
  const HostBuffer& PendingInput() const { return pendingInput_; }
  // Where the bytes lie, through the buffer's kept lock
  // (HostBuffer::KeptView): empty when none are held or the host refused
  // the lock.
  std::string_view PeekInput() { return pendingInput_.KeptView(); }
  // Copies the first `count` bytes (at most those held) to `to`, a locked
  // host handle's bytes (null: refused), through a lock of their own:
  // false, nothing copied, when either lock was refused.
  bool CopyInput(std::uint8_t* to, std::int64_t count) const;
  // Appends the first `count` bytes (at most those held) to `out`: false,
  // nothing appended, when the host refused the lock.
  bool AppendInput(std::string& out, std::int64_t count) const;
  // The first `count` bytes were delivered: they leave the buffer, whose
  // room stays for a put-back.
  void TakeInput(std::int64_t count) { pendingInput_.Consume(count); }
  // The buffer's handle, the bytes alone in it, becomes the caller's (the
  // stream then holds none); null, the bytes kept, when they do not start
  // the handle, there is no handle or the host refused to fit it.
  HostHandle HandOverInput() { return pendingInput_.start() == 0 ? pendingInput_.Release() : nullptr; }
  // No bytes and no handle any more.
  void DropInput() { pendingInput_.Reset(); }
  // Puts bytes back in front of (prepend) or behind those held: false, the
  // bytes as they were, when the host refused the memory.
  bool PutBackInput(const void* bytes, std::int64_t length, bool prepend) {
    return prepend ? pendingInput_.Prepend(bytes, length) : pendingInput_.Append(bytes, length);
  }

  // --- Bytes held for sending (the stream layer's and stream_send.h's) ---
  // A look at them (their size, their handle, their bytes under a lock).
  const HostBuffer& HeldOutput() const { return heldOutput_; }
  // Holds bytes behind those held: false, the bytes as they were, when the
  // host refused the memory.
  bool HoldOutput(const void* bytes, std::int64_t length) { return heldOutput_.Append(bytes, length); }
  // The first `count` held bytes went out; the others stay in front.
  void OutputSent(std::int64_t count) { heldOutput_.Consume(count); }
  // The held bytes are gone (all sent, or dropped by a failure); the
  // handle and its room stay.
  void ClearHeldOutput() { heldOutput_.Clear(); }
  // A flush that waits takes the held bytes off the stream while it sends
  // them (a hold made meanwhile starts a new buffer behind them instead of
  // growing a locked one) ...
  HostBuffer TakeHeldOutput() { return std::move(heldOutput_); }
  // ... and gives the emptied buffer back after, for its room, unless a
  // hold made meanwhile started a buffer of its own (`room` then stays the
  // caller's).
  void ReturnOutputRoom(HostBuffer&& room) {
    if (heldOutput_.handle() == nullptr) heldOutput_ = std::move(room);
  }

  // --- The receive commands' (transfer/receive_commands.cpp) ---
  // How the last text or BLOB receive on the stream ended (UVO_StreamStatus
  // item 30): a ReceiveEnd.
  std::int32_t LastReceiveEnd() const { return lastReceiveEnd_; }
  void NoteReceiveEnd(std::int32_t end) { lastReceiveEnd_ = end; }
  // The terminator of the last text receive, as its text and as bytes in
  // its character set: a receive with the same text and set uses the bytes
  // without converting them again. The bytes kept for `text` in the set
  // `code`; null when none are.
  const std::string* KeptTerminator(std::u16string_view text, std::int32_t code) const {
    return keptTerminator_.code == code && keptTerminator_.text == text ? &keptTerminator_.bytes : nullptr;
  }
  // Keeps `bytes` as `text`'s in the set `code` (std::bad_alloc when memory
  // runs out: then ForgetTerminator).
  void KeepTerminator(std::u16string_view text, std::int32_t code, const std::string& bytes) {
    keptTerminator_.text.assign(text);
    keptTerminator_.bytes = bytes;
    keptTerminator_.code = code;
  }
  // None kept any more.
  void ForgetTerminator() { keptTerminator_.code = 0; }

  // --- The wait's pacing (stream_wait.h) ---
  // How long this stream's waits took until what they waited for came,
  // smoothed as TCP smooths its round-trip time (host/idle_pause.h): the
  // pacing of its next wait. Empty until a wait has had to wait.
  const host::ReplyEstimate& ReplyTimes() const { return replyEstimate_; }
  // A wait took `nanos` until what it waited for came.
  void NoteReplyTime(std::int64_t nanos) { replyEstimate_.Add(nanos); }

  // --- Its place in the table ---
  // Set by InsertStream, never the same twice: tells a record from a later
  // one that took the same handle (and perhaps the same memory).
  std::uint64_t Serial() const { return serial_; }
  // The handle InsertStream gave the record; 0 before and after.
  std::int32_t Handle() const { return handle_; }

 private:
  friend void Transition(StreamRecord& record, StreamEvent event);
  friend void RequestState(StreamRecord& record, std::int32_t requested);
  friend class BrokenPipeHold;
  friend class SendLossHold;
  friend std::int32_t InsertStream(StreamRecord* record);
  friend void RemoveStream(std::int32_t handle);

  enum class HandshakeWait : std::uint8_t { kNone, kRead, kWrite };
  struct ListenerLink {
    std::int16_t poolIndex = 0;
    std::uint32_t joinNumber = 0;
  };
  struct ConnectProgress {
    std::unique_ptr<PendingConnect> resolving;
    std::unique_ptr<ConnectAttempts> attempts;
    bool socketConnected = false;
  };
  struct KeptText {
    std::u16string text;
    std::int32_t code = 0;  // 0: none kept
    std::string bytes;
  };
  struct TrafficCounts {
    std::int32_t wireSent = 0;
    std::int32_t wireReceived = 0;
    std::int32_t tlsSent = 0;
    std::int32_t tlsReceived = 0;
  };

  // Declared first, so they go last: after the transports and the socket.
  std::int32_t lastReceiveEnd_ = 0;
  KeptText keptTerminator_;
  HostBuffer pendingInput_;
  HostBuffer heldOutput_;
  host::ReplyEstimate replyEstimate_;
  StreamMode mode_ = kModePlain;
  ListenerLink listener_;
  ConnectProgress connect_;
  std::int32_t socketError_ = 0;
  TrafficCounts traffic_;
  std::int32_t sendTimeout_ = 0;
  std::uint64_t serial_ = 0;
  std::int32_t handle_ = 0;

  StreamState state = kNotConnected;
  std::uint8_t brokenPipeHolds = 0;  // BrokenPipeHold's alive
  std::uint8_t sendLossHolds = 0;    // SendLossHold's alive
  HandshakeWait handshakeWait_ = HandshakeWait::kNone;
  platform::Socket socket_;
  SocketTransport wire_{*this};
  std::unique_ptr<TlsTransport> tls_;
};

inline constexpr std::int32_t kDefaultSendTimeout = 240;

// A listening socket and the listening streams that wait on it.
struct ListenerEntry {
  platform::Socket socket;  // none = entry free
  std::int32_t references = 0;
  platform::Endpoint address;     // the local address listened on ("::" takes both families)
  std::int32_t port = 0;          // the bound port, sign-extended from 16 bits
  std::int64_t lingerUntil = 0;  // calendar seconds; 0 = not lingering
  std::int32_t shared = 0;
  // When the port last handed a connection to one of its streams, and the
  // time between that one and the one before (monotonic nanoseconds; 0 =
  // not known): how soon the next connection may be due (StreamWait).
  std::int64_t lastAccept = 0;
  std::int64_t acceptGap = 0;
  // Streams that joined the entry so far: a stream's joinNumber tells the
  // newest one.
  std::uint32_t joins = 0;
};

// How a text or BLOB receive ended, for a caller that cannot tell it from
// the result (a terminator dropped by mode bit 8, or a line that happens to
// fill the count).
enum ReceiveEnd : std::int32_t {
  kReceiveEndNone = 0,        // no text or BLOB receive yet
  kReceiveEndTerminator = 1,  // at its terminator
  kReceiveEndCount = 2,       // its count reached (no terminator among the bytes)
  kReceiveEndOther = 3,       // a time-out, a pass that brought nothing, the stream's end, a failure
};

// Process-wide counters, reported by UVO_NetStatistics (wrap as int32).
struct NetStatistics {
  std::int32_t connectsStarted = 0;
  std::int32_t connectsCompleted = 0;
  std::int32_t connectionsAccepted = 0;
  std::int32_t gracefulCloses = 0;
  std::int32_t listenersReleased = 0;
  std::int32_t wireBytesReceived = 0;
  std::int32_t wireBytesSent = 0;
};

// --- The table ---
StreamRecord* LookupStream(std::int32_t handle);
// The lowest free handle, or 0 when all 1023 are taken (the caller then
// releases the record itself).
std::int32_t InsertStream(StreamRecord* record);
// Empties the slot; the record is not freed.
void RemoveStream(std::int32_t handle);
void MarkBusy(std::int32_t handle);
void UnmarkBusy(std::int32_t handle);
std::int32_t BusyCount(std::int32_t handle);
std::int32_t OpenStreamCount();
// True while InsertStream would find a slot: checked before any network
// work, so that a full table never reaches a peer.
bool HasFreeSlot();
// The handle of the n-th occupied slot from slot 1 (n from 1), 0 for none.
std::int32_t NthOpenStream(std::int32_t n);

// Holds a handle's busy count for as long as it lives.
class BusyGuard {
 public:
  explicit BusyGuard(std::int32_t handle) : handle_(handle) { MarkBusy(handle_); }
  ~BusyGuard() { UnmarkBusy(handle_); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::int32_t handle_;
};

// --- Pool, counters, caches ---
std::array<ListenerEntry, kListenerPoolSize>& ListenerPool();
// The entry a 1-based pool index names; nullptr for 0 (no entry) or any
// index outside the pool.
ListenerEntry* ListenerEntryAt(std::int16_t poolIndex);
// The one way an entry closes (its last stream gone, its linger over, or
// unload): the socket is closed and the entry is free again.
void CloseListenerEntry(ListenerEntry& entry);
NetStatistics& Statistics();
// Calendar seconds at which PollStream next looks for lingering sockets to
// close; 0 = none.
std::int64_t& NextPoolCheck();
// This machine's IPv4 address in network byte order; 0 = not known yet.
std::uint32_t& LocalAddressCache();

// A new zeroed record (null when memory runs out). It ends by ReleaseStream.
StreamRecord* NewStreamRecord();

}  // namespace uvo::net
