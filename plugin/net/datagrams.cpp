// UDP streams: single IPv4 datagrams as text or BLOB, broadcast allowed. A
// UDP stream is a StreamRecord with mode 2 in the same table as the TCP
// streams; only its socket and mode are used.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/socket_engine.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "platform/clock.h"

namespace uvo::net {
namespace {

constexpr std::int32_t kMaxDatagramReceive = 2048;
// A received datagram lands in one of these: its size is the most a receive
// asks for, so the two cannot drift apart.
using DatagramBuffer = std::array<std::uint8_t, kMaxDatagramReceive>;
constexpr std::int32_t kDatagramMaxSize = 576;
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;

// The UDP record of a handle; null for an invalid handle and for a TCP
// stream, which has no datagrams to send or receive.
StreamRecord* LookupDatagramStream(std::int32_t handle) {
  StreamRecord* record = LookupStream(handle);
  return record != nullptr && record->mode == kModeUdp ? record : nullptr;
}

// Positive: seconds; negative: ticks of 1/60 second (-t * 50 / 3 ms);
// 0: no deadline (returned as 0).
std::int64_t ReceiveDeadline(std::int32_t timeout) {
  if (timeout == 0) return 0;
  const std::int64_t millis =
      timeout > 0 ? std::int64_t{timeout} * 1000 : -std::int64_t{timeout} * 50 / 3;
  return platform::MonotonicNanos() + millis * 1000000;
}

std::int32_t SendDatagram(StreamRecord* record, const void* bytes, std::int64_t length, std::int32_t address,
                          std::int32_t port) {
  const std::uint32_t destination = address == 0 ? kLimitedBroadcast : static_cast<std::uint32_t>(address);
  // Nothing is retried: a full socket fails the send like any other error.
  const std::int64_t sent = platform::SendTo(record->Socket(), bytes, length, htonl(destination),
                                             static_cast<std::uint16_t>(port & 0xFFFF));
  return sent == length ? 0 : -1;
}

// Receives one datagram into buffer (a longer one is dropped and fails),
// pausing between looks as every wait does (StreamWait: a reply a moment
// away is seen at once, a quiet socket costs the core nothing) until the
// deadline: its length, or -1.
std::int64_t ReceiveDatagram(std::int32_t handle, std::int32_t timeout, DatagramBuffer& buffer,
                             std::uint32_t& address, std::uint16_t& port) {
  const std::int64_t deadline = ReceiveDeadline(timeout);
  StreamRecord* record = LookupDatagramStream(handle);
  StreamWait wait(record);
  while (record != nullptr) {
    const std::int64_t n = platform::ReceiveFrom(record->Socket(), buffer.data(), buffer.size(), address, port);
    if (n >= 0) return n;
    if (SocketErrorNumber() != platform::kErrWouldBlock) return -1;
    if (deadline != 0 && platform::MonotonicNanos() >= deadline) return -1;
    // Only the unload event can take the stream meanwhile (it is busy);
    // the receive then fails.
    record = wait.Idle(deadline);
  }
  return -1;
}

}  // namespace
}  // namespace uvo::net

namespace uvo::commands {

using namespace uvo::net;

void UVO_DatagramOpen(CommandCall& call) {
  call.ReturnLongint(0);
  StreamRecord* record = NewStreamRecord();
  if (record == nullptr) return;
  record->mode = kModeUdp;
  record->AdoptSocket(platform::Socket(platform::OpenUdpSocket()));
  if (record->Socket() == 0) {
    ReleaseStream(record, kReleaseAbort);
    return;
  }
  const bool nonBlocking = platform::SetNonBlocking(record->Socket());
  platform::SetBroadcast(record->Socket());
  if (!nonBlocking || !platform::Bind(record->Socket(), 0, static_cast<std::uint16_t>(call.Longint(1) & 0xFFFF))) {
    ReleaseStream(record, kReleaseAbort);
    return;
  }
  const std::int32_t handle = InsertStream(record);
  if (handle == 0) ReleaseStream(record, kReleaseAbort);
  call.ReturnLongint(handle);
}

// A TCP handle is released completely, as UVO_StreamRelease would. A stream
// that a waiting command holds is refused with -2 (it would be freed under
// that command). A failed socket close gives its positive error number.
void UVO_DatagramClose(CommandCall& call) {
  const std::int32_t handle = call.Longint(1);
  if (LookupStream(handle) == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const std::int32_t result = ReleaseHandle(handle, kReleaseNormal);
  if (result == -1) {
    const int error = SocketErrorNumber();
    call.ReturnLongint(error > 0 ? error : 1);
    return;
  }
  call.ReturnLongint(result);
}

void UVO_DatagramSendText(CommandCall& call) {
  StreamRecord* record = LookupDatagramStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const std::u16string_view text = TextView(call.Text(2));
  const std::string bytes = TextToBytes(text, abi::kCharsetUTF8);
  if (!text.empty() && bytes.empty()) {
    call.ReturnLongint(-1);
    return;
  }
  call.ReturnLongint(SendDatagram(record, bytes.data(), static_cast<std::int64_t>(bytes.size()), call.Longint(3),
                                  call.Longint(4)));
}

void UVO_DatagramSendBLOB(CommandCall& call) {
  StreamRecord* record = LookupDatagramStream(call.Longint(1));
  if (record == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const LockedHandle data(*call.Blob(2));
  if (data.size() == 0) {
    call.ReturnLongint(0);
    return;
  }
  call.ReturnLongint(SendDatagram(record, data.data(), static_cast<std::int64_t>(data.size()), call.Longint(3),
                                  call.Longint(4)));
}

void UVO_DatagramReceiveText(CommandCall& call) {
  host::HostDisposeUnistring(call.Text(2));
  call.SetLongint(3, 0);
  call.SetLongint(4, 0);
  const std::int32_t handle = call.Longint(1);
  if (LookupDatagramStream(handle) == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  DatagramBuffer buffer;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  const std::int64_t n = ReceiveDatagram(handle, call.Longint(6), buffer, address, port);
  if (n < 0) {
    call.ReturnLongint(-1);
    return;
  }
  SetText(call.Text(2), BytesToText(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                                     static_cast<std::size_t>(n)),
                                    abi::kCharsetUTF8));
  call.SetLongint(3, static_cast<std::int32_t>(ntohl(address)));
  call.SetLongint(4, port);
  call.ReturnLongint(0);
}

// After a failure the BLOB is empty, whatever the reason.
void UVO_DatagramReceiveBLOB(CommandCall& call) {
  if (*call.Blob(2) == nullptr) StoreBLOBParameter(call, 2, host::HostNewHandle(0));
  call.SetLongint(3, 0);
  call.SetLongint(4, 0);
  const std::int32_t handle = call.Longint(1);
  abi::HostHandle blob = *call.Blob(2);
  if (LookupDatagramStream(handle) == nullptr || blob == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  // The datagram lands in a buffer of ours and is copied once it is whole:
  // the BLOB stays unlocked while the host runs other processes.
  DatagramBuffer buffer;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  const std::int64_t n = ReceiveDatagram(handle, call.Longint(6), buffer, address, port);
  if (n < 0 || SetBLOBBytes(blob, buffer.data(), static_cast<std::int32_t>(n)) != n) {
    host::HostSetHandleSize(blob, 0);
    call.ReturnLongint(-1);
    return;
  }
  call.SetLongint(3, static_cast<std::int32_t>(ntohl(address)));
  call.SetLongint(4, port);
  call.ReturnLongint(0);
}

void UVO_DatagramMaxSize(CommandCall& call) { call.ReturnLongint(kDatagramMaxSize); }

}  // namespace uvo::commands
