#include "scheduler.h"

#include <stdexcept>

namespace uvo::sim {
namespace {
thread_local int t_process = 1;
}

Scheduler::Scheduler() {
  processes_[1].state = State::Ready;
  t_process = 1;
}

Scheduler::~Scheduler() {
  for (auto& [id, p] : processes_) {
    if (p.thread.joinable()) p.thread.join();
  }
}

int Scheduler::Current() const { return t_process; }

bool Scheduler::Runnable(const Process& p, Clock::time_point now) const {
  switch (p.state) {
    case State::Ready: return true;
    case State::Sleeping: return p.wake <= now;
    case State::Joining: {
      auto it = processes_.find(p.joinTarget);
      return it == processes_.end() || it->second.state == State::Ended;
    }
    case State::Ended: return false;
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

// A process about to wait spins briefly for its turn before it blocks: with
// two processes passing the turn back and forth (a sender and a receiver,
// say) the turn usually comes back within microseconds, and waking a
// blocked thread costs far more than that.
void Scheduler::SpinForTurn(std::unique_lock<std::mutex>& lock, int self) {
  if (turn_.load(std::memory_order_acquire) == self) return;
  lock.unlock();
  const auto give_up = Clock::now() + std::chrono::microseconds(50);
  for (unsigned i = 1; turn_.load(std::memory_order_acquire) != self; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && Clock::now() > give_up) break;
  }
  lock.lock();
}

void Scheduler::WaitForTurn(std::unique_lock<std::mutex>& lock, int self) {
  for (;;) {
    SpinForTurn(lock, self);
    turnChanged_.wait(lock, [&] { return turn_ == self; });
    Process& p = processes_.at(self);
    if (p.state == State::Sleeping && Clock::now() < p.wake) {
      // Nobody else can run before this process wakes: wait out the time.
      const auto wake = p.wake;
      lock.unlock();
      std::this_thread::sleep_until(wake);
      lock.lock();
      continue;
    }
    if (p.state == State::Joining && !Runnable(p, Clock::now())) {
      throw std::logic_error("host process deadlock: every process waits for another");
    }
    p.state = State::Ready;
    return;
  }
}

void Scheduler::HandOver(std::unique_lock<std::mutex>& lock, int self) {
  const int next = PickNext(self);
  if (next == self || next == 0) {
    WaitForTurn(lock, self);
    return;
  }
  turn_ = next;
  turnChanged_.notify_all();
  WaitForTurn(lock, self);
}

int Scheduler::Spawn(std::function<void()> body) {
  std::unique_lock lock(mutex_);
  const int id = nextId_++;
  Process& p = processes_[id];
  p.thread = std::thread([this, id, body = std::move(body)] {
    t_process = id;
    {
      std::unique_lock inner(mutex_);
      WaitForTurn(inner, id);
    }
    std::optional<std::string> error;
    try {
      body();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::unique_lock inner(mutex_);
    Process& self = processes_.at(id);
    self.state = State::Ended;
    self.error = std::move(error);
    turn_ = PickNext(id);
    turnChanged_.notify_all();
  });
  return id;
}

void Scheduler::Yield() {
  std::unique_lock lock(mutex_);
  HandOver(lock, t_process);
}

void Scheduler::Delay(int process, std::int64_t ticks) {
  std::unique_lock lock(mutex_);
  auto it = processes_.find(process);
  if (it == processes_.end() || it->second.state == State::Ended) return;
  it->second.state = State::Sleeping;
  it->second.wake = Clock::now() + std::chrono::microseconds(ticks * 1000000 / 60);
  if (process == t_process) HandOver(lock, t_process);
}

void Scheduler::Join(int process) {
  std::unique_lock lock(mutex_);
  if (process == t_process) throw std::logic_error("a host process cannot wait for itself");
  auto it = processes_.find(process);
  if (it == processes_.end() || it->second.state == State::Ended) return;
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
        if (id != t_process && p.state != State::Ended) {
          waitFor = id;
          break;
        }
      }
    }
    if (waitFor == 0) return;
    Join(waitFor);
  }
}

bool Scheduler::Ended(int process) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(process);
  return it == processes_.end() || it->second.state == State::Ended;
}

std::optional<std::string> Scheduler::TakeError(int process) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(process);
  if (it == processes_.end()) return std::nullopt;
  it->second.errorTaken = true;
  return it->second.error;
}

std::optional<std::string> Scheduler::FirstError() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, p] : processes_) {
    if (p.error && !p.errorTaken) return "process " + std::to_string(id) + ": " + *p.error;
  }
  return std::nullopt;
}

}  // namespace uvo::sim
