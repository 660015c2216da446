#include "scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "system.h"

namespace uvo::sim {
namespace {

thread_local int t_process = 1;

}  // namespace

Scheduler::Scheduler() {
  processes_[1].state = State::Ready;
  t_process = 1;
}

Scheduler::~Scheduler() {
  JoinEnded();
  for (auto& [id, p] : processes_) {
    if (p.thread.joinable()) p.thread.join();
  }
}

// An ended thread has given the turn away and released the mutex before it
// is found here; what is left of it is its exit, so the joins are short.
void Scheduler::JoinEnded() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(ended_);
  }
  for (auto& t : threads) t.join();
}

int Scheduler::LiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(processes_.size());
}

int Scheduler::Current() const { return t_process; }

std::uint64_t Scheduler::SpinsOf(int process) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(process);
  return it == processes_.end() ? 0 : it->second.spins;
}

bool Scheduler::Runnable(const Process& p, Clock::time_point now) const {
  switch (p.state) {
    case State::Ready: return true;
    case State::Sleeping: return p.wake <= now;
    case State::Joining: {
      auto it = processes_.find(p.joinTarget);
      return it == processes_.end();
    }
  }
  return false;
}

// The next runnable process after `from` in turn order, `from` itself last.
// When none can run now, the sleeper that wakes first: it keeps the turn and
// waits for its time.
int Scheduler::PickNext(int from) const {
  const auto now = Clock::now();
  auto start = processes_.upper_bound(from);
  for (auto it = start; it != processes_.end(); ++it) {
    if (Runnable(it->second, now)) return it->first;
  }
  for (auto it = processes_.begin(); it != start; ++it) {
    if (Runnable(it->second, now)) return it->first;
  }
  int earliest = 0;
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& [id, p] : processes_) {
    if (p.state == State::Sleeping && p.wake < wake) {
      wake = p.wake;
      earliest = id;
    }
  }
  return earliest;
}

// Hands the turn to next (0: nobody) and wakes that process alone; a
// process spinning for its turn sees it without being woken.
void Scheduler::GiveTurn(int next) {
  if (next == 0) return;
  if (next != t_process) handOvers_.fetch_add(1, std::memory_order_relaxed);
  Process& p = processes_.at(next);
  p.go.store(1);
  if (p.parked.exchange(false)) {
    awake_.fetch_add(1);
    system::WakeOne(&p.go);
  }
}

// Spinning pays only while the turn comes back before the spin runs out:
// then the spinner takes it at once, where a blocked thread would first
// have to be woken and scheduled, which on a machine whose cores are all
// busy can take milliseconds. It cannot pay when the process holding the
// turn needs the spinner's core (one core, or more of this scheduler's
// threads awake than cores: not tried) or is slow to give the turn back
// (long work between hand-overs): then the spin runs out. So Auto judges
// spinning by its outcome alone: a spin that ran out without the turn stops
// spinning for a while (250 us, doubled up to 100 ms while spins keep
// running out), and 16 spins in a row that ended with the turn, however
// late (a spinner the kernel preempted meanwhile still got its turn
// first), start that pause short again. Preemptions by themselves say nothing: a quiet machine has
// them now and then, and a busy one has them on every core, where spinning
// is still the faster way to take a turn that comes back quickly.
bool Scheduler::MaySpin() {
  const auto now = [] { return Clock::now(); };
  switch (spinning_.load(std::memory_order_relaxed)) {
    case Spinning::Never: return false;
    case Spinning::Always: return true;
    case Spinning::Auto: break;
  }
  static const int cores = system::CoreCount();
  if (cores < 2 || awake_.load() > cores) return false;
  return noSpinUntil_ == Clock::time_point{} || now() >= noSpinUntil_;
}

// Only a process that yielded in the middle of its work, or whose sleep
// ends within a spin, wants the turn back soon: one that is idle (it
// yielded with nothing to do, sleeps longer, or waits for another process
// to end) would spin in vain, taking a core from the process that runs.
bool Scheduler::ComesBackSoon(const Process& p) const {
  switch (p.state) {
    case State::Ready: return !p.idle;
    case State::Sleeping: return p.wake <= Clock::now() + kSpinFor;
    case State::Joining: return false;
  }
  return false;
}

// After a wait that spun, under the mutex.
void Scheduler::AfterSpin(bool ranOut) {
  if (spinning_.load(std::memory_order_relaxed) != Spinning::Auto) return;
  if (!ranOut) {
    noSpinUntil_ = Clock::time_point{};
    if (++spinsWon_ >= kSpinsToTrust) spinPause_ = kFirstSpinPause;
    return;
  }
  spinsWon_ = 0;
  noSpinUntil_ = Clock::now() + spinPause_;
  spinPause_ = std::min<Clock::duration>(spinPause_ * 2, std::chrono::milliseconds(100));
}

// Called with the mutex held; returns with it held and the turn taken.
void Scheduler::WaitForTurn(std::unique_lock<std::mutex>& lock, int self) {
  Process& p = processes_.at(self);
  if (p.go.load() == 0) {
    const bool spin = ComesBackSoon(p) && MaySpin();
    if (spin) ++p.spins;
    bool ranOut = false;
    lock.unlock();
    if (spin) {
      // The turn usually comes back within microseconds when two processes
      // pass it back and forth (a sender and a receiver, say), and waking a
      // blocked thread costs far more than that.
      // The clock is read only once the turn has not come back within the
      // first 64 pauses (a few microseconds), as it mostly has.
      Clock::time_point give_up{};
      for (unsigned i = 1; p.go.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 != 0) continue;
        const auto now = Clock::now();
        if (give_up == Clock::time_point{}) {
          give_up = now + kSpinFor;
        } else if (now > give_up) {
          ranOut = p.go.load(std::memory_order_acquire) == 0;
          break;
        }
      }
    }
    while (p.go.load() == 0) {
      p.parked.store(true);
      awake_.fetch_sub(1);
      if (p.go.load() == 0) system::WaitOnWord(&p.go, 0);
      // Woken by GiveTurn, which counted this thread awake again, or early.
      if (p.parked.exchange(false)) awake_.fetch_add(1);
    }
    lock.lock();
    if (spin) AfterSpin(ranOut);
  }
  p.go.store(0);
  if (p.state == State::Sleeping && Clock::now() < p.wake) {
    // Nobody else can run before this process wakes: wait out the time. No
    // other process runs meanwhile, so nothing changes under it.
    const auto wake = p.wake;
    lock.unlock();
    awake_.fetch_sub(1);
    std::this_thread::sleep_until(wake);
    awake_.fetch_add(1);
    lock.lock();
  }
  if (p.state == State::Joining && !Runnable(p, Clock::now())) {
    throw std::logic_error("host process deadlock: every process waits for another");
  }
  p.state = State::Ready;
  p.idle = false;
}

void Scheduler::HandOver(std::unique_lock<std::mutex>& lock, int self) {
  const int next = PickNext(self);
  GiveTurn(next == 0 ? self : next);
  WaitForTurn(lock, self);
}

int Scheduler::Spawn(std::function<void()> body) {
  JoinEnded();
  std::unique_lock lock(mutex_);
  const int id = nextId_++;
  Process& p = processes_[id];
  awake_.fetch_add(1);
  p.thread = std::thread([this, id, work = std::move(body)]() mutable {
    t_process = id;
    {
      std::unique_lock inner(mutex_);
      WaitForTurn(inner, id);
    }
    std::optional<std::string> error;
    try {
      work();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // What the body holds goes while this process still has the turn.
    work = nullptr;
    std::unique_lock inner(mutex_);
    if (error) errors_[id] = std::move(*error);
    auto self = processes_.find(id);
    ended_.push_back(std::move(self->second.thread));
    processes_.erase(self);
    GiveTurn(PickNext(id));
    awake_.fetch_sub(1);
  });
  return id;
}

void Scheduler::Yield(bool idle) {
  std::unique_lock lock(mutex_);
  processes_.at(t_process).idle = idle;
  HandOver(lock, t_process);
}

void Scheduler::Delay(int process, std::int64_t ticks) {
  std::unique_lock lock(mutex_);
  auto it = processes_.find(process);
  if (it == processes_.end()) return;
  it->second.state = State::Sleeping;
  it->second.wake = Clock::now() + std::chrono::microseconds(ticks * 1000000 / 60);
  if (process == t_process) HandOver(lock, t_process);
}

void Scheduler::Join(int process) {
  std::unique_lock lock(mutex_);
  if (process == t_process) throw std::logic_error("a host process cannot wait for itself");
  auto it = processes_.find(process);
  if (it == processes_.end()) return;
  Process& self = processes_.at(t_process);
  self.state = State::Joining;
  self.joinTarget = process;
  HandOver(lock, t_process);
}

void Scheduler::JoinAll() {
  for (;;) {
    int waitFor = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, p] : processes_) {
        if (id != t_process) {
          waitFor = id;
          break;
        }
      }
    }
    if (waitFor == 0) break;
    Join(waitFor);
  }
  JoinEnded();
}

bool Scheduler::Ended(int process) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(process);
  return it == processes_.end();
}

std::optional<std::string> Scheduler::TakeError(int process) {
  std::lock_guard lock(mutex_);
  auto it = errors_.find(process);
  if (it == errors_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  errors_.erase(it);
  return text;
}

std::optional<std::string> Scheduler::FirstError() {
  std::lock_guard lock(mutex_);
  if (errors_.empty()) return std::nullopt;
  const auto& [id, text] = *errors_.begin();
  return "process " + std::to_string(id) + ": " + text;
}

}  // namespace uvo::sim
