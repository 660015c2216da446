// The host stand-in: loads a plug-in file, hands it the call-back, answers
// every host selector, runs host processes that take turns, counts the host
// objects alive, and can make a chosen host operation fail.
//
// One Host is active at a time in a process: the call-back carries no
// context, so it finds the active Host through a process-wide pointer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "description.h"
#include "pointer_table.h"
#include "scheduler.h"
#include "uvo/host_abi.h"
#include "values.h"

namespace uvo::sim {

namespace abi = ::uvo::abi;

// Host operations that failure injection can make fail.
enum class HostOp {
  NewHandle,
  SetHandleSize,
  LockHandle,
  SetUnistring,
  NewUnistring,
  CompareText,
  ConvertCharset,
  PictureData,
  NewPicture,
  ExecuteCommand,
  ExportData,
  ImportData,
  Count
};
std::optional<HostOp> HostOpFromName(std::string_view name);

struct LiveObjects {
  std::int64_t handles = 0;
  std::int64_t texts = 0;
  std::int64_t pictures = 0;
  // Calls that named an object the host does not know (a freed handle, a text
  // record with a foreign pointer): always a plug-in fault.
  std::int64_t misuse = 0;
};

// Host error codes the stand-in reports.
inline constexpr std::int16_t kErrMemory = -108;
inline constexpr std::int16_t kErrParameter = -50;
inline constexpr std::int16_t kErrNilHandle = -109;
inline constexpr std::int16_t kErrLocked = -117;
inline constexpr std::int16_t kErrNoData = -1;
inline constexpr std::int16_t kErrUnknownCommand = -1;

class Host {
 public:
  // Loads the plug-in (and its description file beside it: the same name with
  // .json instead of .4DX), then sends -200 and -1.
  explicit Host(const std::string& pluginPath, std::int32_t hostVersion = 0x1800);
  // Joins the processes, sends -2 and unloads.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- Entry point ---
  void Entry(std::int32_t selector, void* parameters, void* result);
  // Sends an init-record event (-1 or -200); returns the interface version written.
  std::int32_t SendInitEvent(std::int32_t selector, std::int32_t hostVersion);
  void Init();
  void Deinit();
  const std::string& PluginPath() const { return pluginPath_; }
  const Description& Commands() const { return description_; }

  // Calls a command by name or number with values in parameter order.
  CallOutcome Call(const CommandDesc& command, const std::vector<Value>& arguments);
  // The same over values held elsewhere (the Lua binding's own storage);
  // arguments past the end are omitted ones.
  CallOutcome Call(const CommandDesc& command, std::span<const Value> arguments);
  // Whether Call hands back texts (results and text parameters) as their
  // UTF-16 units (Value::Utf16Text) instead of UTF-8. Returns the old setting.
  bool ReturnTextsAsUtf16(bool on) {
    const bool old = textsAsUtf16_;
    textsAsUtf16_ = on;
    return old;
  }
  CallOutcome Call(std::string_view name, const std::vector<Value>& arguments);
  // Where a call hands the bytes of every BLOB it reads back (the result
  // and written parameters) while the handle still holds them, instead of
  // copying them into the Value: the Value is then a delivered BLOB whose
  // `integer` is the sink's answer. A front that makes its own string of
  // the bytes (the Lua binding) saves a copy of every BLOB, which for a
  // large one is also memory the system must first give. The sink runs
  // after the command has returned, before any other process has a turn.
  using BlobSink = std::int64_t (*)(void* context, std::string_view bytes);
  CallOutcome Call(const CommandDesc& command, std::span<const Value> arguments, BlobSink sink, void* context);

  // --- Host objects (for building arguments and for tests) ---
  abi::HostHandle NewHandle(std::string_view bytes);
  std::string HandleBytes(abi::HostHandle handle) const;
  void DisposeHandle(abi::HostHandle handle);
  bool IsHandle(abi::HostHandle handle) const { return handles_.count(Block(handle)) != 0; }
  abi::HostText NewText(std::u16string_view units);
  // A host text converted straight from UTF-8 (invalid sequences become U+FFFD).
  abi::HostText NewTextFromUtf8(std::string_view utf8);
  void DisposeText(abi::HostText* text);
  abi::HostPicture NewPicture(const PictureValue& picture);
  // The representations HostNewPicture makes of these bytes; empty when the
  // bytes are no picture format the host knows.
  static PictureValue PictureFromBytes(std::string_view bytes);
  PictureValue PictureContent(abi::HostPicture picture) const;
  void DisposePicture(abi::HostPicture picture);

  LiveObjects Live() const { return live_; }

  // The nth call of op from now on fails (1 = the next), and the count - 1
  // calls after it too, with the host error code given.
  void FailNth(HostOp op, int nth, int count = 1, std::int16_t error = kErrMemory);
  // Disarms every failure; what fired stays counted.
  void ClearFailures();
  // The failures of op that fired since op was last armed with FailNth.
  std::int64_t Fired(HostOp op) const;
  // Armings that never fired and whose Fired count nobody asked for: those
  // disarmed or re-armed before their call came, and those still waiting. A
  // test that arms a failure which never fires tests nothing, unless it
  // looks (a sweep that stops when the nth call no longer comes).
  std::int64_t UnfiredFailures() const;

  // Host data items of selectors -26 and -27.
  void SetData(std::int16_t item, std::string bytes) { data_[item] = std::move(bytes); }
  void ClearData(std::int16_t item) { data_.erase(item); }
  std::optional<std::string> Data(std::int16_t item) const;

  Scheduler& Processes() { return scheduler_; }

  // The host's converter (selector -675). Returns the bytes written.
  std::int64_t ConvertCharset(const void* source, std::int64_t length, std::int32_t sourceCode,
                              void* destination, std::int64_t capacity, std::int32_t destinationCode);

  void Answer(std::int32_t selector, abi::HostCallRecord* record);

  // The call-back this host hands to a plug-in. Tests that link the
  // plug-in's units directly store it with the plug-in's own call-back setter,
  // so that those units talk to this host too.
  static abi::HostCallback Callback();

 private:
  // A handle's bytes: size of them in use, capacity allocated. A block
  // grows by at least half its capacity at a time and keeps its memory when
  // it shrinks (until it is disposed of), so that a plug-in that appends to
  // a handle piece by piece costs linear time, as with a host whose memory
  // manager grows blocks in place, and a handle emptied and filled again
  // reuses its memory. The bytes past size are poisoned under
  // AddressSanitizer, so no overrun hides in them.
  struct HandleBlock {
    std::uint8_t* data = nullptr;
    std::int64_t size = 0;
    std::int64_t capacity = 0;
    int locks = 0;
  };
  // Gives block room for size bytes (zeroing the bytes it adds) or reports
  // false with the block as it was.
  static bool ResizeBlock(HandleBlock* block, std::int64_t size);
  struct PictureObject {
    PictureValue representations;
  };
  struct Failure {
    bool armed = false;
    mutable bool looked = false;
    int countdown = 0;
    int remaining = 0;
    std::int16_t error = 0;
  };

  static HandleBlock* Block(abi::HostHandle handle) { return reinterpret_cast<HandleBlock*>(handle); }
  // The block a handle names; nullptr, with the error set (and misuse
  // counted for a handle the host does not know), when it names none.
  HandleBlock* KnownBlock(abi::HostHandle handle, abi::HostCallRecord* record) {
    HandleBlock* block = Block(handle);
    return block != nullptr && block == lastBlock_ ? block : LookUpBlock(block, record);
  }
  HandleBlock* LookUpBlock(HandleBlock* block, abi::HostCallRecord* record);
  // A buffer for a text of room units (the terminating 0 included), and its
  // return.
  char16_t* AllocateUnits(std::size_t room);
  void ReleaseUnits(char16_t* units, std::size_t room);
  // Records units as a live text with room units.
  void TrackText(char16_t* units, std::size_t room);
  // Whether this call of op is one failure injection makes fail (and then
  // sets the record's error): only an armed op counts down.
  bool Fails(HostOp op, abi::HostCallRecord* record) {
    return failures_[static_cast<std::size_t>(op)].countdown > 0 && CountDown(op, record);
  }
  bool CountDown(HostOp op, abi::HostCallRecord* record);
  void AnswerHandle(abi::HostCallRecord* record);
  // The selectors Answer leaves to it: all but those a command calls on
  // every call.
  void AnswerOther(std::int32_t selector, abi::HostCallRecord* record);
  void SetUnistring(abi::HostText* text, const char16_t* units);
  void FreeTextUnits(abi::HostText* text);
  void ExecuteCommand(std::int32_t command, abi::ValueRecord* arguments, abi::ValueRecord* result,
                      abi::HostCallRecord* record);
  void ClearVariable(abi::ValueRecord* value);

  // Argument storage for one call by name.
  struct Frame;
  void BuildArgument(Frame& frame, const ParamDesc& param, const Value& value, std::size_t index);
  Value ReadArgument(const ParamDesc& param, void* storage);
  // A text parameter's or result's value (empty when the record names no
  // live text), made where the caller's value lives.
  Value TextValue(const abi::HostText& text) const;
  void ReleaseArgument(const ParamDesc& param, void* storage);
  abi::ValueRecord MakeArray(ParamType type, const Value& value);
  Value ReadArray(const abi::ValueRecord& record);
  void ReleaseArray(abi::ValueRecord& record);

  std::string pluginPath_;
  void* library_ = nullptr;
  abi::EntryPoint entry_ = nullptr;
  Description description_;
  Scheduler scheduler_;
  bool initialised_ = false;
  bool textsAsUtf16_ = false;
  // The sink of the call reading its outputs back, only while it does.
  BlobSink blobSink_ = nullptr;
  void* blobSinkContext_ = nullptr;

  std::unordered_set<HandleBlock*> handles_;
  // The block KnownBlock found last (nullptr once it is disposed of): a
  // command locks and unlocks the same handle in a row.
  HandleBlock* lastBlock_ = nullptr;
  // Every live text's units, with the units its buffer has room for (the
  // terminating 0 included).
  PointerTable<char16_t, std::size_t> texts_;
  // Freed small text buffers by room class (kUnitGrain units each), kept
  // for the next texts: a command makes and frees a few short texts each
  // call. Always empty under AddressSanitizer, where every freed buffer
  // goes back to the allocator, so that a use of a freed text is caught.
  static constexpr std::size_t kUnitGrain = 8;
  static constexpr std::size_t kUnitClasses = 8;
  static constexpr std::size_t kSpareDepth = 64;
  struct SpareUnits {
    std::array<char16_t*, kSpareDepth> buffers{};
    std::size_t count = 0;
  };
  std::array<SpareUnits, kUnitClasses> spareUnits_{};
  std::unordered_set<PictureObject*> pictures_;
  LiveObjects live_;
  std::array<Failure, static_cast<std::size_t>(HostOp::Count)> failures_{};
  std::array<std::int64_t, static_cast<std::size_t>(HostOp::Count)> fired_{};
  std::int64_t unfired_ = 0;
  std::map<std::int16_t, std::string> data_;
};

// UTF-8 <-> UTF-16 for the stand-in's own use (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace uvo::sim
