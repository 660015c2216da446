// Shared pieces of the benchmarks: one host stand-in with UVO.4DX loaded,
// direct entry-point calls without argument copies, timing of a peer
// program without its start-up, and a ratio table printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "callback_timing.h"
#include "host.h"

namespace uvo::bench {

inline std::unique_ptr<sim::Host>& TheHost() {
  static std::unique_ptr<sim::Host> host;
  return host;
}
inline sim::Host& Host() {
  if (!TheHost()) TheHost() = std::make_unique<sim::Host>(UVO_PLUGIN_PATH);
  return *TheHost();
}

// Calls a command through FourDPackex with the given parameter pointers.
inline std::int64_t Entry(std::int32_t command, std::initializer_list<void*> parameters, void* slot = nullptr) {
  void* array[12] = {};
  int i = 0;
  for (void* p : parameters) array[i++] = p;
  std::int64_t local = 0;
  Host().Entry(command, array, slot != nullptr ? slot : &local);
  return local;
}

// One digest of a BLOB through the entry point: UVO_DigestOpen with the
// code, UVO_DigestAddBLOB, UVO_DigestClose; the digest's length in digits.
inline std::int32_t DigestOfBlob(std::int32_t code, abi::HostHandle blob) {
  std::int32_t algorithm = code;
  std::int32_t context = static_cast<std::int32_t>(Entry(62, {&algorithm}));
  Entry(82, {&context, &blob});
  abi::HostText result = Host().NewText(u"");
  abi::HostText* address = &result;
  std::int32_t produce = 1;
  Entry(64, {&context, &produce}, &address);
  const std::int32_t length = result.length;
  Host().DisposeText(&result);
  return length;
}

// Seconds the fastest of `repeats` runs of a piece of work takes.
inline double BestSeconds(const std::function<void()>& run, int repeats = 3) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Seconds a shell command takes, best of `runs`.
inline double TimeCommand(const std::string& command, int runs = 3) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Figures collected by the benchmarks: name -> rate (units per second).
inline std::map<std::string, double>& Rates() {
  static std::map<std::string, double> rates;
  return rates;
}

inline void PrintRatio(const char* what, const std::string& mine, const std::string& peer, const char* unit) {
  const auto& r = Rates();
  if (!r.count(mine) || !r.count(peer)) return;
  std::printf("%-46s UVO %10.1f %s   peer %10.1f %s   ratio %.2f\n", what, r.at(mine), unit, r.at(peer), unit,
              r.at(mine) / r.at(peer));
}

// Says what a figure measures: the arrangement (the entry point with its
// arguments prepared beforehand as host texts and BLOBs, the byte-level
// codec alone, one host process, two host processes) and the peer.
inline void PrintArrangement(const char* what, const char* arrangement, const char* peer) {
  std::printf("%s\n  arrangement: %s\n  peer: %s\n", what, arrangement, peer);
}

// The share of a piece of work's time spent inside host call-backs, and the
// call-backs that took it, measured on a run of its own with the stand-in's
// per-selector timing on (the timing costs a little, so the figures beside
// the peer come from runs without it).
struct HostShare {
  double share = 0;
  std::string detail;
};
inline HostShare MeasureHostShare(const std::function<void()>& run) {
  sim::CallbackTiming::Reset();
  sim::CallbackTiming::Enable(true);
  const auto start = std::chrono::steady_clock::now();
  run();
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sim::CallbackTiming::Enable(false);
  HostShare result;
  result.share = total > 0 ? sim::CallbackTiming::TotalSeconds() / total : 0;
  char line[160];
  for (const auto& e : sim::CallbackTiming::Entries()) {
    std::snprintf(line, sizeof line, "%s%s x%lld %.0f%%", result.detail.empty() ? "" : ", ", e.name.c_str(),
                  static_cast<long long>(e.calls), total > 0 ? 100 * e.seconds / total : 0.0);
    result.detail += line;
  }
  sim::CallbackTiming::Reset();
  return result;
}

inline void PrintHostShare(const char* what, const HostShare& share) {
  std::printf("  host call-backs in %s: %.0f%% of its time (%s)\n", what, 100 * share.share,
              share.detail.empty() ? "none" : share.detail.c_str());
}

}  // namespace uvo::bench
