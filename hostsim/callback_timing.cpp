/*
 * Counts the host's call-backs and adds up their time in one fixed table, then turns the table
 * into a sorted report. Recording finds its slot by arithmetic alone, with no search or
 * allocation, and the report reverses that arithmetic to recover the selector and its name.
 * Recording does not look at the on/off flag, so whoever answers a call-back has to check it
 * first. The table is a plain global without a lock, and it keeps growing its totals until it is
 * reset.
 */
#include "callback_timing.h"

#include <algorithm>
#include <array>

#include "uvo/host_abi.h"

namespace uvo::sim {
namespace {

// Selectors run from -1 to -kSelectors + 1; the handle selector's
// sub-operations get slots of their own after them.
constexpr int kSelectors = 1024;
// Sub-operations 0 to 7 take slots 1024 to 1031.
constexpr int kSubs = 8;

struct Slot {
  std::int64_t calls = 0;
  std::int64_t nanoseconds = 0;
};
std::array<Slot, kSelectors + kSubs> g_slots{};

// Selector -93 goes to slot 93, and handle sub-operation 3 to slot 1027. The result is always a
// valid index, whatever comes in.
int SlotOf(std::int32_t selector, std::int32_t sub) {
  if (selector == abi::kSelHandle && sub >= 0 && sub < kSubs) return kSelectors + sub;
  if (selector < 0 && selector > -kSelectors) return -selector;
  return 0;  // anything else shares slot 0
}

// For the handle selector, sub indexes the table directly and must lie between 0 and 7, which
// Entries ensures.
std::string NameOf(std::int32_t selector, std::int32_t sub) {
  static const char* const kHandleOps[kSubs] = {"handle ?",          "HostNewHandle",  "HostDisposeHandle",
                                                "HostSetHandleSize", "HostGetHandleSize", "HostLockHandle",
                                                "HostUnlockHandle",  "handle ?"};
  if (selector == abi::kSelHandle) return kHandleOps[sub];
  switch (selector) {
    case abi::kSelSetUnistring: return "HostSetUnistring";
    case abi::kSelDisposeUnistring: return "HostDisposeUnistring";
    case abi::kSelNewUnistring: return "HostNewUnistring";
    case abi::kSelCompareText: return "HostCompareText";
    case abi::kSelConvertCharset: return "HostConvertCharset";
    case abi::kSelPictureData: return "HostPictureData";
    case abi::kSelNewPicture: return "HostNewPicture";
    case abi::kSelDisposePicture: return "HostDisposePicture";
    case abi::kSelExecuteCommand: return "HostExecuteCommand";
    case abi::kSelClearVariable: return "HostClearVariable";
    case abi::kSelExportData: return "HostExportData";
    case abi::kSelImportData: return "HostImportData";
    case abi::kSelYield: return "HostYield";
    case abi::kSelIdle: return "HostIdle";
    case abi::kSelCurrentProcess: return "HostCurrentProcess";
    case abi::kSelDelayProcess: return "HostDelayProcess";
    default: return "selector " + std::to_string(selector);
  }
}

}  // namespace

void CallbackTiming::Enable(bool on) { enabled_ = on; }

// Clears the figures only; timing stays on or off as it was.
void CallbackTiming::Reset() { g_slots.fill(Slot{}); }

void CallbackTiming::Record(std::int32_t selector, std::int32_t sub, std::int64_t nanoseconds) {
  Slot& slot = g_slots[static_cast<std::size_t>(SlotOf(selector, sub))];
  ++slot.calls;
  slot.nanoseconds += nanoseconds;
}

std::vector<CallbackTiming::Entry> CallbackTiming::Entries() {
  std::vector<Entry> entries;
  for (int i = 0; i < kSelectors + kSubs; ++i) {
    const Slot& slot = g_slots[static_cast<std::size_t>(i)];
    if (slot.calls == 0) continue;
    // The reverse of SlotOf: slot 93 gives selector -93, and slot 1027 the handle selector with
    // sub 3. Slot 0 comes out as selector 0, standing for everything that shared it.
    const std::int32_t selector = i >= kSelectors ? abi::kSelHandle : -i;
    const std::int32_t sub = i >= kSelectors ? i - kSelectors : 0;
    entries.push_back({selector, sub, NameOf(selector, sub), slot.calls, static_cast<double>(slot.nanoseconds) * 1e-9});
  }
  // Entries with equal times may come in any order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seconds > b.seconds; });
  return entries;
}

// Adds whole nanoseconds and converts once, so no rounding builds up.
double CallbackTiming::TotalSeconds() {
  std::int64_t total = 0;
  for (const Slot& slot : g_slots) total += slot.nanoseconds;
  return static_cast<double>(total) * 1e-9;
}

}  // namespace uvo::sim
