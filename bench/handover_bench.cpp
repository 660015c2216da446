// The hand-over rule of the host stand-in's scheduler (whether a process
// that gave the turn away spins for it or blocks at once), measured in every
// arrangement in the same run:
//   idle       nothing added to what the machine runs already;
//   loaded     one busy loop beside the two processes;
//   busy-each  a busy loop on each core.
// In each, two host processes pass the turn back and forth through the
// stand-in (each does a little work with the turn, then yields), under the
// default rule and under the two fixed ones ("never spin", "always spin"),
// on the same two threads. The rules take turns in short slices so that a
// change of the machine's load, and the threads' placement, fall on all of
// them alike; each figure is the median slice. The summary
// line per arrangement is the default rule's rate over the best fixed rule's:
//   RATIO <tab> hand-over rule <tab> <arrangement> <tab> best fixed rule <tab> <value>
// (the line of bench/ratio_line.h, which scripts/bench.sh reads)
//
//   bench_handover [passes [milliseconds per pass [work ns per turn]]]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;
using Spinning = uvo::sim::Scheduler::Spinning;

struct Rule {
  Spinning mode;
  const char* name;
};
constexpr Rule kRules[] = {{Spinning::Auto, "auto"}, {Spinning::Never, "never"}, {Spinning::Always, "always"}};

// Work of about `ns` nanoseconds with the turn held (what a command does
// between two hand-overs).
void Work(std::int64_t ns) {
  const auto until = Clock::now() + std::chrono::nanoseconds(ns);
  while (Clock::now() < until) {
  }
}

// Two host processes passing the turn back and forth (each does a little
// work with the turn, then yields), on the same two threads for every
// rule: the rule is switched between slices, so that where the kernel
// placed the threads (the same core's sibling, another core, another
// socket), which moves a hand-over's cost more than any rule does, is the
// same for all of them.
class PingPong {
 public:
  explicit PingPong(std::int64_t workNs) : workNs_(workNs) {
    other_ = scheduler_.Spawn([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        Work(workNs_);
        scheduler_.Yield();
      }
    });
  }
  ~PingPong() {
    stop_ = true;
    scheduler_.Join(other_);
    scheduler_.JoinAll();
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  // Hand-overs per second under `mode` for `ms` milliseconds.
  double Rate(Spinning mode, int ms) {
    scheduler_.SetSpinning(mode);
    std::int64_t turns = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      Work(workNs_);
      scheduler_.Yield();
      turns += 2;
    }
    return static_cast<double>(turns) / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::int64_t workNs_;
  uvo::sim::Scheduler scheduler_;
  std::atomic<bool> stop_{false};
  int other_ = 0;
};

// Busy loops that run until the owner goes: the load of an arrangement.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int ms = argc > 2 ? std::max(10, std::atoi(argv[2])) : 60;
  const std::int64_t workNs = argc > 3 ? std::atoll(argv[3]) : 1000;
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::printf("hand-over rule: two host processes passing the turn, %lld ns of work per turn, %d passes of %d ms "
              "per rule, median pass; %d cores; load average %s\n",
              static_cast<long long>(workNs), passes, ms, cores, LoadAverage().c_str());
  struct Arrangement {
    const char* name;
    int busyLoops;
  };
  const Arrangement arrangements[] = {{"idle", 0}, {"loaded", 1}, {"busy-each", cores}};
  std::printf("%-10s %14s %14s %14s   %s\n", "arrangement", "auto /s", "never /s", "always /s", "auto/best-fixed");
  std::vector<std::string> summary;
  for (const auto& arrangement : arrangements) {
    BusyLoops load(arrangement.busyLoops);
    std::vector<double> rates[3];
    PingPong pair(workNs);
    for (int pass = 0; pass < passes; ++pass) {
      // Each pass starts with another rule, so that none always follows
      // the same one.
      for (int k = 0; k < 3; ++k) {
        const int r = (pass + k) % 3;
        rates[r].push_back(pair.Rate(kRules[r].mode, ms));
      }
    }
    const double autoRate = Median(rates[0]), never = Median(rates[1]), always = Median(rates[2]);
    const double ratio = autoRate / std::max(never, always);
    std::printf("%-10s %14.0f %14.0f %14.0f   %.2f\n", arrangement.name, autoRate, never, always, ratio);
    char line[160];
    std::snprintf(line, sizeof line, "RATIO\thand-over rule\t%s\tbest fixed rule\t%.2f", arrangement.name, ratio);
    summary.emplace_back(line);
  }
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
