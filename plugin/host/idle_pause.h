// How a wait that found nothing gives the host its turns: the pause between
// two looks at a stream.
//
// A fixed pause of 6 ticks after every empty look caps a wait's reaction at
// a tenth of a second: a server whose listening streams wait with
// UVO_StreamWaitState then answers at most ten connections per stream and
// second, however fast the client. So the empty looks of a wait's first
// millisecond only yield to the host, later ones sleep 1, 2 and 4 ticks,
// and once the wait has found nothing for a tenth of a second every pause
// is the full 6 ticks, which is what an idle wait costs from then on. No pause spins: a yield
// returns at once only when no other host process is ready, and the yields
// end after a millisecond. What the wait returns, and when its time-out ends
// it, do not change.
//
// A wait that knows its event is due soon gives a longer yield phase: the
// length from the first empty look (a handshake, whose peer answers within
// a round trip and its own work), or a time until which it yields (a
// listening stream whose port has been taking connections a few
// milliseconds apart). A tick's sleep there would cost each connection up
// to 16.7 ms; the yields end when that time is over, so a peer that stops
// costs no more than before.
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/host_bridge.h"
#include "platform/clock.h"

namespace uvo::host {

class IdlePause {
 public:
  // The full pause, once the wait has been idle for the ramp's length.
  static constexpr std::int32_t kFullTicks = 6;

  // A look that found something: the next empty one starts the ramp again.
  void Progress() { idleSince_ = -1; }

  // The yield phase lasts yieldFor from the first empty look (at most the
  // ramp's length), and in any case until the monotonic time yieldUntil.
  void Pause(std::int64_t yieldFor = kYieldNanos, std::int64_t yieldUntil = 0) {
    const std::int64_t now = platform::MonotonicNanos();
    if (idleSince_ < 0) {
      idleSince_ = now;
      sleeps_ = 0;
    }
    const std::int64_t idle = now - idleSince_;
    if (idle < std::min(yieldFor, kRampNanos) || now < yieldUntil) return HostYield();
    if (idle >= kRampNanos) return HostDelay(kFullTicks);
    ++sleeps_;  // 1, 2, 3 ...
    HostDelay(std::min(kFullTicks - 2, 1 << std::min(sleeps_ - 1, 2)));
  }

  // Only yields while the wait has been idle for less than this: a peer
  // that is only a little slower than UVO leaves gaps of microseconds, and
  // a tick's sleep in such a gap would hold a 32 KB socket buffer's worth
  // of transfer to one buffer per tick.
  static constexpr std::int64_t kYieldNanos = 1'000'000;
  static constexpr std::int64_t kRampNanos = 100'000'000;

 private:
  std::int64_t idleSince_ = -1;
  int sleeps_ = 0;
};

}  // namespace uvo::host
