/*
 * Each operation here fills a zeroed record, hands it to the one stored call-back and reads the
 * answer out of the same record. Arguments travel in the p and n slots, answers in result, presult
 * and error, or through pointers placed in p. All calls end in Ask, either directly or through
 * Call or HandleCall, so the error code is recorded in one place. Wrappers turn a failed call into
 * a plain value such as null, 0, false or -2, and the reason must be read from LastHostError
 * before the thread's next operation overwrites it.
 */
#include "host/host_bridge.h"

namespace uvo::host {
namespace {

abi::HostCallback g_callback = nullptr;
// Kept per thread, so a call failing on one thread does not replace the code another thread is
// about to read.
thread_local std::int16_t t_lastHostError = 0;

// One call of the host on the caller's record: its error starts clean, and
// whatever error the host reports becomes the thread's last host error.
// (In place: the calls a receive makes for every line copy no records.)
void Ask(std::int32_t selector, abi::HostCallRecord& record) {
  if (g_callback == nullptr) {
    // The other fields stay as the caller built them, so on a zeroed record result reads as 0 and
    // presult as null.
    record.error = -1;
  } else {
    record.error = 0;
    g_callback(selector, &record);
  }
  t_lastHostError = record.error;
}

// Works on a copy and returns it filled in. Pointers in p still lead to the caller's own objects,
// so what the host writes through them arrives even when the returned record is dropped.
abi::HostCallRecord Call(std::int32_t selector, abi::HostCallRecord record) {
  Ask(selector, record);
  return record;
}

// Operations on handles share one selector and differ in sub. The size stays 0 for those that take
// none.
abi::HostCallRecord HandleCall(abi::HandleSubOperation sub, HostHandle handle, std::int64_t size = 0) {
  abi::HostCallRecord record{};
  record.sub = sub;
  record.p[0] = handle;
  record.n[0] = size;
  Ask(abi::kSelHandle, record);
  return record;
}

}  // namespace

void StoreHostCallback(abi::HostCallback callback) { g_callback = callback; }
std::int16_t LastHostError() { return t_lastHostError; }
void SetLastHostError(std::int16_t error) { t_lastHostError = error; }

HostHandle HostNewHandle(std::int64_t size) {
  auto record = HandleCall(abi::kNewHandle, nullptr, size);
  return record.error == 0 ? static_cast<HostHandle>(record.presult) : nullptr;
}

void HostDisposeHandle(HostHandle handle) { HandleCall(abi::kDisposeHandle, handle); }

bool HostSetHandleSize(HostHandle handle, std::int64_t size) {
  return HandleCall(abi::kSetHandleSize, handle, size).error == 0;
}

// A failure and an empty handle both give 0; only the last host error tells them apart.
std::int64_t HostGetHandleSize(HostHandle handle) {
  auto record = HandleCall(abi::kGetHandleSize, handle);
  return record.error == 0 ? record.result : 0;
}

std::uint8_t* HostLockHandle(HostHandle handle) {
  auto record = HandleCall(abi::kLockHandle, handle);
  return record.error == 0 ? static_cast<std::uint8_t*>(record.presult) : nullptr;
}

void HostUnlockHandle(HostHandle handle) { HandleCall(abi::kUnlockHandle, handle); }

void HostSetUnistring(HostText* text, const char16_t* units) {
  abi::HostCallRecord record{};
  record.p[0] = text;
  record.p[1] = const_cast<char16_t*>(units);
  Ask(abi::kSelSetUnistring, record);
}

void HostDisposeUnistring(HostText* text) {
  abi::HostCallRecord record{};
  record.p[0] = text;
  Call(abi::kSelDisposeUnistring, record);
  // Cleared after the call, not before: the host needs the units pointer to free them. Once
  // cleared, the record no longer points at freed units.
  text->length = 0;
  text->units = nullptr;
}

HostText HostNewUnistring(const char16_t* units) {
  // Starts empty, so without a call-back the caller gets an empty text and not stray memory.
  HostText text{};
  abi::HostCallRecord record{};
  record.p[0] = const_cast<char16_t*>(units);
  record.p[1] = &text;
  Call(abi::kSelNewUnistring, record);
  return text;
}

// Both lengths are passed along, so the views need no terminating 0.
int HostCompareText(std::u16string_view text, std::u16string_view pattern) {
  abi::HostCallRecord record{};
  record.p[0] = const_cast<char16_t*>(text.data());
  record.n[0] = static_cast<std::int64_t>(text.size());
  record.p[1] = const_cast<char16_t*>(pattern.data());
  record.n[1] = static_cast<std::int64_t>(pattern.size());
  record.n[2] = 1;
  record = Call(abi::kSelCompareText, record);
  return record.error != 0 ? -2 : static_cast<int>(record.result);
}

std::int64_t HostConvertCharset(const void* source, std::int64_t length, std::int32_t sourceCode,
                                void* destination, std::int64_t capacity, std::int32_t destinationCode) {
  abi::HostCallRecord record{};
  record.p[0] = const_cast<void*>(source);
  record.n[0] = length;
  record.n[1] = sourceCode;
  record.p[1] = destination;
  record.n[2] = capacity;
  record.n[3] = destinationCode;
  Ask(abi::kSelConvertCharset, record);
  // Callers use the result as an index into destination, so a count outside 0 to capacity is
  // treated as nothing written: with a capacity of 31, an answer of 40 gives 0.
  if (record.result < 0 || record.result > capacity) return 0;
  return record.result;
}

std::int16_t HostPictureData(HostPicture picture, std::int32_t index, HostHandle handle, HostText* type) {
  abi::HostCallRecord record{};
  record.p[0] = picture;
  record.n[0] = index;
  record.p[1] = handle;
  record.p[2] = type;
  return Call(abi::kSelPictureData, record).error;
}

HostPicture HostNewPicture(const void* bytes, std::int64_t length) {
  abi::HostCallRecord record{};
  record.p[0] = const_cast<void*>(bytes);
  record.n[0] = length;
  record = Call(abi::kSelNewPicture, record);
  return record.error == 0 ? static_cast<HostPicture>(record.presult) : nullptr;
}

void HostDisposePicture(HostPicture picture) {
  abi::HostCallRecord record{};
  record.p[0] = picture;
  Call(abi::kSelDisposePicture, record);
}

// The reference to an array of three makes the compiler refuse any other number of arguments.
void HostExecuteCommand(std::int32_t command, ValueRecord (&arguments)[3], ValueRecord* result) {
  abi::HostCallRecord record{};
  record.n[0] = command;
  record.p[0] = arguments;
  record.p[1] = result;
  Call(abi::kSelExecuteCommand, record);
}

void HostClearVariable(ValueRecord* value) {
  abi::HostCallRecord record{};
  record.p[0] = value;
  Call(abi::kSelClearVariable, record);
}

HostHandle HostExportData(std::int16_t item) {
  abi::HostCallRecord record{};
  record.n[0] = item;
  return static_cast<HostHandle>(Call(abi::kSelExportData, record).presult);
}

std::int16_t HostImportData(HostHandle handle, std::int16_t item) {
  abi::HostCallRecord record{};
  record.p[0] = handle;
  record.n[0] = item;
  return Call(abi::kSelImportData, record).error;
}

void HostYield() { Call(abi::kSelYield, {}); }
void HostIdle() { Call(abi::kSelIdle, {}); }

std::int32_t HostCurrentProcess() { return static_cast<std::int32_t>(Call(abi::kSelCurrentProcess, {}).result); }

void HostDelayProcess(std::int32_t process, std::int32_t ticks) {
  abi::HostCallRecord record{};
  record.n[0] = process;
  record.n[1] = ticks;
  Call(abi::kSelDelayProcess, record);
}

void HostDelay(std::int32_t ticks) {
  if (ticks < 1) {
    HostIdle();
  } else {
    // The delay names the process that sleeps, so the current one is asked for first. That makes
    // two host calls, and the error left behind is the delay's.
    HostDelayProcess(HostCurrentProcess(), ticks);
  }
}

}  // namespace uvo::host
