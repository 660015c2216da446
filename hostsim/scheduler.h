// Host processes that take turns: each process is a thread, and exactly one
// of them holds the turn at any moment. A process gives the turn away only by
// yielding, sleeping, joining or ending, the way the 4D host schedules its
// processes cooperatively around a plug-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace uvo::sim {

class Scheduler {
 public:
  // The constructing thread becomes process 1 and holds the turn.
  Scheduler();
  // Every spawned process must have ended (JoinAll) before this runs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts a process; it runs when it is given the turn. An exception that
  // leaves body is kept as the process's error.
  int Spawn(std::function<void()> body);

  // The caller gives the turn to the next ready process and gets it back later.
  void Yield();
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

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { Ready, Sleeping, Joining, Ended };
  struct Process {
    State state = State::Ready;
    Clock::time_point wake{};
    int joinTarget = 0;
    std::optional<std::string> error;
    bool errorTaken = false;
    std::thread thread;
  };

  bool Runnable(const Process& p, Clock::time_point now) const;
  int PickNext(int from) const;
  void HandOver(std::unique_lock<std::mutex>& lock, int self);
  void SpinForTurn(std::unique_lock<std::mutex>& lock, int self);
  void WaitForTurn(std::unique_lock<std::mutex>& lock, int self);

  mutable std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::map<int, Process> processes_;
  // Written under the mutex; read without it by a process spinning for its turn.
  std::atomic<int> turn_{1};
  int nextId_ = 2;
};

}  // namespace uvo::sim
