// HostBuffer against the stand-in host: geometric growth, room at the
// front, ownership of the handle, and refusals that leave the bytes as
// they were.
#include <set>
#include <string>

#include "host/host_bridge.h"
#include "host/host_buffer.h"
#include "support/host_fixture.h"

namespace uvo::test {
namespace {

// The tests put bytes into a HostBuffer and take them out, then check two things: the logical
// bytes, read through Bytes, and the handle itself, through its size or the host's count of live
// handles. The two can differ, because the handle may hold spare room until Fit or Release trims
// it to the bytes. Refusals are set up with FailNth just before the call that should meet them.
class HostBufferTest : public HostTest {
 protected:
  // Copies the bytes out while the lock is still in scope, so the result outlives it; null data
  // reads as an empty string.
  static std::string Bytes(const HostBuffer& buffer) {
    const LockedHandle locked(buffer.handle());
    return locked.data() != nullptr ? std::string(buffer.View(locked)) : std::string();
  }
};

TEST_F(HostBufferTest, ManySmallAppendsResizeTheHandleOnlyLogarithmicallyOften) {
  HostBuffer buffer;
  std::string expected;
  // Nothing is taken out in the loop, so the number of distinct sizes tells how often the handle
  // grew.
  std::set<std::int64_t> sizes;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece(100, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffer.Append(piece.data(), 100));
    expected += piece;
    sizes.insert(host::HostGetHandleSize(buffer.handle()));
  }
  EXPECT_EQ(buffer.size(), 2000000);
  EXPECT_EQ(Bytes(buffer), expected);
  // 2 MB in 100-byte pieces: a handle grown by the piece would take 20000
  // sizes, a doubling one about 15.
  EXPECT_LE(sizes.size(), 20u);
  ASSERT_TRUE(buffer.Fit());
  EXPECT_EQ(host::HostGetHandleSize(buffer.handle()), 2000000);
}

TEST_F(HostBufferTest, TakenFrontIsRoomForBytesPutBackAndIsReclaimedOnceLarge) {
  HostBuffer buffer;
  const std::string line = "first line\r\nsecond";
  ASSERT_TRUE(buffer.Append(line.data(), static_cast<std::int64_t>(line.size())));
  const std::int64_t room = host::HostGetHandleSize(buffer.handle());
  buffer.Consume(static_cast<std::int64_t>(line.size()));
  EXPECT_TRUE(buffer.empty());
  ASSERT_TRUE(buffer.Prepend("second", 6));
  EXPECT_EQ(Bytes(buffer), "second");
  EXPECT_EQ(host::HostGetHandleSize(buffer.handle()), room) << "put back into the room, no growth";
  ASSERT_TRUE(buffer.Prepend("the ", 4));
  EXPECT_EQ(Bytes(buffer), "the second");

  // A front of a chunk or more, as large as what is left, moves away.
  HostBuffer big;
  const std::string bytes(100000, 'x');
  ASSERT_TRUE(big.Append(bytes.data(), 100000));
  // Taking 40000 leaves 60000, more than the front, so the front stays in place.
  big.Consume(40000);
  EXPECT_EQ(big.start(), 40000);
  big.Consume(20000);
  EXPECT_EQ(big.start(), 0) << "60000 taken, 40000 left: reclaimed";
  EXPECT_EQ(big.size(), 40000);
  // An append after the move must land right behind the 40000 bytes left, not at their old end.
  ASSERT_TRUE(big.Append("end", 3));
  EXPECT_EQ(Bytes(big), std::string(40000, 'x') + "end");
}

TEST_F(HostBufferTest, OwnedHandlesGoWithTheBufferBorrowedOnesStay) {
  const sim::LiveObjects before = host().Live();
  {
    HostBuffer owned;
    ASSERT_TRUE(owned.Append("abc", 3));
    HostBuffer moved = std::move(owned);
    // The source must give up its handle, or both destructors would dispose it.
    EXPECT_EQ(owned.handle(), nullptr);
    EXPECT_EQ(Bytes(moved), "abc");
  }
  EXPECT_EQ(host().Live().handles, before.handles) << "the owned handle was disposed once";

  const abi::HostHandle blob = host().NewHandle("head");
  {
    HostBuffer borrowed = HostBuffer::Borrow(blob);
    EXPECT_EQ(borrowed.size(), 4);
    ASSERT_TRUE(borrowed.Append("-tail", 5));
    // "head-tail" is cut to 6 bytes; Fit then shrinks the handle, whose whole content is read
    // below.
    borrowed.CutTo(6);
    ASSERT_TRUE(borrowed.Fit());
  }
  EXPECT_EQ(host().HandleBytes(blob), "head-t") << "the caller's handle, cut to the bytes";

  HostBuffer handedOver;
  ASSERT_TRUE(handedOver.Append("0123456789", 10));
  handedOver.Consume(4);
  // Release passes ownership to the caller, which disposes the handle below; the consumed "0123"
  // must not show in it.
  const abi::HostHandle released = handedOver.Release();
  EXPECT_EQ(host().HandleBytes(released), "456789");
  EXPECT_EQ(handedOver.handle(), nullptr);
  host().DisposeHandle(released);
  host().DisposeHandle(blob);
  EXPECT_EQ(host().Live().handles, before.handles);
}

TEST_F(HostBufferTest, AGrowthTheHostRefusesFallsBackToTheExactSizeThenLeavesTheBytes) {
  HostBuffer buffer;
  const std::string first(1000, 'a');
  ASSERT_TRUE(buffer.Append(first.data(), 1000));
  const std::string more(10, 'b');
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  ASSERT_TRUE(buffer.Append(more.data(), 10)) << "the doubled size refused, the exact one given";
  EXPECT_EQ(host().Fired(sim::HostOp::SetHandleSize), 1);
  EXPECT_EQ(host::HostGetHandleSize(buffer.handle()), 1010);
  // Two refusals in a row cover both the larger size and the exact one.
  host().FailNth(sim::HostOp::SetHandleSize, 1, 2);
  EXPECT_FALSE(buffer.Append(more.data(), 10));
  EXPECT_EQ(host().Fired(sim::HostOp::SetHandleSize), 2);
  EXPECT_EQ(Bytes(buffer), first + more) << "nothing added, nothing lost";
  // This leaves 510 bytes and at most 500 of room in front, so prepending 1000 has to ask for a
  // larger handle.
  buffer.Consume(500);
  host().FailNth(sim::HostOp::SetHandleSize, 1, 2);
  EXPECT_FALSE(buffer.Prepend(first.data(), 1000));
  EXPECT_EQ(host().Fired(sim::HostOp::SetHandleSize), 2);
  EXPECT_EQ(buffer.size(), 510);
}

// A reader that comes back for a little at a time holds one lock across its
// reads; the buffer gives it back before the handle is resized (the host
// refuses to resize a locked block) or handed over.
TEST_F(HostBufferTest, TheKeptLockLastsAcrossReadsAndGoesBeforeAResizeOrAHandOver) {
  HostBuffer buffer;
  ASSERT_TRUE(buffer.Append("one\r\ntwo\r\n", 10));
  EXPECT_EQ(buffer.KeptView(), "one\r\ntwo\r\n");
  buffer.Consume(5);
  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_EQ(buffer.KeptView(), "two\r\n") << "read through the lock kept from the first read";
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 0);
  host().ClearFailures();

  const std::string more(5000, 'm');
  ASSERT_TRUE(buffer.Append(more.data(), 5000)) << "the kept lock was given back before the growth";
  EXPECT_EQ(buffer.KeptView(), "two\r\n" + more);
  const abi::HostHandle released = buffer.Release();
  ASSERT_NE(released, nullptr);
  EXPECT_TRUE(host::HostSetHandleSize(released, 3)) << "handed over unlocked";
  host().DisposeHandle(released);

  // A refused lock gives no bytes and keeps nothing: the next read asks again.
  HostBuffer refused;
  ASSERT_TRUE(refused.Append("abc", 3));
  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_EQ(refused.KeptView(), "");
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  host().ClearFailures();
  EXPECT_EQ(refused.KeptView(), "abc");
}

}  // namespace
}  // namespace uvo::test
