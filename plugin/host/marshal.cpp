#include "host/marshal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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
  return 0;
}

std::string TextToBytes(const char16_t* units, std::int32_t count, std::int32_t code) {
  if (units == nullptr || count == 0) return {};
  if (count < 0) count = CountUnits(units);
  if (count == 0 || count >= 0x40000000) return {};
  const int width = CharsetBytesPerUnit(code);
  if (width == 0) return {};
  const std::int64_t capacity = std::int64_t{count} * width + 1;
  if (capacity > kInt32Max) return {};
  try {
    // The conversion buffer is left uninitialised: at most a third of it is
    // written for most texts, and the result is copied out at its size.
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(capacity)]);
    const std::int64_t written = host::HostConvertCharset(units, std::int64_t{count} * 2, abi::kCharsetUTF16,
                                                          buffer.get(), capacity, code);
    return std::string(buffer.get(), static_cast<std::size_t>(std::min(written, capacity - 1)));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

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
    const std::u16string terminated(value);
    host::HostSetUnistring(text, terminated.c_str());
  } catch (const std::bad_alloc&) {
    host::HostSetUnistring(text, nullptr);
  }
}

void SetText(HostText* text, const std::u16string& value) {
  host::HostSetUnistring(text, value.empty() ? nullptr : value.c_str());
}

std::int32_t AppendBLOBBytes(HostHandle handle, const void* bytes, std::int32_t length) {
  if (handle == nullptr || bytes == nullptr) return 0;
  const std::int64_t current = host::HostGetHandleSize(handle);
  if (length < 0) length = 0;
  if (current + length > kInt32Max) length = static_cast<std::int32_t>(kInt32Max - current);
  const std::int64_t newSize = current + length;
  if (length == 0) return static_cast<std::int32_t>(current);
  if (!host::HostSetHandleSize(handle, newSize)) return kBLOBFailed;
  std::uint8_t* data = host::HostLockHandle(handle);
  if (data == nullptr) {
    // Growing kept the old bytes: shrinking back restores the handle.
    const std::int16_t refusal = host::LastHostError();
    host::HostSetHandleSize(handle, current);
    host::SetLastHostError(refusal);
    return kBLOBFailed;
  }
  std::memcpy(data + current, bytes, static_cast<std::size_t>(length));
  host::HostUnlockHandle(handle);
  return static_cast<std::int32_t>(newSize);
}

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
  const LockedHandle locked(source);
  if (locked.Refused()) return kBLOBFailed;
  return AppendBLOBBytes(destination, locked.data(), static_cast<std::int32_t>(locked.size()));
}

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
    const LockedHandle from(newHandle);
    stored = !from.Refused() && SetBLOBBytes(*slot, from.data(), static_cast<std::int32_t>(from.size())) ==
                                    static_cast<std::int32_t>(from.size());
  }
  const std::int16_t error = host::LastHostError();
  if (!stored) host::HostSetHandleSize(*slot, 0);
  if (newHandle != nullptr) host::HostDisposeHandle(newHandle);
  host::SetLastHostError(error);
  return stored;
}

bool HostResizeArray(ValueRecord* array, std::int32_t newCount) {
  if (array == nullptr) return false;
  const int width = abi::ArrayElementWidth(array->kind);
  if (width == 0) return false;
  abi::ArrayValue value;
  std::memcpy(&value, &array->value.array, sizeof value);
  if (newCount < 0 || value.elements == nullptr) return false;
  if (newCount == value.count) return true;
  const std::int64_t newBytes = (std::int64_t{newCount} + 1) * width;

  if (array->kind == abi::kKindTextArray && newCount < value.count) {
    // Texts that cannot be released are not dropped either: they would leak.
    std::uint8_t* data = host::HostLockHandle(value.elements);
    if (data == nullptr) return false;
    const std::int64_t have = host::HostGetHandleSize(value.elements) / width;
    for (std::int64_t i = newCount + 1; i <= value.count && i < have; ++i) {
      HostText text;
      std::memcpy(&text, data + i * width, sizeof text);
      host::HostDisposeUnistring(&text);
      std::memcpy(data + i * width, &text, sizeof text);
    }
    host::HostUnlockHandle(value.elements);
  }

  const std::int64_t oldBytes = host::HostGetHandleSize(value.elements);
  if (!host::HostSetHandleSize(value.elements, newBytes)) return false;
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
    if (keep > 8) {
      out.push_back(static_cast<char>(limit));
      out.append(name.substr(0, static_cast<std::size_t>(keep)));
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
#ifdef _WIN32
  std::replace(out.begin(), out.end(), u'/', u'\\');
#endif
  return out;
}

LockedHandle::LockedHandle(HostHandle handle) : handle_(handle) {
  if (handle_ == nullptr) return;
  const std::int64_t size = host::HostGetHandleSize(handle_);
  data_ = host::HostLockHandle(handle_);
  size_ = data_ != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0;
}

LockedHandle::~LockedHandle() {
  if (handle_ != nullptr) host::HostUnlockHandle(handle_);
}

OwnedHandle::~OwnedHandle() {
  if (handle_ != nullptr) host::HostDisposeHandle(handle_);
}

OwnedText::~OwnedText() {
  if (text_.units != nullptr) host::HostDisposeUnistring(&text_);
}

}  // namespace uvo
