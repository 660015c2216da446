// How a wait that found nothing paces its looks: the rule that decides each
// pause between two looks at a stream (net/stream_wait.h carries it out).
//
// A wait takes what it waits for within a few hundred microseconds of its
// coming, also when that is between two ticks, and an idle wait leaves the
// processor free. Two kinds of pause:
//
// - Watch: a host turn, and when no other host process ran in it, a wait in
//   the operating system on the sockets of every UVO wait in progress, for
//   at most 2 ms (kWatchSliceNanos). It ends as soon as one of them is
//   ready, so a reply between two ticks is seen when it comes; while other
//   host processes run, the turn alone is the pause (they use the time, so
//   looking at every turn costs no spin). A wait watches from its first
//   empty look until it has been quiet for long: kWatchNanos (250 ms), or
//   twice the stream's usual wait plus four deviations when that is longer
//   (at most kWatchAtMostNanos, 1 s). While another wait watches, a wait
//   that would watch sleeps whole ticks instead and is woken by the
//   watching one when its socket becomes ready (net/stream_wait.h).
// - Once quiet for long: sleeps of 1, 2 and 4 ticks, then every 6 ticks
//   (0.1 s), which is what an idle wait costs from then on.
//
// Measured beside the alternatives against a server that answers after 1
// to 80 ms (bench/latency_bench.lua): the former rule (turns for the first
// millisecond, then sleeps of 1, 2, 4 and 6 ticks) took each reply 13 to 38
// ms after it came; looking at every host turn instead of
// waiting in the operating system sees replies as soon but spins a core
// whenever no other process runs (1.0 s of processor time per second);
// sleeping whole ticks while a stream's estimate puts its reply more than a
// tick away saved little processor time and, with 16 processes at once,
// took replies 4 to 6 ms late (samples taken after early wake-ups pull the
// estimate about); every wait watching the sockets in turn, instead of one
// for all, cost 16 processes 0.1 to 0.5 s of processor time per second in
// hand-overs. With one watching for all, what is left of a reply's cost is
// its hand-overs: a watch that woke the process whose reply came and had
// the turn handed back cost two a reply (three to four for a BLOB receive,
// which gave a turn before each piece); the watch that passes with the
// reply costs one (tests/lua/net_latency_test.lua counts them).
//
// Near a deadline no pause passes it: a sleep ends by it in whole ticks, and
// a watch in the last tick waits only until it. What the wait returns, and
// when its time-out ends it, do not change.
//
// The estimate is TCP's round-trip estimate (RFC 6298) applied to how long
// a stream's waits last: each wait that had to wait adds one sample, its
// idle time until the look that found something. When that look came after
// a sleep, the thing may have come at any moment of the sleep, and the
// sample is the idle time when the sleep began (a lower bound), so the
// sleeps of a quiet wait do not stretch the estimate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace uvo::host {

// A smoothed wait time and its mean deviation, in nanoseconds (0 = no
// sample yet), with the gains of TCP's estimator (1/8 and 1/4).
struct ReplyEstimate {
  std::int64_t mean = 0;
  std::int64_t deviation = 0;

  bool Known() const { return mean > 0; }
  void Add(std::int64_t sample) {
    sample = std::max<std::int64_t>(sample, 1);
    if (!Known()) {
      mean = sample;
      deviation = sample / 2;
      return;
    }
    const std::int64_t error = sample - mean;
    mean = std::max<std::int64_t>(mean + error / 8, 1);
    deviation += (std::abs(error) - deviation) / 4;
  }
};

class IdlePause {
 public:
  static constexpr std::int64_t kTickNanos = 1'000'000'000 / 60;
  // The longest sleep: 6 ticks of 1/60 second.
  static constexpr std::int32_t kFullTicks = 6;
  // The longest wait in the operating system in one watch: a host process
  // that becomes ready meanwhile (its sleep ends) waits no longer than this.
  static constexpr std::int64_t kWatchSliceNanos = 2'000'000;
  static constexpr std::int64_t kWatchNanos = 250'000'000;
  static constexpr std::int64_t kWatchAtMostNanos = 1'000'000'000;
  // A look that comes at most this long after the one before saw the thing
  // it found when it came.
  static constexpr std::int64_t kPreciseNanos = 3'000'000;

  struct Step {
    bool watch = true;
    std::int32_t ticks = 0;     // a sleep: whole ticks, at least 1
    std::int64_t until = 0;     // a watch: its end at the latest (monotonic nanoseconds)
  };

  // The pause after an empty look at `now` (monotonic nanoseconds), for a
  // stream with `estimate`, ending by `deadline` (0 = none). watchAtLeast
  // and watchUntil: a stream whose event is due soon watches that long from
  // the first empty look, or until that moment (0 = no such moment).
  Step Next(std::int64_t now, const ReplyEstimate& estimate, std::int64_t deadline, std::int64_t watchAtLeast = 0,
            std::int64_t watchUntil = 0) {
    if (idleSince_ < 0) {
      idleSince_ = now;
      sleeps_ = 0;
    }
    const std::int64_t idle = now - idleSince_;
    const std::int64_t left = deadline != 0 ? deadline - now : INT64_MAX;
    Step step;
    std::int64_t sleep = 0;
    std::int64_t watchFor = std::max(kWatchNanos, watchAtLeast);
    if (estimate.Known()) {
      watchFor = std::max(watchFor, std::min(kWatchAtMostNanos, 2 * (estimate.mean + 4 * estimate.deviation)));
    }
    if (idle >= watchFor && now >= watchUntil) {
      ++sleeps_;  // 1, 2, 3 ...
      sleep = sleeps_ <= 3 ? std::int64_t{1} << (sleeps_ - 1) : kFullTicks;
    }
    sleep = std::min<std::int64_t>({sleep, kFullTicks, left / kTickNanos});
    if (sleep >= 1) {
      step.watch = false;
      step.ticks = static_cast<std::int32_t>(sleep);
      return step;
    }
    step.until = now + std::min(kWatchSliceNanos, std::max<std::int64_t>(left, 0));
    return step;
  }

  // The pause that `Next` chose has ended at `now`.
  void Ended(const Step& step, std::int64_t began, std::int64_t now) {
    lastBegan_ = began;
    lastEnded_ = now;
    lastWasSleep_ = !step.watch;
  }

  // A look after an idle time found something at `now`: the sample for the
  // stream's estimate (-1: the wait had not been idle), and the next empty
  // look starts the pacing again.
  std::int64_t Progress(std::int64_t now) {
    if (idleSince_ < 0) return -1;
    const bool precise = !lastWasSleep_ || lastEnded_ - lastBegan_ <= kPreciseNanos;
    const std::int64_t sample = (precise ? now : lastBegan_) - idleSince_;
    idleSince_ = -1;
    lastWasSleep_ = false;
    return std::max<std::int64_t>(sample, 0);
  }

  bool Idle() const { return idleSince_ >= 0; }

 private:
  std::int64_t idleSince_ = -1;
  int sleeps_ = 0;
  std::int64_t lastBegan_ = 0;
  std::int64_t lastEnded_ = 0;
  bool lastWasSleep_ = false;
};

}  // namespace uvo::host
