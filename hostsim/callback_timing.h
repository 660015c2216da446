// Time the stand-in spends answering the plug-in's call-backs, per selector
// (per sub-operation for the handle selector). Off unless turned on: a
// benchmark turns it on to tell the host's share of a command's time from
// the plug-in's own. A call-back that gives the turn away (-93, -122, -89)
// is timed until the turn comes back, other processes' work included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uvo::sim {

class CallbackTiming {
 public:
  struct Entry {
    std::int32_t selector;
    std::int32_t sub;  // handle sub-operation, 0 for other selectors
    std::string name;
    std::int64_t calls;
    double seconds;
  };

  static void Enable(bool on);
  static bool Enabled() { return enabled_; }
  // Forgets what was recorded.
  static void Reset();
  // Every selector answered since the last reset, most time first.
  static std::vector<Entry> Entries();
  static double TotalSeconds();

  // Used by the call-back when timing is on.
  static void Record(std::int32_t selector, std::int32_t sub, std::int64_t nanoseconds);

 private:
  static inline bool enabled_ = false;
};

}  // namespace uvo::sim
