// UVO_StreamReceiveBLOB at the largest BLOB (2147483647 bytes): the bytes
// that do not fit stay in the stream, and a full BLOB ends the receive with
// the number of bytes added. The BLOB is made at its largest size and cut
// back by the test, so that neither the host's nor the receive's growth
// moves it: its pages other than the last are never written, and the test
// costs no 2 GB of memory.
#include "host/commands.h"
#include "unit/net_support.h"

namespace uvo::test {
namespace {

class FullBLOBTest : public NetTest {
 protected:
  // UVO_StreamReceiveBLOB (stream, blob, count, flags, mode, terminator, ticks).
  std::int32_t ReceiveBLOB(std::int32_t stream, abi::HostHandle* blob, std::int32_t count, std::int32_t flags,
                           std::int32_t mode, const std::string& terminator, std::int32_t ticks) {
    abi::HostText text = host().NewTextFromUtf8(terminator);
    void* parameters[] = {&stream, blob, &count, &flags, &mode, &text, &ticks};
    std::int64_t result = 0;
    CommandCall call(parameters, &result);
    commands::UVO_StreamReceiveBLOB(call);
    host().DisposeText(&text);
    return static_cast<std::int32_t>(result);
  }
  std::int32_t Status(std::int32_t stream, std::int32_t item) {
    void* parameters[] = {&stream, &item};
    std::int64_t result = 0;
    CommandCall call(parameters, &result);
    commands::UVO_StreamStatus(call);
    return static_cast<std::int32_t>(result);
  }
  // What the stream delivers next: its pending input, then the socket.
  static std::string Rest(net::StreamRecord* record) {
    std::string out;
    for (int quiet = 0; quiet < 20;) {
      if (net::RawReceiveAppending(record, out, 0) > 0) {
        quiet = 0;
      } else {
        ++quiet;
        ::usleep(2000);
      }
    }
    return out;
  }
  // The last n bytes of a handle.
  static std::string Tail(abi::HostHandle handle, std::size_t n) {
    const LockedHandle locked(handle);
    return std::string(locked.View().substr(locked.size() - n));
  }
};

TEST_F(FullBLOBTest, BytesBeyondTheLargestBLOBStayInTheStream) {
  struct Case {
    const char* what;
    std::int32_t flags;
    std::string wire;
    std::string kept;  // what the last 10 bytes of the BLOB become
    std::string rest;  // what stays in the stream, as it came
  } cases[] = {
      {"bytes as they are", 0, "0123456789ABCDEF", "0123456789", "ABCDEF"},
      // 100 to UTF-8: each "é" (0xE9) makes 2 bytes; 5 fit, the rest stays
      // undecoded on the wire's terms.
      {"a conversion that grows", 0x4000 | 0x800, std::string(8, '\xE9') + "xy", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::string(3, '\xE9') + "xy"},
      // An odd room: the 6th "é" would need a byte more than there is.
      {"an odd room", 0x4000 | 0x800, std::string(8, '\xE9'), "", ""},
  };
  for (const Case& c : cases) {
    int peer = -1;
    net::StreamRecord* record = ConnectedPair(peer);
    ASSERT_NE(record, nullptr);
    const std::int32_t stream = record->Handle();
    const std::int64_t room = c.kept.empty() ? 9 : static_cast<std::int64_t>(c.kept.size());
    abi::HostHandle blob = host::HostNewHandle(kMaxBytes);
    ASSERT_NE(blob, nullptr) << c.what;
    ASSERT_TRUE(host::HostSetHandleSize(blob, kMaxBytes - room)) << c.what;
    ASSERT_EQ(PeerSend(peer, c.wire.data(), c.wire.size()), static_cast<long long>(c.wire.size()));
    ::usleep(20000);
    // Append, keep the stream; no count, no terminator; 2 s at most.
    const std::int32_t n = ReceiveBLOB(stream, &blob, 0, c.flags, 1 | 2, "", 120);
    if (c.kept.empty()) {
      // Four "é" fill 8 of the 9 bytes; the fifth stays with the rest.
      EXPECT_EQ(n, 8) << c.what;
      EXPECT_EQ(host::HostGetHandleSize(blob), kMaxBytes - 1) << c.what;
      EXPECT_EQ(Tail(blob, 8), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9") << c.what;
      EXPECT_EQ(Rest(record), std::string(4, '\xE9')) << c.what;
    } else {
      EXPECT_EQ(n, room) << c.what << ": the bytes added";
      EXPECT_EQ(host::HostGetHandleSize(blob), kMaxBytes) << c.what;
      EXPECT_EQ(Tail(blob, c.kept.size()), c.kept) << c.what;
    }
    EXPECT_EQ(Status(stream, 30), net::kReceiveEndOther) << c.what;
    // A full BLOB ends the receive at once, taking nothing.
    if (!c.kept.empty()) {
      EXPECT_EQ(ReceiveBLOB(stream, &blob, 0, c.flags, 1 | 2, "", -1), 0) << c.what << ": full";
      EXPECT_EQ(Rest(record), c.rest) << c.what << ": what did not fit, in the stream";
    }
    host::HostDisposeHandle(blob);
    net::ReleaseHandle(stream, 0);
  }
}

}  // namespace
}  // namespace uvo::test
