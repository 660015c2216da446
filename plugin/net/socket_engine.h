// The socket engine: makes, opens, advances and tears down the TCP side of a
// StreamRecord. Every socket is non-blocking and nothing here waits: a
// stream changes state only when somebody calls PollStream.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/connect_attempts.h"
#include "net/stream_table.h"
#include "platform/endpoint.h"

namespace uvo::net {

inline constexpr int kListenBacklog = 100;
inline constexpr std::int64_t kListenerLingerSeconds = 30;
// Flag bits of connect and listen that ask for TLS on any port.
inline constexpr std::int32_t kTlsFlagBits = 0x400 | 0x800;

// True for the ports and flags that make a stream a TLS stream.
bool WantsTls(std::uint16_t port, std::int32_t flags);

// Flag bit of UVO_StreamListen: listen on IPv6 and IPv4 at once (one
// dual-stack socket on "::") when no local IPv4 address is given.
inline constexpr std::int32_t kDualStackFlag = 0x1000000;

// A record with a new non-blocking TCP socket (buffer sizes clamped to
// 4096..32768, address re-use, keep-alive); null when no socket could be
// made.
StreamRecord* CreateStreamSocket(std::int32_t bufferSize, platform::Family family = platform::Family::IPv4);

// Resolves (both families: address.h), makes the socket (TLS when the port
// or flags ask) and starts the connect, racing the addresses of a name
// (connect_attempts.h): a record in state 6 or 8, or null when the name
// gives no usable address, no socket could be made, TLS is not available,
// or every attempt failed at once (a local bind included). Nothing is left
// open on failure. A local IPv4 address limits the connect to IPv4.
StreamRecord* OpenClientStream(std::string_view host, std::uint16_t port, std::int32_t bufferSize,
                               std::int32_t flags, std::uint16_t localPort, std::int32_t localAddress);

// A listening record in state 2 (or later when a connection was already
// waiting) on a socket of the listener pool, shared with the other listening
// streams of the same port and address; null when the socket, bind or listen
// failed, TLS is not available, or all pool entries serve other ports.
StreamRecord* OpenListeningStream(std::int16_t port, std::int32_t bufferSize, std::int32_t flags,
                                  std::int32_t localAddress, std::int32_t certificateId);

// The same on a local address of either family (with its port; port 0
// takes a free one). "::" listens on both families.
StreamRecord* OpenListeningStreamAt(const platform::Endpoint& local, std::int32_t bufferSize, std::int32_t flags,
                                    std::int32_t certificateId);

// Makes a connected plain stream a TLS stream holding `session` (an
// upgrade): the stream goes back to 6 (client, hello at the next poll, so
// that settings made right after still reach it) or 4 (server), and from
// there through the steps of a TLS connect or accept. False (the stream
// unchanged) when TLS could not be put on its transport chain.
bool AttachTls(StreamRecord* record, TlsSessionPtr session, bool server);

// Raises the state to `requested` (a close request on 14 gives 18), takes one
// non-blocking step of the state machine and returns the state; -1 for null.
std::int32_t PollStream(StreamRecord* record, std::int32_t requested);

// PollStream's request of a caller that asks for no state: one step only.
inline constexpr std::int32_t kStepOnly = 0;

// PollStream with the socket's readiness already known (platform::kReady
// bits from one CheckReadiness over many streams, taken just before): the
// step skips the system calls whose outcome that readiness already tells
// (nothing to accept, nothing to probe, connect not finished). The states
// reached are those of PollStream.
std::int32_t PollStreamKnowingReadiness(StreamRecord* record, std::int32_t requested, std::uint8_t ready);

// Takes a listening record off its ListenerEntry; the last one out closes
// the socket, or lets a shared socket linger unless releaseMode is 2.
void DetachFromListener(StreamRecord* record, std::int32_t releaseMode);

// Release modes (the integer UVO_StreamRelease takes): negative = abort (no
// TLS close alert), 2 = a shared listening socket closes at once instead of
// lingering, anything else = normal.
inline constexpr std::int32_t kReleaseAbort = -1;
inline constexpr std::int32_t kReleaseNormal = 0;
inline constexpr std::int32_t kReleaseCloseShared = 2;

// Frees everything the record owns and the record itself: 0, or -1 when
// closing the socket failed. The only way a record ends: release, the
// discard of a half-made record (kReleaseAbort), datagram close and unload
// all come here.
std::int32_t ReleaseStream(StreamRecord* record, std::int32_t releaseMode);

// Inserts a freshly opened record (null: none) into the table: its handle,
// or 0 when the table is full (the record is then released again).
std::int32_t HandOut(StreamRecord* record);

// Release by handle, as UVO_StreamRelease does it: -1 for an invalid
// handle, -2 while a waiting command holds it busy, else ReleaseStream's
// result after the slot was emptied.
std::int32_t ReleaseHandle(std::int32_t handle, std::int32_t releaseMode);

// The last socket error as UVO's number (0 = none).
int SocketErrorNumber();

// Calendar seconds now (the clock of the linger deadlines).
std::int64_t CalendarSeconds();

}  // namespace uvo::net
