// UDP streams: single datagrams as text or BLOB, broadcast allowed. A UDP
// stream is a StreamRecord with mode 2 in the same table as the TCP streams;
// only its socket and mode are used. UVO_DatagramOpen makes an IPv4 socket;
// UVO_DatagramOpenAt one of the family of its local address ("::" takes both
// families). The older commands give addresses as IPv4 integers (an IPv6
// sender as 0), the ...To and ...From commands as text.

#include <algorithm>
#include <array>
#include <cstring>

#include "host/commands.h"
#include "host/marshal.h"
#include "net/address.h"
#include "net/socket_engine.h"
#include "net/stream_table.h"
#include "net/stream_wait.h"
#include "platform/clock.h"
#include "platform/endpoint.h"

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
  return record != nullptr && record->Mode() == kModeUdp ? record : nullptr;
}

// Positive: seconds; negative: ticks of 1/60 second (-t * 50 / 3 ms);
// 0: no deadline (returned as 0).
std::int64_t ReceiveDeadline(std::int32_t timeout) {
  if (timeout == 0) return 0;
  const std::int64_t millis =
      timeout > 0 ? std::int64_t{timeout} * 1000 : -std::int64_t{timeout} * 50 / 3;
  return platform::MonotonicNanos() + millis * 1000000;
}

// One datagram to `to`; an IPv4 destination from an IPv6 socket goes as
// its mapped address (which a dual-stack socket delivers over IPv4).
std::int32_t SendDatagram(StreamRecord* record, const void* bytes, std::int64_t length, platform::Endpoint to) {
  platform::Endpoint local;
  if (platform::LocalEndpoint(record->Socket(), local) && local.family == Family::IPv6) to = platform::MappedToIPv6(to);
  // Nothing is retried: a full socket fails the send like any other error.
  const std::int64_t sent = platform::SendToEndpoint(record->Socket(), bytes, length, to);
  return sent == length ? 0 : -1;
}

// The destination of the integer-address commands: 0 is the limited
// broadcast address.
platform::Endpoint IntegerDestination(std::int32_t address, std::int32_t port) {
  const std::uint32_t destination = address == 0 ? kLimitedBroadcast : static_cast<std::uint32_t>(address);
  return platform::IPv4Endpoint(platform::HostToNetwork32(destination), static_cast<std::uint16_t>(port & 0xFFFF));
}

// Receives one datagram into buffer (a longer one is dropped and fails),
// pausing between looks as every wait does (StreamWait: a reply is seen
// when it comes, a quiet socket costs the core nothing) until the
// deadline: its length, or -1.
std::int64_t ReceiveDatagram(std::int32_t handle, std::int32_t timeout, DatagramBuffer& buffer,
                             platform::Endpoint& from) {
  const std::int64_t deadline = ReceiveDeadline(timeout);
  StreamRecord* record = LookupDatagramStream(handle);
  StreamWait wait(record);
  while (record != nullptr) {
    const std::int64_t n = platform::ReceiveFromEndpoint(record->Socket(), buffer.data(), buffer.size(), from);
    if (n >= 0) {
      wait.Progress();
      return n;
    }
    if (SocketErrorNumber() != platform::kErrWouldBlock) return -1;
    if (deadline != 0 && platform::MonotonicNanos() >= deadline) return -1;
    // Only the unload event can take the stream meanwhile (it is busy);
    // the receive then fails.
    record = wait.Idle(deadline);
  }
  return -1;
}

// How a receive command gives the sender: as an IPv4 integer (an IPv6
// sender as 0) or as text, in parameters 3 (address) and 4 (port).
enum class SenderForm { Integer, Text };

void ClearSender(CommandCall& call, SenderForm form) {
  if (form == SenderForm::Integer) {
    call.SetLongint(3, 0);
  } else {
    SetText(call.Text(3), std::u16string_view{});
  }
  call.SetLongint(4, 0);
}

void SetSender(CommandCall& call, SenderForm form, const platform::Endpoint& from) {
  if (form == SenderForm::Integer) {
    call.SetLongint(3, static_cast<std::int32_t>(platform::NetworkToHost32(platform::IPv4Of(from))));
  } else {
    SetText(call.Text(3), BytesToText(EndpointText(from), abi::kCharsetUTF8));
  }
  call.SetLongint(4, from.port);
}

// The destination of the text-address commands (parameters 3 and 4): an
// address, or a host name resolved first (the command waits meanwhile, and
// looks its stream up only afterwards); false for a text that is neither.
bool TextDestination(CommandCall& call, platform::Endpoint& to) {
  const std::string text = TextToBytes(TextView(call.Text(3)), abi::kCharsetUTF8);
  return ResolveTextAddress(text, static_cast<std::uint16_t>(call.Longint(4) & 0xFFFF), to);
}

// The text content of a send command (parameter 2) as UTF-8; false when it
// cannot be converted.
bool DatagramText(CommandCall& call, std::string& bytes) {
  const std::u16string_view text = TextView(call.Text(2));
  bytes = TextToBytes(text, abi::kCharsetUTF8);
  return text.empty() || !bytes.empty();
}

void SendText(CommandCall& call, const platform::Endpoint* to) {
  StreamRecord* record = LookupDatagramStream(call.Longint(1));
  std::string bytes;
  if (record == nullptr || to == nullptr || !DatagramText(call, bytes)) {
    call.ReturnLongint(-1);
    return;
  }
  call.ReturnLongint(SendDatagram(record, bytes.data(), static_cast<std::int64_t>(bytes.size()), *to));
}

void SendBlob(CommandCall& call, const platform::Endpoint* to) {
  StreamRecord* record = LookupDatagramStream(call.Longint(1));
  if (record == nullptr || to == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  const LockedHandle data(*call.Blob(2));
  if (data.size() == 0) {
    call.ReturnLongint(0);
    return;
  }
  call.ReturnLongint(SendDatagram(record, data.data(), static_cast<std::int64_t>(data.size()), *to));
}

void ReceiveText(CommandCall& call, SenderForm form, std::int32_t timeout) {
  host::HostDisposeUnistring(call.Text(2));
  ClearSender(call, form);
  const std::int32_t handle = call.Longint(1);
  if (LookupDatagramStream(handle) == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  DatagramBuffer buffer;
  platform::Endpoint from;
  const std::int64_t n = ReceiveDatagram(handle, timeout, buffer, from);
  if (n < 0) {
    call.ReturnLongint(-1);
    return;
  }
  SetText(call.Text(2), BytesToText(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                                     static_cast<std::size_t>(n)),
                                    abi::kCharsetUTF8));
  SetSender(call, form, from);
  call.ReturnLongint(0);
}

// After a failure the BLOB is empty, whatever the reason.
void ReceiveBlob(CommandCall& call, SenderForm form, std::int32_t timeout) {
  if (*call.Blob(2) == nullptr) StoreBLOBParameter(call, 2, host::HostNewHandle(0));
  ClearSender(call, form);
  const std::int32_t handle = call.Longint(1);
  abi::HostHandle blob = *call.Blob(2);
  if (LookupDatagramStream(handle) == nullptr || blob == nullptr) {
    call.ReturnLongint(-1);
    return;
  }
  // The datagram lands in a buffer of ours and is copied once it is whole:
  // the BLOB stays unlocked while the host runs other processes.
  DatagramBuffer buffer;
  platform::Endpoint from;
  const std::int64_t n = ReceiveDatagram(handle, timeout, buffer, from);
  if (n < 0 || SetBLOBBytes(blob, buffer.data(), static_cast<std::int32_t>(n)) != n) {
    host::HostSetHandleSize(blob, 0);
    call.ReturnLongint(-1);
    return;
  }
  SetSender(call, form, from);
  call.ReturnLongint(0);
}

// Opens a UDP stream bound to `local`: its handle, or 0.
std::int32_t OpenDatagramStream(const platform::Endpoint& local) {
  StreamRecord* record = NewStreamRecord();
  if (record == nullptr) return 0;
  record->MakeDatagram();
  record->AdoptSocket(platform::Socket(platform::OpenUdpSocket(local.family)));
  if (record->Socket() == 0) {
    ReleaseStream(record, kReleaseAbort);
    return 0;
  }
  const bool nonBlocking = platform::SetNonBlocking(record->Socket());
  platform::SetBroadcast(record->Socket());
  if (!nonBlocking || !platform::BindEndpoint(record->Socket(), local)) {
    ReleaseStream(record, kReleaseAbort);
    return 0;
  }
  return HandOut(record);
}

}  // namespace
}  // namespace uvo::net

namespace uvo::commands {

using namespace uvo::net;

void UVO_DatagramOpen(CommandCall& call) {
  call.ReturnLongint(
      OpenDatagramStream(platform::AnyAddress(Family::IPv4, static_cast<std::uint16_t>(call.Longint(1) & 0xFFFF))));
}

// The empty text is "::": every local address of both families.
void UVO_DatagramOpenAt(CommandCall& call) {
  call.ReturnLongint(0);
  const std::string text = TextToBytes(TextView(call.Text(1)), abi::kCharsetUTF8);
  platform::Endpoint local = platform::AnyAddress(Family::IPv6, 0);
  if (!text.empty() && !ResolveTextAddress(text, 0, local)) return;
  local.port = static_cast<std::uint16_t>(call.Longint(2) & 0xFFFF);
  call.ReturnLongint(OpenDatagramStream(local));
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
  const platform::Endpoint to = IntegerDestination(call.Longint(3), call.Longint(4));
  SendText(call, &to);
}

void UVO_DatagramSendBLOB(CommandCall& call) {
  const platform::Endpoint to = IntegerDestination(call.Longint(3), call.Longint(4));
  SendBlob(call, &to);
}

void UVO_DatagramReceiveText(CommandCall& call) { ReceiveText(call, SenderForm::Integer, call.Longint(6)); }

void UVO_DatagramReceiveBLOB(CommandCall& call) { ReceiveBlob(call, SenderForm::Integer, call.Longint(6)); }

void UVO_DatagramSendTextTo(CommandCall& call) {
  platform::Endpoint to;
  SendText(call, TextDestination(call, to) ? &to : nullptr);
}

void UVO_DatagramSendBLOBTo(CommandCall& call) {
  platform::Endpoint to;
  SendBlob(call, TextDestination(call, to) ? &to : nullptr);
}

void UVO_DatagramReceiveTextFrom(CommandCall& call) { ReceiveText(call, SenderForm::Text, call.Longint(5)); }

void UVO_DatagramReceiveBLOBFrom(CommandCall& call) { ReceiveBlob(call, SenderForm::Text, call.Longint(5)); }

void UVO_DatagramMaxSize(CommandCall& call) { call.ReturnLongint(kDatagramMaxSize); }

}  // namespace uvo::commands
