// Host processes that take turns: each process is a thread, and exactly one
// of them holds the turn at any moment. A process gives the turn away only by
// yielding, sleeping, joining or ending, the way the 4D host schedules its
// processes cooperatively around a plug-in.
//
// A process is freed when it ends: its entry leaves the table at once (an
// error it ended with is kept apart until taken or reported) and its thread
// is joined by the next Spawn or JoinAll, so that a server that starts a
// process per connection runs for ever in bounded memory and picks the next
// process among the live ones only.
//
// The turn is handed straight to the next process: only that thread is woken,
// through a wake-up word of its own. A process that has given the turn away
// spins for it to come back (at most 50 us) while its spins have not been
// running out and it wants the turn back soon (it yielded in the middle of
// its work, or its sleep ends by then), and blocks at once otherwise: an
// idle process (the host's idle call, a longer sleep, a join) never spins.
// Spinning pays while the turn comes back within microseconds, and blocking
// wins where the process holding the turn needs the spinner's core or keeps
// the turn for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace uvo::sim {

class Scheduler {
 public:
  // How a process that gave the turn away waits for it: Auto spins while the
  // cores are free for it, the other two are for tests and measurements.
  enum class Spinning { Auto, Never, Always };

  // The constructing thread becomes process 1 and holds the turn.
  Scheduler();
  // Every spawned process must have ended (JoinAll) before this runs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts a process; it runs when it is given the turn. An exception that
  // leaves body is kept as the process's error.
  int Spawn(std::function<void()> body);

  // The caller gives the turn to the next ready process and gets it back
  // later. idle: it has nothing to do meanwhile (the host's idle call), so
  // it does not spin for the turn.
  void Yield(bool idle = false);
  // The process sleeps for ticks of 1/60 second while the others run. Another
  // process than the caller only has its wake-up time set.
  void Delay(int process, std::int64_t ticks);
  // Gives turns until the process has ended (an unknown number has).
  void Join(int process);
  void JoinAll();

  int Current() const;
  bool Ended(int process);
  // The error a process ended with; once taken it is no longer reported by
  // FirstError, so a script that joins a failing process may handle it.
  std::optional<std::string> TakeError(int process);
  // The first error no one has taken.
  std::optional<std::string> FirstError();

  void SetSpinning(Spinning mode) { spinning_ = mode; }

  // Processes not yet ended, the caller's included.
  int LiveCount() const;
  // How many times the turn has passed from one process to another.
  std::uint64_t HandOvers() const { return handOvers_.load(std::memory_order_relaxed); }
  // How many of a live process's waits for its turn spun (0 once ended).
  std::uint64_t SpinsOf(int process) const;

 private:
  using Clock = std::chrono::steady_clock;
  // An ended process is no longer in the table.
  enum class State { Ready, Sleeping, Joining };
  struct Process {
    State state = State::Ready;
    Clock::time_point wake{};
    int joinTarget = 0;
    bool idle = false;  // Ready after an idle yield
    std::uint64_t spins = 0;
    // Set to 1 by whoever gives this process the turn; the process waits on
    // it (a futex word) and clears it when it takes the turn.
    std::atomic<std::uint32_t> go{0};
    // True while the process is blocked on go (or about to be).
    std::atomic<bool> parked{false};
    std::thread thread;
  };

  bool Runnable(const Process& p, Clock::time_point now) const;
  int PickNext(int from) const;
  void GiveTurn(int next);
  void HandOver(std::unique_lock<std::mutex>& lock, int self);
  void WaitForTurn(std::unique_lock<std::mutex>& lock, int self);
  bool ComesBackSoon(const Process& p) const;
  bool MaySpin();
  void AfterSpin(bool ranOut);
  // Joins the threads of the processes that have ended since the last call.
  void JoinEnded();

  mutable std::mutex mutex_;
  // The live processes. Map nodes never move: a process's wake-up word
  // stays where it is.
  std::map<int, Process> processes_;
  // Errors of ended processes until taken (TakeError); FirstError reports
  // without taking.
  std::map<int, std::string> errors_;
  // Threads of ended processes, still to be joined.
  std::vector<std::thread> ended_;
  int nextId_ = 2;
  std::atomic<Spinning> spinning_{Spinning::Auto};
  std::atomic<std::uint64_t> handOvers_{0};
  // Threads of this scheduler that are not blocked (running or spinning).
  std::atomic<int> awake_{1};
  // Auto, under the mutex: no spinning before noSpinUntil_ (none while it
  // is the epoch), and how long the next pause in spinning lasts.
  Clock::time_point noSpinUntil_{};
  // The longest spin for a turn.
  static constexpr Clock::duration kSpinFor = std::chrono::microseconds(50);
  static constexpr Clock::duration kFirstSpinPause = std::chrono::microseconds(250);
  Clock::duration spinPause_ = kFirstSpinPause;
  // Spins that got the turn since the last that ran out; after this many
  // in a row the next pause starts short again.
  static constexpr int kSpinsToTrust = 16;
  int spinsWon_ = 0;
};

}  // namespace uvo::sim
