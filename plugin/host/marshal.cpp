/*
 * Moves text, BLOBs and arrays between the host's memory and C++ values. Text conversions measure
 * the worst case in 64 bits, let the host convert into a buffer of that capacity, then cut the
 * result so that a terminator fits. BLOB and array functions resize a handle first and lock it
 * afterwards, because the memory may move while it is unlocked, and a step the host refuses is
 * reported to the caller. Array code treats element 0 as a slot that exists but is not counted.
 * The small owner classes at the end tie a lock, a handle or a text to a C++ lifetime.
 */
#include "host/marshal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"

namespace uvo {
namespace {

struct CharsetWidth {
  std::int32_t code;
  int bytesPerUnit;
};

// The character sets the host converts between, in this order, ending with 0.
constexpr CharsetWidth kCharsets[] = {
    {abi::kCharsetDefault, 1}, {abi::kCharsetSecond, 1}, {abi::kCharsetUTF8, 3},
    {abi::kCharsetUTF16, 2},   {abi::kCharsetSystem, 1}, {0, 0},
};

constexpr std::int64_t kInt32Max = 2147483647;

// The units must end with a 0, since nothing else but the 32-bit ceiling stops the scan. That
// ceiling keeps the cast below from overflowing.
std::int32_t CountUnits(const char16_t* units) {
  std::int64_t n = 0;
  while (n < kInt32Max && units[n] != 0) ++n;
  return static_cast<std::int32_t>(n);
}

std::int32_t CountBytes(const char* bytes) {
  std::int64_t n = 0;
  while (n < kInt32Max && bytes[n] != 0) ++n;
  return static_cast<std::int32_t>(n);
}

}  // namespace

int CharsetBytesPerUnit(std::int32_t code) {
  for (const auto& entry : kCharsets) {
    if (entry.code == 0) break;
    if (entry.code == code) return entry.bytesPerUnit;
  }
  // 0 marks a code the table does not hold; the converting functions test for it and give an empty
  // result instead of calling the host.
  return 0;
}

namespace {

// Steps 1 to 5 of TextToBytes: the units to convert (the count settled) and
// the capacity their bytes need, or a capacity of 0 for the empty byte text.
struct UnitsToConvert {
  std::int32_t count = 0;
  std::int64_t capacity = 0;
};
// A negative count means "up to the terminating 0". A capacity of 0 tells callers to stop, and
// stands alike for null or empty input, an unknown character set and a text that is too long. Ten
// units into UTF-8 need 10 * 3 + 1 = 31 bytes, the last one for the 0 byte.
UnitsToConvert MeasureUnits(const char16_t* units, std::int32_t count, std::int32_t code) {
  if (units == nullptr || count == 0) return {};
  if (count < 0) count = CountUnits(units);
  // From 0x40000000 units on, the source alone would be 2^31 bytes or more, past a signed 32-bit
  // size.
  if (count == 0 || count >= 0x40000000) return {};
  const int width = CharsetBytesPerUnit(code);
  if (width == 0) return {};
  const std::int64_t capacity = std::int64_t{count} * width + 1;
  // For UTF-8 this is the limit that counts: 715827882 units need exactly 2147483647 bytes and
  // pass, one more unit is refused.
  if (capacity > kInt32Max) return {};
  return {count, capacity};
}

// Step 6: the host converts into `out` (of the measured capacity); the
// byte count, with a 0 byte written after the bytes.
std::int32_t ConvertMeasured(const char16_t* units, const UnitsToConvert& measured, std::int32_t code, char* out) {
  const std::int64_t written = host::HostConvertCharset(units, std::int64_t{measured.count} * 2, abi::kCharsetUTF16,
                                                        out, measured.capacity, code);
  // Capped one below the capacity so that the 0 byte written next stays inside the buffer, even if
  // the host filled all of it.
  const auto length = static_cast<std::int32_t>(std::min(written, measured.capacity - 1));
  out[length] = '\0';
  return length;
}

// The steps of TextToBytes, into a buffer of the capacity left uninitialised
// (at most a third of it is written for most texts).
ByteText ConvertUnits(const char16_t* units, std::int32_t count, std::int32_t code) {
  const UnitsToConvert measured = MeasureUnits(units, count, code);
  // Null bytes in the result stand both for "nothing to convert" and, two lines on, for "no
  // memory"; callers cannot tell them apart.
  if (measured.capacity == 0) return {};
  ByteText out;
  out.bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(measured.capacity)]);
  if (out.bytes == nullptr) return {};
  platform::PreferLargePages(out.bytes.get(), static_cast<std::size_t>(measured.capacity));
  out.length = ConvertMeasured(units, measured, code, out.bytes.get());
  return out;
}

}  // namespace

std::string TextToBytes(const char16_t* units, std::int32_t count, std::int32_t code) {
  const ByteText converted = ConvertUnits(units, count, code);
  if (converted.bytes == nullptr) return {};
  try {
    return std::string(converted.View());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Differs from TextToBytes in handing over the conversion buffer itself, without a second copy. An
// empty or unconvertible text still gets a terminated buffer, so bytes is null only when even that
// one-byte allocation fails.
ByteText TextToByteText(std::u16string_view text, std::int32_t code) {
  ByteText converted =
      ConvertUnits(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxBytes)), code);
  if (converted.bytes == nullptr) {
    // The empty byte text: length 0 and one 0 byte.
    converted.bytes.reset(new (std::nothrow) char[1]{});
    converted.length = 0;
  }
  return converted;
}

// The returned view points into `buffer` and ends with it, or with the next conversion into it.
std::string_view TextToKeptBytes(std::u16string_view text, std::int32_t code, std::optional<KeptBuffer>& buffer) {
  const char16_t* units = text.data();
  // Clamped before the narrowing, because a negative count would send MeasureUnits looking for a
  // terminator that a view need not have.
  const auto count = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxBytes));
  const UnitsToConvert measured = MeasureUnits(units, count, code);
  if (measured.capacity == 0) return {};
  // emplace destroys the previous KeptBuffer before making the new one, so its memory is back
  // among the kept buffers and can be picked again at once. The early return above leaves an
  // earlier buffer untouched.
  buffer.emplace(static_cast<std::size_t>(measured.capacity));
  if (buffer->data() == nullptr) return {};
  const std::int32_t length = ConvertMeasured(units, measured, code, buffer->data());
  return {buffer->data(), static_cast<std::size_t>(length)};
}

// Converts into the object's own array when the worst case fits there, and on the heap otherwise.
// bytes_ may therefore point into the object itself, so a memberwise copy would carry a pointer to
// the source's storage. Both result members are set only after the conversion; an early return
// leaves their initial values.
ShortByteText::ShortByteText(std::u16string_view text, std::int32_t code) {
  const char16_t* units = text.data();
  const auto count = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxBytes));
  const UnitsToConvert measured = MeasureUnits(units, count, code);
  if (measured.capacity == 0) return;
  char* out = inline_;
  if (measured.capacity > static_cast<std::int64_t>(sizeof inline_)) {
    heap_.reset(new (std::nothrow) char[static_cast<std::size_t>(measured.capacity)]);
    if (heap_ == nullptr) return;
    out = heap_.get();
  }
  length_ = ConvertMeasured(units, measured, code, out);
  bytes_ = out;
}

// True means the text now holds the converted bytes, or is empty because there were none. The
// failure paths before the final assignment clear the text first, so the old value does not
// survive them.
bool SetTextFromBytes(HostText* text, std::string_view bytes, std::int32_t code) {
  const std::int64_t length = static_cast<std::int64_t>(std::min<std::size_t>(bytes.size(), kMaxBytes));
  // One byte yields at most one UTF-16 unit of two bytes (a four-byte UTF-8 sequence yields two
  // units), plus one unit for the terminator.
  const std::int64_t capacity = length * 2 + 2;
  if (length == 0) {
    host::HostSetUnistring(text, nullptr);
    return true;
  }
  if (capacity > kInt32Max) {
    host::HostSetUnistring(text, nullptr);
    return false;
  }
  // A short text (a line) is converted on the stack: the host copies the
  // units it is given, so they need not outlive the call.
  constexpr std::int64_t kShortUnits = 256;
  char16_t shortUnits[kShortUnits];
  std::optional<KeptBuffer> longUnits;
  char16_t* units = shortUnits;
  // The terminator counts too: 255 bytes need 256 units and stay on the stack, 256 bytes need 257
  // and take a kept buffer.
  if (capacity / 2 > kShortUnits) {
    longUnits.emplace(static_cast<std::size_t>(capacity));
    if (longUnits->data() == nullptr) {
      host::HostSetUnistring(text, nullptr);
      return false;
    }
    // Kept buffers come from new char[], aligned for any fundamental type.
    units = reinterpret_cast<char16_t*>(longUnits->data());
  }
  const std::int64_t written = host::HostConvertCharset(bytes.data(), length, code, units, capacity,
                                                        abi::kCharsetUTF16);
  // Read directly after the conversion, before another host call can replace the error.
  if (host::LastHostError() != 0) {
    host::HostSetUnistring(text, nullptr);
    return false;
  }
  // The host reports bytes, so they are halved into units; the cap leaves the last unit for the
  // terminator.
  const std::int64_t count = std::min(written / 2, capacity / 2 - 1);
  units[static_cast<std::size_t>(count)] = u'\0';
  host::HostSetUnistring(text, count == 0 ? nullptr : units);
  return host::LastHostError() == 0;
}

// A negative length means "up to the 0 byte". The string is made at worst-case size and then cut:
// 5 bytes give a capacity of 12, so 6 units, of which at most 5 remain.
std::u16string BytesToText(const char* bytes, std::int32_t length, std::int32_t code) {
  if (bytes == nullptr || length == 0) return {};
  if (length < 0) length = CountBytes(bytes);
  if (length == 0) return {};
  const std::int64_t capacity = std::int64_t{length} * 2 + 2;
  if (capacity > kInt32Max) return {};
  try {
    std::u16string text(static_cast<std::size_t>(capacity / 2), u'\0');
    const std::int64_t written =
        host::HostConvertCharset(bytes, length, code, text.data(), capacity, abi::kCharsetUTF16);
    text.resize(static_cast<std::size_t>(std::min(written / 2, capacity / 2 - 1)));
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string BytesToBytes(const char* bytes, std::int32_t length, std::int32_t sourceCode,
                         std::int32_t destinationCode) {
  if (bytes == nullptr || length == 0) return {};
  if (length < 0) length = CountBytes(bytes);
  if (length == 0) return {};
  try {
    // Equal codes are compared before the width is looked up, so such a copy needs no host call
    // and works for a code outside the table too.
    if (sourceCode == destinationCode) return std::string(bytes, static_cast<std::size_t>(length));
    const int width = CharsetBytesPerUnit(destinationCode);
    if (width == 0) return {};
    const std::int64_t capacity = std::int64_t{length} * width + 1;
    if (capacity > kInt32Max) return {};
    std::string out(static_cast<std::size_t>(capacity), '\0');
    const std::int64_t written =
        host::HostConvertCharset(bytes, length, sourceCode, out.data(), capacity, destinationCode);
    out.resize(static_cast<std::size_t>(std::min(written, capacity - 1)));
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Only borrows the units: the view is valid until the host text is changed or disposed.
std::u16string_view TextView(const HostText* text) {
  if (text == nullptr || text->units == nullptr || text->length <= 0) return {};
  return {text->units, static_cast<std::size_t>(text->length)};
}

void SetText(HostText* text, std::u16string_view value) {
  if (value.empty()) {
    host::HostSetUnistring(text, nullptr);
    return;
  }
  try {
    // The host call takes no length and a view need not be terminated, so the units are copied
    // once to gain the closing 0.
    const std::u16string terminated(value);
    host::HostSetUnistring(text, terminated.c_str());
  } catch (const std::bad_alloc&) {
    host::HostSetUnistring(text, nullptr);
  }
}

// A std::u16string is already terminated, so this overload passes it on without the copy.
void SetText(HostText* text, const std::u16string& value) {
  host::HostSetUnistring(text, value.empty() ? nullptr : value.c_str());
}

// Returns the BLOB's new size, or kBLOBFailed. `bytes` must not point into the same handle,
// because growing it may move its memory.
std::int32_t AppendBLOBBytes(HostHandle handle, const void* bytes, std::int32_t length) {
  if (handle == nullptr || bytes == nullptr) return 0;
  const std::int64_t current = host::HostGetHandleSize(handle);
  if (length < 0) length = 0;
  // Adds only what still fits: at 2147483600 bytes held, a piece of 100 is cut to 47. This is not
  // reported as a failure, so a caller who needs all of it compares the returned size.
  if (current + length > kInt32Max) length = static_cast<std::int32_t>(kInt32Max - current);
  const std::int64_t newSize = current + length;
  if (length == 0) return static_cast<std::int32_t>(current);
  if (!host::HostSetHandleSize(handle, newSize)) return kBLOBFailed;
  std::uint8_t* data = host::HostLockHandle(handle);
  if (data == nullptr) {
    // Growing kept the old bytes: shrinking back restores the handle.
    const std::int16_t refusal = host::LastHostError();
    host::HostSetHandleSize(handle, current);
    // Put back after the shrink, so that the caller reads why the lock was refused and not the
    // outcome of the shrink.
    host::SetLastHostError(refusal);
    return kBLOBFailed;
  }
  std::memcpy(data + current, bytes, static_cast<std::size_t>(length));
  host::HostUnlockHandle(handle);
  return static_cast<std::int32_t>(newSize);
}

// The old content goes before the new is added, so a failed append leaves the BLOB empty. For the
// same reason `bytes` must not come from this handle.
std::int32_t SetBLOBBytes(HostHandle handle, const void* bytes, std::int32_t length) {
  if (handle == nullptr) return 0;
  if (!host::HostSetHandleSize(handle, 0)) return kBLOBFailed;
  return AppendBLOBBytes(handle, bytes, length);
}

std::int32_t CopyBLOB(HostHandle source, HostHandle destination) {
  if (destination == nullptr) return 0;
  // Copying a BLOB onto itself leaves it as it is (emptying it first would lose it).
  if (source == destination) return static_cast<std::int32_t>(host::HostGetHandleSize(destination));
  if (!host::HostSetHandleSize(destination, 0)) return kBLOBFailed;
  if (source == nullptr || host::HostGetHandleSize(source) <= 0) {
    return static_cast<std::int32_t>(host::HostGetHandleSize(destination));
  }
  // The source stays locked while the destination is resized, so the pointer passed on remains
  // valid throughout the append.
  const LockedHandle locked(source);
  if (locked.Refused()) return kBLOBFailed;
  return AppendBLOBBytes(destination, locked.data(), static_cast<std::int32_t>(locked.size()));
}

// Takes over newHandle whatever the result: either the parameter adopts it, or its bytes are
// copied into the handle already there and newHandle is disposed. The caller must not use it as
// its own afterwards.
bool StoreBLOBParameter(const CommandCall& call, int argument, HostHandle newHandle) {
  HostHandle* slot = call.Blob(argument);
  if (*slot == nullptr || *slot == newHandle) {
    *slot = newHandle;
    return true;
  }
  bool stored = true;
  const std::int64_t size = newHandle != nullptr ? host::HostGetHandleSize(newHandle) : 0;
  if (size <= 0) {
    stored = host::HostSetHandleSize(*slot, 0);
  } else {
    // The lock lives only in this block, so it is released before newHandle is disposed below.
    // Comparing the returned size with the source's size catches both a refusal and a shortened
    // append.
    const LockedHandle from(newHandle);
    stored = !from.Refused() && SetBLOBBytes(*slot, from.data(), static_cast<std::int32_t>(from.size())) ==
                                    static_cast<std::int32_t>(from.size());
  }
  // Saved before the clean-up, whose host calls could overwrite it, and restored after.
  const std::int16_t error = host::LastHostError();
  if (!stored) host::HostSetHandleSize(*slot, 0);
  if (newHandle != nullptr) host::HostDisposeHandle(newHandle);
  host::SetLastHostError(error);
  return stored;
}

namespace {

// memcpy makes the read independent of how the value is aligned in the record.
abi::ArrayValue ArrayOf(const ValueRecord* array) {
  abi::ArrayValue value;
  std::memcpy(&value, &array->value.array, sizeof value);
  return value;
}

// Elements 1..count that the handle of `locked` really holds.
std::size_t UsableCount(const abi::ArrayValue& value, std::size_t bytes, std::size_t width) {
  // Element 0 takes a slot as well: 20 bytes of 4-byte elements hold 5 slots, so at most elements
  // 1 to 4 are usable, even if the record claims 6. `width` must not be 0.
  const std::size_t held = bytes / width;
  if (value.count <= 0 || held == 0) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(value.count), held - 1);
}

}  // namespace

// False means only that the value is no number array. An empty array, or one whose elements cannot
// be locked, gives true with no values.
bool ReadNumberArray(const ValueRecord* array, std::vector<std::int32_t>& values) {
  values.clear();
  if (array == nullptr || (array->kind != abi::kKindLongintArray && array->kind != abi::kKindIntegerArray)) {
    return false;
  }
  const abi::ArrayValue value = ArrayOf(array);
  if (value.count <= 0 || value.elements == nullptr) return true;
  const auto width = static_cast<std::size_t>(abi::ArrayElementWidth(array->kind));
  const LockedHandle locked(value.elements);
  const std::size_t count = UsableCount(value, locked.size(), width);
  values.resize(count);
  for (std::size_t i = 1; i <= count; ++i) {
    // Array element i lands in values[i - 1]: the offset skips element 0, which is not returned.
    const std::uint8_t* element = locked.data() + i * width;
    if (width == sizeof(std::int32_t)) {
      std::memcpy(&values[i - 1], element, sizeof(std::int32_t));
    } else {
      std::int16_t short16;
      std::memcpy(&short16, element, sizeof short16);
      values[i - 1] = short16;
    }
  }
  return true;
}

// Null for a record of another kind, which makes the constructor lock nothing and stop early.
HostHandle ArrayElements::ElementsOf(const ValueRecord* array, std::uint8_t kind) {
  return array != nullptr && array->kind == kind ? ArrayOf(array).elements : nullptr;
}

// The lock lasts as long as the object, so the object must be gone before the same array is
// resized.
ArrayElements::ArrayElements(ValueRecord* array, std::uint8_t kind) : locked_(ElementsOf(array, kind)) {
  if (locked_.data() == nullptr) return;
  width_ = static_cast<std::size_t>(abi::ArrayElementWidth(kind));
  if (width_ != 0) count_ = UsableCount(ArrayOf(array), locked_.size(), width_);
}

// Writes four bytes whatever the width is, so it fits only arrays of that element size, with i
// from 1 to the usable count.
void ArrayElements::SetLongint(std::size_t i, std::int32_t value) const {
  std::memcpy(Element(i), &value, sizeof value);
}

void ArrayElements::SetText(std::size_t i, const std::u16string& text) const {
  HostText element;
  std::memcpy(&element, Element(i), sizeof element);
  // The local copy shares its units with the array element. Once they are disposed the element is
  // stale, so the new text must be written back below.
  host::HostDisposeUnistring(&element);
  element = host::HostNewUnistring(text.c_str());
  std::memcpy(Element(i), &element, sizeof element);
}

// Changes the handle first and the count in the record last, so a failure on the way leaves the
// old count in place. An unchanged count returns true without touching the handle.
bool HostResizeArray(ValueRecord* array, std::int32_t newCount) {
  if (array == nullptr) return false;
  const int width = abi::ArrayElementWidth(array->kind);
  if (width == 0) return false;
  abi::ArrayValue value;
  std::memcpy(&value, &array->value.array, sizeof value);
  if (newCount < 0 || value.elements == nullptr) return false;
  if (newCount == value.count) return true;
  // One slot more than the count, for element 0: 3 longints take (3 + 1) * 4 = 16 bytes.
  const std::int64_t newBytes = (std::int64_t{newCount} + 1) * width;

  // The texts of the elements a shrink drops are taken aside first and
  // released only once the host has shrunk the handle: a refused shrink
  // leaves every element as it was (and texts that cannot be taken aside
  // are not dropped either: they would leak).
  std::vector<HostText> dropped;
  if (array->kind == abi::kKindTextArray && newCount < value.count) {
    const LockedHandle locked(value.elements);
    if (locked.Refused()) return false;
    const std::int64_t have = static_cast<std::int64_t>(locked.size()) / width;
    try {
      // Shrinking from 5 to 3 collects elements 4 and 5. The bound `have` stops the loop at what
      // the handle really holds, should the count claim more. These are plain copies; the array
      // still owns the texts until the shrink succeeds.
      for (std::int64_t i = newCount + 1; i <= value.count && i < have; ++i) {
        HostText text;
        std::memcpy(&text, locked.data() + i * width, sizeof text);
        dropped.push_back(text);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // The handle's real size, not one worked out from the count, so the zeroing below starts exactly
  // where the old memory ended.
  const std::int64_t oldBytes = host::HostGetHandleSize(value.elements);
  if (!host::HostSetHandleSize(value.elements, newBytes)) return false;
  for (HostText& text : dropped) host::HostDisposeUnistring(&text);
  if (newBytes > oldBytes) {
    // New elements that cannot be zeroed would be texts and numbers of
    // whatever the memory held: the array goes back to its old size.
    std::uint8_t* data = host::HostLockHandle(value.elements);
    if (data == nullptr) {
      const std::int16_t refusal = host::LastHostError();
      host::HostSetHandleSize(value.elements, oldBytes);
      host::SetLastHostError(refusal);
      return false;
    }
    std::memset(data + oldBytes, 0, static_cast<std::size_t>(newBytes - oldBytes));
    host::HostUnlockHandle(value.elements);
  }
  value.count = newCount;
  std::memcpy(&array->value.array, &value, sizeof value);
  return true;
}

// Builds a length-prefixed string: the first byte holds the length, which is why the limit is
// clamped to 255. A name that is too long keeps its extension where possible: with a limit of 20,
// "annual_summary_report.txt" becomes a length byte of 20 and "annual_summary_-.txt".
std::string ShortFileName(std::string_view path, int maxLength) {
  const std::size_t cut = path.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const std::size_t limit = static_cast<std::size_t>(std::clamp(maxLength, 0, 255));
  std::string out;
  if (name.size() <= limit) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    return out;
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    const std::int64_t keep = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(extension.size());
    // A long extension or a small limit leaves too little of the name, and then the plain cut
    // below applies: with a limit of 12, ".txt" leaves 8, which is not enough.
    if (keep > 8) {
      out.push_back(static_cast<char>(limit));
      out.append(name.substr(0, static_cast<std::size_t>(keep)));
      // Overwrites the last kept character instead of adding one, so the total still equals the
      // length byte.
      out.back() = '-';
      out.append(extension);
      return out;
    }
  }
  out.push_back(static_cast<char>(limit));
  out.append(name.substr(0, limit));
  return out;
}

std::u16string NormalisePath(std::u16string_view path) {
  std::u16string out(path);
  const char16_t separator = platform::DirectorySeparator();
  // Only forward slashes are replaced. Where the separator is itself '/', the path is returned as
  // it is, backslashes included.
  if (separator != u'/') std::replace(out.begin(), out.end(), u'/', separator);
  return out;
}

LockedHandle::LockedHandle(HostHandle handle) : handle_(handle) {
  if (handle_ == nullptr) return;
  const std::int64_t size = host::HostGetHandleSize(handle_);
  data_ = host::HostLockHandle(handle_);
  // A refused lock gives size 0, so loops and views bounded by size() do not touch the null
  // pointer.
  size_ = data_ != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0;
}

LockedHandle::~LockedHandle() {
  if (handle_ != nullptr) host::HostUnlockHandle(handle_);
}

OwnedHandle::~OwnedHandle() { Reset(); }

void OwnedHandle::Reset(HostHandle handle) {
  // Passing the handle already held must not dispose it, as it would then be stored again after it
  // was freed.
  if (handle_ != nullptr && handle_ != handle) host::HostDisposeHandle(handle_);
  handle_ = handle;
}

OwnedText::~OwnedText() {
  if (text_.units != nullptr) host::HostDisposeUnistring(&text_);
}

}  // namespace uvo
