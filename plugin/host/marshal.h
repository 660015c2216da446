// Reading and writing host texts, BLOBs and arrays, and converting between
// host text (UTF-16) and bytes in the host's character sets.
//
// A byte text is a std::string: its bytes, its length, and the 0 byte that
// std::string keeps after them. Every conversion goes through the host's
// converter; none of them fails outward: unusable input (none, empty, too
// long, an unknown code) or a failed allocation gives the empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_call.h"
#include "host/host_bridge.h"
#include "host/kept_buffer.h"

namespace uvo {

using abi::HostHandle;
using abi::HostText;
using abi::ValueRecord;

inline constexpr std::int32_t kMaxBytes = 2147483647;

// Greatest number of bytes one UTF-16 unit can need in a character set, 0 for
// a code the host does not support.
int CharsetBytesPerUnit(std::int32_t code);

// A negative count counts the units before the first 0 unit.
std::string TextToBytes(const char16_t* units, std::int32_t count, std::int32_t code);
// A negative length counts the bytes before the first 0 byte.
std::u16string BytesToText(const char* bytes, std::int32_t length, std::int32_t code);
std::string BytesToBytes(const char* bytes, std::int32_t length, std::int32_t sourceCode,
                         std::int32_t destinationCode);

// TextToBytes for callers that only read the result: the byte text stays in
// the buffer the host converted into (a 0 byte after it), with no copy made.
struct ByteText {
  std::unique_ptr<char[]> bytes;
  std::int32_t length = 0;
  std::string_view View() const { return {bytes.get(), static_cast<std::size_t>(length)}; }
};
ByteText TextToByteText(std::u16string_view text, std::int32_t code);
// The same into a kept buffer (host/kept_buffer.h), which `buffer` holds
// afterwards; the bytes are valid while it does. Unusable input, or no
// memory, gives the empty view.
std::string_view TextToKeptBytes(std::u16string_view text, std::int32_t code, std::optional<KeptBuffer>& buffer);

// TextToBytes for a short text that is only read where it is made (a
// receive's terminator): held in place, with no allocation, while its
// capacity fits; a longer text is allocated as ByteText's is. An unusable
// input, or a failed allocation, gives the empty byte text.
class ShortByteText {
 public:
  ShortByteText(std::u16string_view text, std::int32_t code);
  ShortByteText(const ShortByteText&) = delete;
  ShortByteText& operator=(const ShortByteText&) = delete;
  std::string_view View() const { return {bytes_, static_cast<std::size_t>(length_)}; }

 private:
  char inline_[64];
  std::unique_ptr<char[]> heap_;
  const char* bytes_ = inline_;
  std::int32_t length_ = 0;
};

// BytesToText stored straight into a host text record: the host converts
// into a buffer (a kept one for a long text) that is handed to
// HostSetUnistring as it is, with no copy and no filling beforehand. Unusable input gives the empty text. False
// when bytes were given and the text could not be made of them (too many
// for a text, no memory, or the host refused to convert or store): the
// text is then empty, or as it was when the host refused to store it.
bool SetTextFromBytes(HostText* text, std::string_view bytes, std::int32_t code);

inline std::string TextToBytes(std::u16string_view text, std::int32_t code) {
  return TextToBytes(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxBytes)), code);
}
inline std::u16string BytesToText(std::string_view bytes, std::int32_t code) {
  return BytesToText(bytes.data(), static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), kMaxBytes)), code);
}

// The content of a host text record as a view (empty for a null record).
std::u16string_view TextView(const HostText* text);
// Stores any UTF-16 text into a host record. The host takes 0-terminated
// units, so the record ends at the first U+0000 of the text.
void SetText(HostText* text, std::u16string_view value);
// The same for a text that is already 0-terminated: no copy is made.
void SetText(HostText* text, const std::u16string& value);

// --- BLOB helpers ---
// Each takes the handle it changes first and returns the handle's new size,
// or kBLOBFailed when the host refused to resize or lock a handle (the
// thread's last host error says why). None of them fails for a missing
// handle or missing bytes: they change nothing and return 0.

inline constexpr std::int32_t kBLOBFailed = -1;

// Appends the bytes (cut so that the size stays within 2147483647). After a
// failure the handle holds exactly what it held before.
std::int32_t AppendBLOBBytes(HostHandle handle, const void* bytes, std::int32_t length);
// The handle's content becomes exactly the bytes. After a failure the handle
// is empty.
std::int32_t SetBLOBBytes(HostHandle handle, const void* bytes, std::int32_t length);
// The destination's content becomes the source's (a handle copied onto itself
// stays as it is). After a failure the destination is empty.
std::int32_t CopyBLOB(HostHandle source, HostHandle destination);
// The BLOB argument takes the new content; the host owns newHandle afterwards
// (it becomes the argument's handle or is disposed). False when the host
// refused to resize or lock the argument's own handle: it is then empty.
bool StoreBLOBParameter(const CommandCall& call, int argument, HostHandle newHandle);

// --- Paths ---
// The file name of a path as a length byte followed by at most maxLength bytes.
std::string ShortFileName(std::string_view path, int maxLength);
std::u16string NormalisePath(std::u16string_view path);

// --- Owners for host objects ---

// Locks a handle for as long as it lives. Bytes() is empty for none and
// when the host refused the lock; Refused() tells the two apart.
class LockedHandle {
 public:
  explicit LockedHandle(HostHandle handle);
  ~LockedHandle();
  LockedHandle(const LockedHandle&) = delete;
  LockedHandle& operator=(const LockedHandle&) = delete;
  // True when there was a handle and the host would not lock it.
  bool Refused() const { return handle_ != nullptr && data_ == nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> Bytes() const { return {data_, size_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  HostHandle handle_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Disposes a handle unless it was handed on with Release().
class OwnedHandle {
 public:
  explicit OwnedHandle(HostHandle handle = nullptr) : handle_(handle) {}
  ~OwnedHandle();
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HostHandle get() const { return handle_; }
  HostHandle Release() {
    HostHandle h = handle_;
    handle_ = nullptr;
    return h;
  }
  // Disposes the handle held now (if any) and holds `handle` instead.
  void Reset(HostHandle handle = nullptr);

 private:
  HostHandle handle_;
};

// A host text record the plug-in owns; disposed when it goes.
class OwnedText {
 public:
  OwnedText() : text_{} {}
  explicit OwnedText(HostText text) : text_(text) {}
  ~OwnedText();
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  HostText* get() { return &text_; }
  std::u16string_view View() const { return TextView(&text_); }

 private:
  HostText text_;
};

// --- Arrays ---
// The host lays an array out as one handle of count + 1 elements of a fixed
// width (ArrayElementWidth of its kind), element 0 first; commands use
// elements 1..count. These helpers are the one place that decodes it.

// The elements of a longint or integer array, 1..count in order, as 32-bit
// values (an integer array's 16-bit ones sign-extended). False when the
// argument is not such an array; an empty or missing element handle gives
// no values. Never reads past the handle, whatever count says.
bool ReadNumberArray(const ValueRecord* array, std::vector<std::int32_t>& values);

// An array's elements locked for reading and writing, for as long as it
// lives. Count() is the number of elements 1..n that exist in the handle
// (never more than the array's count); Element(i), for i in 1..Count(),
// addresses element i. Nothing is locked for a record of another kind.
class ArrayElements {
 public:
  ArrayElements(ValueRecord* array, std::uint8_t kind);
  std::size_t Count() const { return count_; }
  std::uint8_t* Element(std::size_t i) const { return locked_.data() + i * width_; }
  // Element i (1..Count()) of a longint array.
  void SetLongint(std::size_t i, std::int32_t value) const;
  // Element i (1..Count()) of a text array: its old text is disposed of and
  // a new one made (a text cannot hold U+0000: it ends before the first).
  void SetText(std::size_t i, const std::u16string& text) const;

 private:
  static HostHandle ElementsOf(const ValueRecord* array, std::uint8_t kind);
  LockedHandle locked_;
  std::size_t width_ = 0;
  std::size_t count_ = 0;
};

// Resizes an array to newCount elements. False when nothing was resized: not
// an array, a negative count, or a host that refused to resize or lock the
// elements (the array is then as it was).
bool HostResizeArray(ValueRecord* array, std::int32_t newCount);

}  // namespace uvo
