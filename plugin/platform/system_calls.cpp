// The counting and arming of the system-call entries, alike on every
// platform; the tables themselves are per platform.
#include "platform/system_calls.h"

#include <array>
#include <atomic>
#include <mutex>

namespace uvo::platform {
namespace {

constexpr std::size_t kCalls = static_cast<std::size_t>(SystemCall::kCount);

constexpr std::array<std::string_view, kCalls> kNames = {
    "socket_open", "socket_close", "socket_control", "set_option", "get_option", "bind",
    "listen", "accept", "connect", "local_name", "peer_name", "shutdown",
    "send", "receive", "send_to", "receive_from", "poll", "readable_count",
    "file_open", "file_read", "file_write", "file_seek", "file_status", "file_truncate",
    "file_mode", "file_duplicate", "file_close", "file_remove", "file_rename", "file_read_link", "file_control",
};

// What an entry has armed: calls to let through first, then failures left
// (-1: no end), with a failure by meaning or a code as it stands.
struct Armed {
  std::uint64_t letThrough = 0;
  std::int64_t failuresLeft = 0;
  bool byMeaning = true;
  SystemFailure failure = SystemFailure::kInputOutput;
  int code = 0;
};

struct Entry {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> failed{0};
  Armed armed;  // under g_lock
};

std::array<Entry, kCalls> g_entries;
// The number of armed entries: calls look no further while it is 0, so an
// unarmed table costs one load and one count per call.
std::atomic<int> g_armedEntries{0};
std::mutex g_lock;

Entry& EntryOf(SystemCall call) { return g_entries[static_cast<std::size_t>(call)]; }

void Arm(SystemCall call, std::uint32_t nth, std::uint32_t times, bool byMeaning, SystemFailure failure, int code) {
  if (call >= SystemCall::kCount) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Armed& armed = EntryOf(call).armed;
  if (armed.failuresLeft != 0) g_armedEntries.fetch_sub(1);
  armed = Armed{};
  if (nth == 0) return;
  armed.letThrough = nth - 1;
  armed.failuresLeft = times == 0 ? -1 : static_cast<std::int64_t>(times);
  armed.byMeaning = byMeaning;
  armed.failure = failure;
  armed.code = code;
  g_armedEntries.fetch_add(1);
}

}  // namespace

void FailSystemCall(SystemCall call, std::uint32_t nth, SystemFailure failure, std::uint32_t times) {
  Arm(call, nth, times, true, failure, 0);
}

void FailSystemCallWithCode(SystemCall call, std::uint32_t nth, int code, std::uint32_t times) {
  Arm(call, nth, times, false, SystemFailure::kInputOutput, code);
}

void ClearSystemCallFailures() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (Entry& entry : g_entries) entry.armed = Armed{};
  g_armedEntries.store(0);
}

std::uint64_t SystemCallCount(SystemCall call) {
  return call < SystemCall::kCount ? EntryOf(call).calls.load() : 0;
}

std::uint64_t SystemCallFailures(SystemCall call) {
  return call < SystemCall::kCount ? EntryOf(call).failed.load() : 0;
}

std::string_view SystemCallName(SystemCall call) {
  return call < SystemCall::kCount ? kNames[static_cast<std::size_t>(call)] : std::string_view("unknown");
}

namespace detail {

bool SystemCallFails(SystemCall call, ErrorKind kind, int* code) {
  Entry& entry = EntryOf(call);
  entry.calls.fetch_add(1, std::memory_order_relaxed);
  if (g_armedEntries.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  Armed& armed = entry.armed;
  if (armed.failuresLeft == 0) return false;
  if (armed.letThrough > 0) {
    --armed.letThrough;
    return false;
  }
  *code = armed.byMeaning ? PlatformFailureCode(kind, armed.failure) : armed.code;
  if (armed.failuresLeft > 0 && --armed.failuresLeft == 0) g_armedEntries.fetch_sub(1);
  entry.failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace detail
}  // namespace uvo::platform
