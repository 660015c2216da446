/*
 * Plays the database host for one loaded plug-in: it loads the library, reads its description,
 * sends the start and end events and answers the plug-in's calls back. Such a call arrives at
 * HostCallback, which finds the Host through g_active and hands the record to Answer; from there
 * it goes on to AnswerHandle, a conversion, a text update or AnswerOther. Handles, texts and
 * pictures stay in tables from creation to disposal, with live counts and a count of misuse, and
 * handles and pictures the plug-in passes are looked up there before they are followed.
 */
#include "host.h"
#include "unicode_runs.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "callback_timing.h"
#include "pictures.h"
#include "system.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature; either one sets the
// same switch.
#define UVO_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UVO_SIM_ASAN 1
#endif
#endif
#ifdef UVO_SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace uvo::sim {
namespace {

// Bytes of a handle block past its size are not the plug-in's to touch.
void PoisonSpare(std::uint8_t* data, std::int64_t size, std::int64_t capacity) {
#ifdef UVO_SIM_ASAN
  // An empty block has size 0 and capacity 1, so even its single byte is marked.
  if (capacity > size) ASAN_POISON_MEMORY_REGION(data + size, static_cast<std::size_t>(capacity - size));
#else
  (void)data, (void)size, (void)capacity;
#endif
}
// Must come before a block is reallocated, freed or grown in place: realloc copies and memset
// writes bytes that PoisonSpare has marked, and AddressSanitizer would report the host itself.
void UnpoisonAll(std::uint8_t* data, std::int64_t capacity) {
#ifdef UVO_SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(data, static_cast<std::size_t>(capacity));
#else
  (void)data, (void)capacity;
#endif
}

// Freed small text buffers are kept for re-use, except under
// AddressSanitizer: there each freed buffer goes back to the allocator,
// whose quarantine keeps it poisoned, so that a plug-in's use of a text it
// has freed is reported.
#ifdef UVO_SIM_ASAN
constexpr bool kPoolTexts = false;
#else
constexpr bool kPoolTexts = true;
#endif

// The call-back's arguments carry no host, so it finds its Host here. That is why the constructor
// refuses a second one while this is set.
Host* g_active = nullptr;

// The call-back with timing on, apart from the untimed one, which stays a
// few tests and a jump.
__attribute__((noinline)) void TimedAnswer(std::int32_t selector, abi::HostCallRecord* record) {
  // Copied before the answer runs, so that the time is filed under the request as it came in.
  const std::int32_t sub = record->sub;
  const auto start = std::chrono::steady_clock::now();
  g_active->Answer(selector, record);
  CallbackTiming::Record(selector, sub,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

void HostCallback(std::int32_t selector, abi::HostCallRecord* record) {
  // With no active host or no record there is nowhere to put even an error, so the call is
  // dropped.
  if (g_active == nullptr || record == nullptr) return;
  if (CallbackTiming::Enabled()) return TimedAnswer(selector, record);
  g_active->Answer(selector, record);
}

// The character sets behind the host's codes.
const char* CharsetName(std::int32_t code) {
  switch (code) {
    case abi::kCharsetUTF16: return "UTF-16LE";
    case abi::kCharsetUTF8: return "UTF-8";
    case abi::kCharsetDefault: return "windows-1252";
    case abi::kCharsetSecond: return "macintosh";
    case abi::kCharsetSystem: return "ISO-8859-1";
    // An unknown code gives null, which ConvertThroughSets turns into its -1.
    default: return nullptr;
  }
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Gives null when ICU cannot open the set; the conversions then answer -1. The converter closes
// itself when its owner goes out of scope.
Converter OpenConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  // A character the set cannot hold becomes "?".
  ucnv_setSubstChars(converter.get(), "?", 1, &status);
  return converter;
}

// The host's text comparison: "@" in the pattern matches any run of
// characters (none included); letters compare without regard to case.
bool MatchesPattern(std::u16string_view text, std::u16string_view pattern) {
  // Folds one UTF-16 unit at a time, so the halves of a surrogate pair are compared as they stand.
  auto fold = [](char16_t c) { return static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); };
  std::size_t t = 0, p = 0, starP = std::u16string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'@') {
      // Remembers the latest "@" and first lets it match nothing. On a later mismatch the search
      // returns here and gives it one more character. For text "abcb" and pattern "a@b", the "b"
      // at index 1 matches too early; "@" then takes "b", next "bc", and the last "b" completes
      // the match. Only the latest "@" needs retrying, as a longer run for an earlier one could
      // not help.
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && fold(pattern[p]) == fold(text[t])) {
      ++p;
      ++t;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'@') ++p;
  // The text is used up, and trailing "@" signs may match nothing, so only other pattern
  // characters left over make it fail. An empty pattern therefore matches only an empty text.
  return p == pattern.size();
}

// Views the text's units as raw bytes, two for each unit; a caller that wants units must halve the
// size again. A null pointer or a length of zero or less gives an empty view.
std::string_view TextOf(const abi::HostText& text) {
  if (text.units == nullptr || text.length <= 0) return {};
  return {reinterpret_cast<const char*>(text.units), static_cast<std::size_t>(text.length) * 2};
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Both conversions measure first, so that the result is allocated once at
// its exact size.
std::u16string Utf8ToUtf16(std::string_view utf8) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  // The measuring call has no buffer, so ICU reports an overflow for any non-empty result. That is
  // the expected outcome and not a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  // The capacity of length + 1 counts the string's own terminator, where ICU writes its closing
  // zero.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length + 1, &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  // ASCII: each unit is its byte, narrowed in one pass that stops at the
  // first unit that is not.
  std::string ascii(utf16.size(), '\0');
  if (NarrowAscii(utf16.data(), utf16.size(), ascii.data()) == utf16.size()) return ascii;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  const auto* units = reinterpret_cast<const UChar*>(utf16.data());
  // Reached as soon as one unit is not ASCII, and it starts over from the first unit; the partly
  // filled ASCII string is dropped. An unpaired surrogate becomes U+FFFD, three bytes in UTF-8.
  u_strToUTF8WithSub(nullptr, 0, &length, units, static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length + 1, &length, units, static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::optional<HostOp> HostOpFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, HostOp> kNames[] = {
      {"NewHandle", HostOp::NewHandle},         {"SetHandleSize", HostOp::SetHandleSize},
      {"LockHandle", HostOp::LockHandle},       {"SetUnistring", HostOp::SetUnistring},
      {"NewUnistring", HostOp::NewUnistring},   {"CompareText", HostOp::CompareText},
      {"ConvertCharset", HostOp::ConvertCharset}, {"PictureData", HostOp::PictureData},
      {"NewPicture", HostOp::NewPicture},       {"ExecuteCommand", HostOp::ExecuteCommand},
      {"ExportData", HostOp::ExportData},       {"ImportData", HostOp::ImportData},
  };
  for (const auto& [n, op] : kNames) {
    if (n == name) return op;
  }
  return std::nullopt;
}

abi::HostCallback Host::Callback() { return &HostCallback; }

// --- Loading and events ----------------------------------------------------

Host::Host(const std::string& pluginPath, std::int32_t hostVersion) : pluginPath_(pluginPath) {
  // Like a database host, keep freed memory for re-use instead of handing
  // every large block back to the system: texts and BLOBs of many megabytes
  // come and go with each command.
  system::KeepFreedMemory();
  // Checked before the library is loaded, so a refused second host leaves nothing to undo.
  if (g_active != nullptr) throw std::logic_error("only one host stand-in can be active at a time");
  std::string error;
  library_ = system::LoadLibraryFile(pluginPath, error);
  if (library_ == nullptr) throw std::runtime_error("cannot load plug-in: " + error);
  entry_ = reinterpret_cast<abi::EntryPoint>(system::FindSymbol(library_, abi::kEntryPointName));
  if (entry_ == nullptr) {
    // The destructor does not run when a constructor throws, so each failure after loading must
    // unload the library itself.
    system::UnloadLibrary(library_);
    throw std::runtime_error("plug-in " + pluginPath + " has no FourDPackex");
  }
  std::string descriptionPath = pluginPath;
  const auto dot = descriptionPath.rfind('.');
  const auto slash = descriptionPath.rfind('/');
  // The last dot counts as an extension only when it follows the last slash: "bin/UVO.4DX" becomes
  // "bin/UVO.json", while "plug.d/UVO" keeps its directory name and becomes "plug.d/UVO.json".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) descriptionPath.resize(dot);
  descriptionPath += ".json";
  try {
    description_ = ReadDescription(descriptionPath);
  } catch (const std::exception&) {
    system::UnloadLibrary(library_);
    throw;
  }
  // Set before the first event, because the plug-in may call back while it handles it and
  // HostCallback drops calls that find no active host. It is also set after the last check that
  // can throw on loading, so that a failed load leaves no stale pointer.
  g_active = this;
  SendInitEvent(abi::kEarlyInitEvent, hostVersion);
  SendInitEvent(abi::kInitEvent, hostVersion);
  initialised_ = true;
}

// The order matters. Processes end first, since they may still run plug-in code; the end event
// needs the library loaded and g_active set, as the plug-in may dispose of its objects then. Only
// after unloading is what it left behind freed.
Host::~Host() {
  try {
    // An exception must not leave a destructor, and the steps below have to run whatever happens
    // here.
    scheduler_.JoinAll();
  } catch (...) {
  }
  // Skipped when a caller has already sent the end event through Deinit.
  if (initialised_) Deinit();
  g_active = nullptr;
  system::UnloadLibrary(library_);
  for (HandleBlock* block : handles_) {
    UnpoisonAll(block->data, block->capacity);
    std::free(block->data);
    delete block;
  }
  texts_.ForEach([](const char16_t* units, std::size_t) { delete[] units; });
  for (const SpareUnits& spare : spareUnits_) {
    // Only the first count slots hold buffers; those above were handed out again or not yet
    // filled.
    for (std::size_t i = 0; i < spare.count; ++i) delete[] spare.buffers[i];
  }
  for (PictureObject* picture : pictures_) delete picture;
}

void Host::Entry(std::int32_t selector, void* parameters, void* result) {
  // The entry point's third argument gets zeroed scratch bytes that nothing here reads back.
  std::uint8_t unused[8] = {};
  entry_(selector, parameters, unused, result);
}

std::int32_t Host::SendInitEvent(std::int32_t selector, std::int32_t hostVersion) {
  // The record is laid out by byte offsets, and memcpy spares its fields any need for alignment.
  // The host's version and call-back go in, and the plug-in's interface version is read from the
  // same record after the event. As the record starts zeroed, a plug-in that writes no version
  // gives 0.
  alignas(8) std::uint8_t record[abi::kInitRecordSize] = {};
  std::memcpy(record + abi::kInitHostVersionOffset, &hostVersion, sizeof hostVersion);
  abi::HostCallback callback = &HostCallback;
  std::memcpy(record + abi::kInitCallbackOffset, &callback, sizeof callback);
  std::int64_t result = 0;
  Entry(selector, record, &result);
  std::int32_t interfaceVersion;
  std::memcpy(&interfaceVersion, record + abi::kInitInterfaceVersionOffset, sizeof interfaceVersion);
  return interfaceVersion;
}

// Starts the plug-in again after Deinit. Unlike the constructor it sends only the init event, not
// the early one, and with a fixed host version. Setting initialised_ makes the destructor send the
// end event once more.
void Host::Init() {
  SendInitEvent(abi::kInitEvent, 0x1800);
  initialised_ = true;
}

void Host::Deinit() {
  std::int64_t result = 0;
  Entry(abi::kDeinitEvent, nullptr, &result);
  initialised_ = false;
}

// --- Failure injection ---------------------------------------------------

void Host::FailNth(HostOp op, int nth, int count, std::int16_t error) {
  // Arms the failure of one operation, replacing the one armed before. If that one neither fired
  // nor was asked about through Fired, it is added to unfired_ first, so that replacing it does
  // not hide it from UnfiredFailures.
  const auto i = static_cast<std::size_t>(op);
  if (failures_[i].armed && !failures_[i].looked && fired_[i] == 0) ++unfired_;
  failures_[i] = Failure{true, false, nth, count, error};
  fired_[i] = 0;
}

void Host::ClearFailures() {
  // Does the same tally as FailNth for every operation before disarming. The fired_ counts are
  // left alone, so Fired still gives the earlier count until the next FailNth on that operation.
  for (std::size_t i = 0; i < failures_.size(); ++i) {
    if (failures_[i].armed && !failures_[i].looked && fired_[i] == 0) ++unfired_;
  }
  failures_ = {};
}

std::int64_t Host::Fired(HostOp op) const {
  // Asking for the count marks the failure as looked at, even when the answer is 0; from then on
  // UnfiredFailures leaves it out, since the caller knows the result.
  failures_[static_cast<std::size_t>(op)].looked = true;
  return fired_[static_cast<std::size_t>(op)];
}

std::int64_t Host::UnfiredFailures() const {
  // Adds the failures still armed to those already replaced or cleared. It changes nothing, so it
  // can be asked repeatedly.
  std::int64_t n = unfired_;
  for (std::size_t i = 0; i < failures_.size(); ++i) {
    if (failures_[i].armed && !failures_[i].looked && fired_[i] == 0) ++n;
  }
  return n;
}

bool Host::CountDown(HostOp op, abi::HostCallRecord* record) {
  Failure& f = failures_[static_cast<std::size_t>(op)];
  // With a countdown of 3 and 2 remaining, the first two runs return false and the third fires. It
  // then sets the countdown back to 1, so the fourth fires as well. On true the record already
  // holds the error, and the caller must return without doing the work.
  if (--f.countdown > 0) return false;
  if (--f.remaining > 0) f.countdown = 1;
  ++fired_[static_cast<std::size_t>(op)];
  record->error = f.error;
  return true;
}

// --- Objects ---------------------------------------------------------------

bool Host::ResizeBlock(HandleBlock* block, std::int64_t size) {
  std::int64_t capacity = block->capacity;
  // Grows by at least half, so that a handle extended bit by bit is not moved each time: from a
  // capacity of 100, size 101 gives 150 and size 400 gives 400. A smaller size keeps the capacity,
  // so shrinking does not move the block.
  if (size > capacity) capacity = std::min<std::int64_t>(std::max(size, capacity + capacity / 2), INT32_MAX);
  if (capacity != block->capacity) {
    UnpoisonAll(block->data, block->capacity);
    auto* moved = static_cast<std::uint8_t*>(std::realloc(block->data, static_cast<std::size_t>(capacity)));
    // When the generous capacity cannot be had, the exact size is tried. A failed realloc leaves
    // the old block as it was, so block->data is still good for the second attempt.
    if (moved == nullptr && capacity > size) {
      capacity = std::max<std::int64_t>(size, 1);
      moved = static_cast<std::uint8_t*>(std::realloc(block->data, static_cast<std::size_t>(capacity)));
    }
    if (moved == nullptr) {
      // On failure the block keeps its old data, size and capacity, and only its marking has to be
      // put back.
      PoisonSpare(block->data, block->size, block->capacity);
      return false;
    }
    block->data = moved;
    block->capacity = capacity;
  } else {
    UnpoisonAll(block->data, block->capacity);
  }
  // Clears the newly gained bytes. This is needed even without a move: a block shrunk from 10
  // bytes to 4 and grown to 10 again would otherwise show its old bytes 4 to 9.
  if (size > block->size) std::memset(block->data + block->size, 0, static_cast<std::size_t>(size - block->size));
  block->size = size;
  PoisonSpare(block->data, block->size, block->capacity);
  return true;
}

abi::HostHandle Host::NewHandle(std::string_view bytes) {
  auto* block = new HandleBlock;
  block->size = static_cast<std::int64_t>(bytes.size());
  // An empty block still gets one byte, as malloc(0) may return null and would look like a lack of
  // memory.
  block->capacity = bytes.empty() ? 1 : block->size;
  block->data = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(block->capacity)));
  if (block->data == nullptr) {
    delete block;
    return nullptr;
  }
  if (!bytes.empty()) std::memcpy(block->data, bytes.data(), bytes.size());
  PoisonSpare(block->data, block->size, block->capacity);
  handles_.insert(block);
  ++live_.handles;
  // The handle is the address of the block's bookkeeping, not of its bytes, so it stays the same
  // when ResizeBlock moves the data.
  return reinterpret_cast<abi::HostHandle>(block);
}

std::string Host::HandleBytes(abi::HostHandle handle) const {
  HandleBlock* block = Block(handle);
  // Membership is checked before the block is followed, so a disposed or foreign handle gives an
  // empty string.
  if (handles_.count(block) == 0) return {};
  return std::string(reinterpret_cast<const char*>(block->data), static_cast<std::size_t>(block->size));
}

void Host::DisposeHandle(abi::HostHandle handle) {
  HandleBlock* block = Block(handle);
  // An unknown handle is ignored without being counted as misuse; the call-back's own dispose
  // request looks it up first and reports it.
  if (handles_.erase(block) == 0) return;
  // LookUpBlock remembers the last block it found. That pointer must not outlive the block, or a
  // freed handle could pass for a known one.
  if (block == lastBlock_) lastBlock_ = nullptr;
  UnpoisonAll(block->data, block->capacity);
  std::free(block->data);
  delete block;
  --live_.handles;
}

Host::HandleBlock* Host::LookUpBlock(HandleBlock* block, abi::HostCallRecord* record) {
  // A null handle is an error but not misuse; a pointer missing from the table is both. It is
  // compared only by address and not followed, since it may point to freed memory.
  if (block == nullptr) {
    record->error = kErrNilHandle;
    return nullptr;
  }
  if (handles_.count(block) == 0) {
    ++live_.misuse;
    record->error = kErrNilHandle;
    return nullptr;
  }
  lastBlock_ = block;
  return block;
}

// A small buffer comes from the spare ones of its class when there is one,
// and is made at its class's full size otherwise, so that it can serve any
// room of the class later; its text's room stays the one asked for.
char16_t* Host::AllocateUnits(std::size_t room) {
  if (kPoolTexts && room <= kUnitGrain * kUnitClasses) {
    // Rooms 1 to kUnitGrain fall in class 0, and kUnitGrain + 1 is the first of class 1.
    // Subtracting one keeps an exact multiple in the lower class; a room of 0 is taken apart
    // because the subtraction would wrap around.
    const std::size_t cls = room == 0 ? 0 : (room - 1) / kUnitGrain;
    SpareUnits& spare = spareUnits_[cls];
    if (spare.count > 0) return spare.buffers[--spare.count];
    return new char16_t[(cls + 1) * kUnitGrain];
  }
  return new char16_t[room];
}

void Host::ReleaseUnits(char16_t* units, std::size_t room) {
  // The test and the class must agree with those in AllocateUnits. A room larger than the buffer
  // was made for would file it in a class it is too short for, and a later text would run past its
  // end.
  if (kPoolTexts && room <= kUnitGrain * kUnitClasses) {
    SpareUnits& spare = spareUnits_[room == 0 ? 0 : (room - 1) / kUnitGrain];
    // Each class keeps at most kSpareDepth buffers; further ones go back to the allocator.
    if (spare.count < kSpareDepth) {
      spare.buffers[spare.count++] = units;
      return;
    }
  }
  delete[] units;
}

void Host::TrackText(char16_t* units, std::size_t room) {
  // The table holds the room, not the text's length: SetUnistring needs it to see what fits, and
  // ReleaseUnits to find the class.
  texts_.Insert(units, room);
  ++live_.texts;
}

abi::HostText Host::NewText(std::u16string_view units) {
  abi::HostText text{};
  // One unit more than the text, for the closing zero. An empty text therefore still owns a buffer
  // and must be disposed of like any other.
  char16_t* const copy = AllocateUnits(units.size() + 1);
  system::PreferHugePages(copy, (units.size() + 1) * sizeof(char16_t));
  if (!units.empty()) std::memcpy(copy, units.data(), units.size() * 2);
  copy[units.size()] = 0;
  TrackText(copy, units.size() + 1);
  text.length = static_cast<std::int32_t>(units.size());
  text.units = copy;
  return text;
}

abi::HostText Host::NewTextFromUtf8(std::string_view utf8) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  char16_t* units = nullptr;
  const bool ascii = IsAscii(utf8);
  if (ascii) {
    // Most texts a script passes are ASCII: each byte is its unit.
    length = static_cast<int32_t>(utf8.size());
    units = AllocateUnits(utf8.size() + 1);
    for (std::size_t i = 0; i < utf8.size(); ++i) units[i] = static_cast<unsigned char>(utf8[i]);
  } else {
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                         &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) length = 0;
    units = AllocateUnits(static_cast<std::size_t>(length) + 1);
    // The status still holds the overflow from measuring, and ICU functions return at once when
    // given a failed status.
    status = U_ZERO_ERROR;
  }
  if (length > 0 && !ascii) {
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units), length + 1, &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  }
  // If the conversion fails the text becomes empty but keeps a valid, terminated buffer.
  if (U_FAILURE(status)) length = 0;
  units[length] = 0;
  TrackText(units, static_cast<std::size_t>(length) + 1);
  abi::HostText text{};
  text.length = length;
  text.units = units;
  return text;
}

void Host::FreeTextUnits(abi::HostText* text) {
  char16_t* units = text->units;
  if (units == nullptr) return;
  std::size_t room = 0;
  // Erasing from the table is also the ownership test. A pointer the table does not know, such as
  // a text freed twice through a copied record, is counted as misuse and not freed.
  if (!texts_.Erase(units, &room)) {
    ++live_.misuse;
    return;
  }
  ReleaseUnits(units, room);
  --live_.texts;
}

void Host::DisposeText(abi::HostText* text) {
  FreeTextUnits(text);
  // Emptying the record makes a second disposal of the same record do nothing.
  text->length = 0;
  text->units = nullptr;
}

// The record keeps its own buffer when the new text fits it and does not
// leave most of it unused (a pop into the same result variable, round after
// round); otherwise the text gets a new buffer. The units may lie inside
// the record's own text.
void Host::SetUnistring(abi::HostText* text, const char16_t* units) {
  const std::size_t count = units != nullptr ? UnitsBeforeZero(units) : 0;
  // A copy of the pointer: the record's field need not be aligned.
  char16_t* const current = text->units;
  if (current != nullptr) {
    const std::size_t* room = texts_.Find(current);
    // The text must fit with its closing zero, and the room may be at most twice the text plus 64
    // units. In a room of 101, a new text of 20 units stays, as 101 is within 104; one of 10 units
    // allows only 84 and gets a new buffer. A pointer missing from the table is not written to.
    if (room != nullptr && count < *room && *room <= 2 * count + 64) {
      // The units may overlap the buffer they are moved into, which memcpy does not allow.
      if (count > 0) std::memmove(current, units, count * sizeof(char16_t));
      current[count] = 0;
      text->length = static_cast<std::int32_t>(count);
      return;
    }
  }
  // The copy is made before the old buffer is released, since the units may lie in it. Releasing
  // first could also hand the same buffer straight back from the spare ones.
  abi::HostText copy = NewText(std::u16string_view(units != nullptr ? units : u"", count));
  FreeTextUnits(text);
  text->length = copy.length;
  text->units = copy.units;
}

// The object holds its own copy of the picture, and its address serves as the handle. It lives
// until DisposePicture or the end of the Host.
abi::HostPicture Host::NewPicture(const PictureValue& picture) {
  auto* object = new PictureObject{picture};
  pictures_.insert(object);
  ++live_.pictures;
  return reinterpret_cast<abi::HostPicture>(object);
}

PictureValue Host::PictureFromBytes(std::string_view bytes) { return RecognisePicture(bytes); }

PictureValue Host::PictureContent(abi::HostPicture picture) const {
  auto* object = reinterpret_cast<PictureObject*>(picture);
  // An unknown or null picture gives an empty value and does not count as misuse.
  if (pictures_.count(object) == 0) return {};
  return object->representations;
}

void Host::DisposePicture(abi::HostPicture picture) {
  auto* object = reinterpret_cast<PictureObject*>(picture);
  if (pictures_.erase(object) == 0) {
    // Disposing of a null picture is allowed and does nothing; any other unknown pointer is
    // misuse.
    if (object != nullptr) ++live_.misuse;
    return;
  }
  delete object;
  --live_.pictures;
}

std::optional<std::string> Host::Data(std::int16_t item) const {
  auto it = data_.find(item);
  // An item that was not stored gives nullopt, which is not the same as one stored empty.
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

// --- Character sets --------------------------------------------------------

namespace {
std::int64_t ConvertThroughSets(const void* source, std::int64_t length, std::int32_t sourceCode, void* destination,
                                std::int64_t capacity, std::int32_t destinationCode);
}  // namespace

std::int64_t Host::ConvertCharset(const void* source, std::int64_t length, std::int32_t sourceCode,
                                  void* destination, std::int64_t capacity, std::int32_t destinationCode) {
  // The plug-in's own conversions, UTF-8 <-> UTF-16 into room enough for
  // any input, come first: they need no character set's name. What they
  // return is what the general checks below lead to for the same call.
  if (source != nullptr && destination != nullptr && length > 0 && length <= INT32_MAX && capacity >= 0 &&
      capacity <= INT32_MAX) {
    // A UTF-8 byte yields at most one UTF-16 unit, so 10 bytes need room for 10 units, or 20
    // bytes. The function called counts in units, hence the doubling of its result.
    if (sourceCode == abi::kCharsetUTF8 && destinationCode == abi::kCharsetUTF16 && capacity / 2 >= length) {
      return Utf8ToUtf16Runs(static_cast<const char*>(source), static_cast<std::int32_t>(length),
                             static_cast<char16_t*>(destination), static_cast<std::int32_t>(capacity / 2)) *
             2;
    }
    // A unit yields at most three UTF-8 bytes, and a surrogate pair four for its two units. A
    // source of 10 bytes is 5 units and needs a capacity of 15.
    if (sourceCode == abi::kCharsetUTF16 && destinationCode == abi::kCharsetUTF8 && capacity / 3 >= length / 2) {
      return Utf16ToUtf8Runs(static_cast<const char16_t*>(source), static_cast<std::int32_t>(length / 2),
                             static_cast<char*>(destination), static_cast<std::int32_t>(capacity));
    }
  }
  return ConvertThroughSets(source, length, sourceCode, destination, capacity, destinationCode);
}

namespace {

// Every conversion the shortcuts above do not take, each set by its name.
__attribute__((noinline)) std::int64_t ConvertThroughSets(const void* source, std::int64_t length,
                                                          std::int32_t sourceCode, void* destination,
                                                          std::int64_t capacity, std::int32_t destinationCode) {
  const char* from = CharsetName(sourceCode);
  const char* to = CharsetName(destinationCode);
  // The result is the number of bytes written, or -1 for arguments that cannot be used, which
  // Answer reports as a parameter error. ICU takes its lengths as 32-bit integers, hence the upper
  // limits.
  if (from == nullptr || to == nullptr || source == nullptr || destination == nullptr || length < 0 ||
      capacity < 0 || length > INT32_MAX || capacity > INT32_MAX) {
    return -1;
  }
  // Comes after the checks, so an unknown set or a null pointer is refused even for an empty
  // source.
  if (length == 0) return 0;

  const std::int32_t sourceLength = static_cast<std::int32_t>(length);
  const std::int32_t destinationCapacity = static_cast<std::int32_t>(capacity);

  // UTF-16 on either side converts in one step; anything else passes through UTF-16.
  if (sourceCode == abi::kCharsetUTF16 && destinationCode == abi::kCharsetUTF16) {
    // Whole units only: a length of 7 and a capacity of 5 copy min(6, 4) = 4 bytes. The buffers
    // may overlap, so the copy is a memmove.
    const std::int64_t bytes = std::min<std::int64_t>(length & ~1, capacity & ~1);
    std::memmove(destination, source, static_cast<std::size_t>(bytes));
    return bytes;
  }
  // UTF-8 and UTF-16 convert with ICU's string functions, much faster than a
  // converter; invalid input becomes U+FFFD and "?" as with the converters.
  if (sourceCode == abi::kCharsetUTF8 && destinationCode == abi::kCharsetUTF16 && destinationCapacity / 2 >= sourceLength) {
    return Utf8ToUtf16Runs(static_cast<const char*>(source), sourceLength, static_cast<char16_t*>(destination),
                           destinationCapacity / 2) *
           2;
  }
  if (sourceCode == abi::kCharsetUTF16 && destinationCode == abi::kCharsetUTF8 &&
      destinationCapacity / 3 >= sourceLength / 2) {
    return Utf16ToUtf8Runs(static_cast<const char16_t*>(source), sourceLength / 2, static_cast<char*>(destination),
                           destinationCapacity);
  }
  // Here the destination may be too small for the worst case, so ICU checks the room as it goes.
  if (sourceCode == abi::kCharsetUTF8 && destinationCode == abi::kCharsetUTF16) {
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(static_cast<UChar*>(destination), destinationCapacity / 2, &units,
                         static_cast<const char*>(source), sourceLength, 0xFFFD, nullptr, &status);
    // A result that does not fit is reported as a full destination, rounded down to whole units,
    // and not as an error or as the length it would need.
    if (status == U_BUFFER_OVERFLOW_ERROR) return capacity & ~1;
    // An exact fit leaves no room for a closing zero. ICU only warns of that, and here it counts
    // as success, since the length is returned.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return -1;
    return std::int64_t{units} * 2;
  }
  if (sourceCode == abi::kCharsetUTF16 && destinationCode == abi::kCharsetUTF8) {
    int32_t bytes = 0;
    UErrorCode status = U_ZERO_ERROR;
    // An unpaired surrogate becomes "?" here, where Utf16ToUtf8 writes U+FFFD. Halving the length
    // drops an odd last byte.
    u_strToUTF8WithSub(static_cast<char*>(destination), destinationCapacity, &bytes,
                       static_cast<const UChar*>(source), sourceLength / 2, '?', nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) return capacity;
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return -1;
    return bytes;
  }
  if (destinationCode == abi::kCharsetUTF16) {
    // UTF-8 and UTF-16 sources have returned by now, so this serves the remaining sets, each
    // through its converter.
    Converter in = OpenConverter(from);
    if (!in) return -1;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t units = ucnv_toUChars(in.get(), static_cast<UChar*>(destination), destinationCapacity / 2,
                                        static_cast<const char*>(source), sourceLength, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) return capacity & ~1;
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return -1;
    return std::min<std::int64_t>(std::int64_t{units} * 2, capacity & ~1);
  }

  std::u16string buffer;
  const UChar* units = static_cast<const UChar*>(source);
  std::int32_t unitCount = sourceLength / 2;
  // A UTF-16 source is used where it lies; any other is first converted into the buffer, which has
  // room for two units a byte and a closing zero. The buffer is declared outside this block
  // because units points into it until the second step is done.
  if (sourceCode != abi::kCharsetUTF16) {
    Converter in = OpenConverter(from);
    if (!in) return -1;
    UErrorCode status = U_ZERO_ERROR;
    buffer.resize(static_cast<std::size_t>(length) * 2 + 1);
    unitCount = ucnv_toUChars(in.get(), reinterpret_cast<UChar*>(buffer.data()), static_cast<int32_t>(buffer.size()),
                              static_cast<const char*>(source), sourceLength, &status);
    if (U_FAILURE(status)) return -1;
    units = reinterpret_cast<const UChar*>(buffer.data());
  }
  Converter out = OpenConverter(to);
  if (!out) return -1;
  UErrorCode status = U_ZERO_ERROR;
  // Characters the destination set lacks become "?", as set in OpenConverter.
  const int32_t n = ucnv_fromUChars(out.get(), static_cast<char*>(destination), destinationCapacity, units,
                                    unitCount, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) return capacity;
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return -1;
  return std::min<std::int64_t>(n, capacity);
}

}  // namespace

// --- The call-back ---------------------------------------------------------

void Host::AnswerHandle(abi::HostCallRecord* record) {
  switch (record->sub) {
    case abi::kNewHandle: {
      // The injected failure is asked first, so every request for a new handle counts towards it,
      // even one with a size that would be refused.
      if (Fails(HostOp::NewHandle, record)) return;
      const std::int64_t size = record->n[0];
      if (size < 0 || size > INT32_MAX) {
        record->error = kErrParameter;
        return;
      }
      auto* block = new HandleBlock;
      // The plug-in gets zeroed bytes, the same rule ResizeBlock keeps when a block grows. Size 0
      // still allocates one byte, so that null can only mean a lack of memory.
      block->data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size == 0 ? 1 : size), 1));
      if (block->data == nullptr) {
        delete block;
        record->error = kErrMemory;
        return;
      }
      block->size = size;
      block->capacity = size == 0 ? 1 : size;
      PoisonSpare(block->data, block->size, block->capacity);
      handles_.insert(block);
      ++live_.handles;
      record->presult = block;
      return;
    }
    case abi::kDisposeHandle: {
      // The lookup reports an unknown handle as an error and as misuse; DisposeHandle alone would
      // pass over it.
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      if (block == nullptr) return;
      DisposeHandle(static_cast<abi::HostHandle>(record->p[0]));
      return;
    }
    case abi::kSetHandleSize: {
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      // An unknown handle returns before the injected failure is asked, so it does not use up a
      // count.
      if (block == nullptr || Fails(HostOp::SetHandleSize, record)) return;
      const std::int64_t size = record->n[0];
      if (size < 0 || size > INT32_MAX) {
        record->error = kErrParameter;
        return;
      }
      // A locked block stays where it is: the plug-in holds a pointer into it.
      if (block->locks > 0 && size != block->size) {
        record->error = kErrLocked;
        return;
      }
      if (!ResizeBlock(block, size)) record->error = kErrMemory;
      return;
    }
    case abi::kGetHandleSize: {
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      // An unknown handle gives size 0 as well as the error the lookup has set.
      record->result = block != nullptr ? block->size : 0;
      return;
    }
    case abi::kLockHandle: {
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      if (block == nullptr || Fails(HostOp::LockHandle, record)) return;
      // Locks are counted, and the pointer given out holds until the last unlock, because a change
      // of size is refused while the count is above zero.
      ++block->locks;
      record->presult = block->data;
      return;
    }
    case abi::kUnlockHandle: {
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      // An unlock without a lock is ignored, so the count cannot go below zero and cancel a later
      // lock.
      if (block != nullptr && block->locks > 0) --block->locks;
      return;
    }
    default:
      record->error = kErrParameter;
  }
}

// The selectors every command calls (memory, texts, conversions) are
// answered here; the others in AnswerOther, kept apart so that this
// function stays small.
void Host::Answer(std::int32_t selector, abi::HostCallRecord* record) {
  // Every answer starts as a success, since the code below writes the error only when something
  // goes wrong. AnswerHandle relies on this too and does not clear it itself.
  record->error = 0;
  if (selector == abi::kSelHandle) return AnswerHandle(record);
  if (selector == abi::kSelConvertCharset) {
    if (Fails(HostOp::ConvertCharset, record)) return;
    // The request carries the source in p[0] with its length in n[0] and set in n[1], and the
    // destination in p[1] with its capacity in n[2] and set in n[3]. Both sizes are in bytes.
    const std::int64_t n = ConvertCharset(record->p[0], record->n[0], static_cast<std::int32_t>(record->n[1]),
                                          record->p[1], record->n[2], static_cast<std::int32_t>(record->n[3]));
    if (n < 0) {
      record->error = kErrParameter;
      record->result = 0;
    } else {
      record->result = n;
    }
    return;
  }
  if (selector == abi::kSelSetUnistring) {
    auto* text = static_cast<abi::HostText*>(record->p[0]);
    if (text == nullptr) {
      record->error = kErrParameter;
      return;
    }
    if (Fails(HostOp::SetUnistring, record)) return;
    // The units end at their first zero, and null units make the text empty.
    SetUnistring(text, static_cast<const char16_t*>(record->p[1]));
    return;
  }
  AnswerOther(selector, record);
}

__attribute__((noinline)) void Host::AnswerOther(std::int32_t selector, abi::HostCallRecord* record) {
  switch (selector) {
    case abi::kSelDisposeUnistring: {
      auto* text = static_cast<abi::HostText*>(record->p[0]);
      // A null record is accepted in silence. DisposeText empties the plug-in's own record, so
      // repeating the request does no harm.
      if (text != nullptr) DisposeText(text);
      return;
    }
    case abi::kSelNewUnistring: {
      auto* text = static_cast<abi::HostText*>(record->p[1]);
      if (text == nullptr) {
        record->error = kErrParameter;
        return;
      }
      // An injected failure still writes an empty text, so the plug-in does not find whatever its
      // record held before.
      if (Fails(HostOp::NewUnistring, record)) {
        *text = abi::HostText{};
        return;
      }
      const auto* units = static_cast<const char16_t*>(record->p[0]);
      *text = NewText(units != nullptr ? std::u16string_view(units) : std::u16string_view());
      return;
    }
    case abi::kSelCompareText: {
      if (Fails(HostOp::CompareText, record)) return;
      const auto* text = static_cast<const char16_t*>(record->p[0]);
      const auto* pattern = static_cast<const char16_t*>(record->p[1]);
      // A null pointer is accepted with a length of zero. Negative lengths must be refused before
      // the casts below, which would make them huge.
      if ((text == nullptr && record->n[0] > 0) || (pattern == nullptr && record->n[1] > 0) || record->n[0] < 0 ||
          record->n[1] < 0) {
        record->error = kErrParameter;
        return;
      }
      // As in other comparisons, 0 means equal and 1 means different.
      record->result = MatchesPattern(std::u16string_view(text ? text : u"", static_cast<std::size_t>(record->n[0])),
                                      std::u16string_view(pattern ? pattern : u"", static_cast<std::size_t>(record->n[1])))
                           ? 0
                           : 1;
      return;
    }
    case abi::kSelPictureData: {
      auto* type = static_cast<abi::HostText*>(record->p[2]);
      auto* object = static_cast<PictureObject*>(record->p[0]);
      if (Fails(HostOp::PictureData, record)) return;
      if (object == nullptr || pictures_.count(object) == 0) {
        if (object != nullptr) ++live_.misuse;
        record->error = kErrParameter;
        return;
      }
      const std::int64_t index = record->n[0];
      // Representations are numbered from 1. An index past the last gives kErrNoData, so a plug-in
      // can count upwards until that error.
      if (index < 1 || index > static_cast<std::int64_t>(object->representations.size())) {
        record->error = kErrNoData;
        return;
      }
      const Representation& rep = object->representations[static_cast<std::size_t>(index - 1)];
      if (type != nullptr) SetUnistring(type, Utf8ToUtf16(rep.type).c_str());
      // The type and the data are each optional; a null pointer leaves that one out.
      if (record->p[1] != nullptr) {
        HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[1]), record);
        if (block == nullptr) return;
        // The resize goes through the ordinary request, so a locked handle is refused and an
        // injected SetHandleSize failure can strike here too. It uses a record of its own, which
        // leaves the plug-in's arguments untouched, and only the error is carried back.
        abi::HostCallRecord resize{};
        resize.sub = abi::kSetHandleSize;
        resize.p[0] = block;
        resize.n[0] = static_cast<std::int64_t>(rep.data.size());
        AnswerHandle(&resize);
        if (resize.error != 0) {
          record->error = resize.error;
          return;
        }
        // Uses block->data as it is after the resize, which may have moved it.
        if (!rep.data.empty()) std::memcpy(block->data, rep.data.data(), rep.data.size());
      }
      return;
    }
    case abi::kSelNewPicture: {
      if (Fails(HostOp::NewPicture, record)) return;
      if (record->p[0] == nullptr || record->n[0] <= 0) {
        record->error = kErrParameter;
        return;
      }
      PictureValue picture =
          RecognisePicture(std::string_view(static_cast<const char*>(record->p[0]), static_cast<std::size_t>(record->n[0])));
      // Bytes in which no picture is recognised give an error instead of an empty picture object.
      if (picture.empty()) {
        record->error = kErrNoData;
        return;
      }
      record->presult = NewPicture(picture);
      return;
    }
    case abi::kSelDisposePicture:
      DisposePicture(static_cast<abi::HostPicture>(record->p[0]));
      return;
    case abi::kSelExecuteCommand:
      if (Fails(HostOp::ExecuteCommand, record)) return;
      ExecuteCommand(static_cast<std::int32_t>(record->n[0]), static_cast<abi::ValueRecord*>(record->p[0]),
                     static_cast<abi::ValueRecord*>(record->p[1]), record);
      return;
    case abi::kSelClearVariable:
      ClearVariable(static_cast<abi::ValueRecord*>(record->p[0]));
      return;
    case abi::kSelExportData: {
      if (Fails(HostOp::ExportData, record)) return;
      auto item = Data(static_cast<std::int16_t>(record->n[0]));
      if (!item) {
        record->error = kErrNoData;
        return;
      }
      // The handle is a new copy which the plug-in must dispose of; changing it leaves the stored
      // item as it was.
      record->presult = NewHandle(*item);
      return;
    }
    case abi::kSelImportData: {
      if (Fails(HostOp::ImportData, record)) return;
      HandleBlock* block = KnownBlock(static_cast<abi::HostHandle>(record->p[0]), record);
      if (block == nullptr) return;
      // Stores a copy under the item number, replacing any earlier one. The handle stays the
      // plug-in's.
      data_[static_cast<std::int16_t>(record->n[0])] =
          std::string(reinterpret_cast<const char*>(block->data), static_cast<std::size_t>(block->size));
      return;
    }
    case abi::kSelYield:
      scheduler_.Yield();
      return;
    case abi::kSelIdle:
      scheduler_.Yield(true);
      return;
    case abi::kSelCurrentProcess:
      record->result = scheduler_.Current();
      return;
    case abi::kSelDelayProcess:
      scheduler_.Delay(static_cast<int>(record->n[0]), record->n[1]);
      return;
    default:
      record->error = kErrParameter;
  }
}

// --- Built-in commands -----------------------------------------------------
//
// 457 (picture properties): arguments (picture, longint, longint); the width
//   and height of the picture's first PNG, GIF or JPEG representation go into
//   the second and third arguments (0 and 0 when it has none). No result.
// 264 (text to number): arguments (text, text, longint); the result is the
//   decimal integer the first text starts with (leading spaces and a sign
//   allowed) as a four-byte number (kind 11), or, when the text does not
//   start with one, the longint 0 (kind 9). The second and third arguments
//   are accepted and not used.

void Host::ExecuteCommand(std::int32_t command, abi::ValueRecord* arguments, abi::ValueRecord* result,
                          abi::HostCallRecord* record) {
  if (arguments == nullptr || result == nullptr) {
    record->error = kErrParameter;
    return;
  }
  // Releases what the result record still holds from an earlier call, so the record must be a
  // valid or zeroed one. It happens before the command is looked at, so after an error the result
  // is empty.
  ClearVariable(result);
  switch (command) {
    case 457: {
      if (arguments[0].kind != abi::kKindPicture || arguments[1].kind != abi::kKindLongint ||
          arguments[2].kind != abi::kKindLongint) {
        record->error = kErrParameter;
        return;
      }
      abi::HostPicture picture;
      // Copied with memcpy because the fields of a value record need not be aligned; the other
      // accesses to its values do the same.
      std::memcpy(&picture, &arguments[0].value.picture, sizeof picture);
      std::int32_t width = 0, height = 0;
      // A picture that is no longer in the table has no content and is measured as an empty one.
      MeasurePicture(PictureContent(picture), &width, &height);
      std::memcpy(&arguments[1].value.longint, &width, sizeof width);
      std::memcpy(&arguments[2].value.longint, &height, sizeof height);
      return;
    }
    case 264: {
      if (arguments[0].kind != abi::kKindText) {
        record->error = kErrParameter;
        return;
      }
      abi::HostText text;
      std::memcpy(&text, &arguments[0].value.text, sizeof text);
      const std::string utf8 = Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(TextOf(text).data()),
                                                          TextOf(text).size() / 2));
      std::size_t i = 0;
      while (i < utf8.size() && utf8[i] == ' ') ++i;
      bool negative = false;
      // The increment steps past either sign, and only "-" sets the flag.
      if (i < utf8.size() && (utf8[i] == '-' || utf8[i] == '+')) negative = utf8[i++] == '-';
      std::int64_t value = 0;
      std::size_t digits = 0;
      // Stops once the value reaches INT32_MAX, so the 64-bit sum cannot overflow however many
      // digits follow. For "99999999999" the loop ends after ten digits at 9999999999, which the
      // next step cuts to 2147483647; "  -12abc" gives -12.
      while (i < utf8.size() && utf8[i] >= '0' && utf8[i] <= '9' && value < INT32_MAX) {
        value = value * 10 + (utf8[i++] - '0');
        ++digits;
      }
      std::int32_t number = static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX)) * (negative ? -1 : 1);
      // The kind depends on the digits read, not on the value: "0" gives the four-byte number 0,
      // while a lone "-" or an empty text gives the longint 0. Both kinds keep the number in the
      // same field.
      result->kind = digits > 0 ? abi::kKindNumber4 : abi::kKindLongint;
      if (digits == 0) number = 0;
      std::memcpy(&result->value.longint, &number, sizeof number);
      return;
    }
    default:
      record->error = kErrUnknownCommand;
  }
}

void Host::ClearVariable(abi::ValueRecord* value) {
  if (value == nullptr) return;
  switch (value->kind) {
    case abi::kKindText: {
      // Works on an aligned copy of the text record. DisposeText empties only that copy; the
      // plug-in's record is wiped at the end.
      abi::HostText text;
      std::memcpy(&text, &value->value.text, sizeof text);
      DisposeText(&text);
      break;
    }
    case abi::kKindPicture: {
      abi::HostPicture picture;
      std::memcpy(&picture, &value->value.picture, sizeof picture);
      DisposePicture(picture);
      break;
    }
    case abi::kKindIntegerArray:
    case abi::kKindLongintArray:
    case abi::kKindRealArray:
    case abi::kKindTextArray:
      ReleaseArray(*value);
      break;
    default:
      break;
  }
  // Wiping the record removes its pointers, so clearing it twice does not dispose of anything
  // twice.
  std::memset(value, 0, sizeof *value);
  value->kind = abi::kKindNone;
}

}  // namespace uvo::sim
