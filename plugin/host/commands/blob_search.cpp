#include "host/commands/blob_search.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::blobs {
namespace {

// Where the search from start ends: the first 0 byte at or after it.
std::size_t SearchEnd(const std::uint8_t* data, std::size_t start, std::size_t size) {
  const void* zero = std::memchr(data + start, 0, size - start);
  return zero == nullptr ? size : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
}

// The needle can be found at all: not empty, and without a 0 byte (the
// searched bytes end at the first 0).
bool Searchable(std::string_view needle) { return !needle.empty() && needle.find('\0') == std::string_view::npos; }

std::int64_t EffectiveLimit(std::int32_t limit) { return limit == 0 ? 1 : limit; }

}  // namespace

ByteFinder::ByteFinder(std::string_view needle) : needle_(needle), fallback_(needle.size(), 0) {
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fallback_[k - 1];
    if (needle[i] == needle[k]) ++k;
    fallback_[i] = k;
  }
}

std::size_t ByteFinder::Next(const std::uint8_t* data, std::size_t from, std::size_t end) const {
  const std::size_t m = needle_.size();
  if (m == 0 || from >= end || end - from < m) return npos;
  const auto first = static_cast<unsigned char>(needle_[0]);
  std::size_t i = from;
  std::size_t j = 0;
  while (i < end) {
    if (j == 0) {
      const void* hit = std::memchr(data + i, first, end - i);
      if (hit == nullptr) return npos;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    }
    if (data[i] == static_cast<unsigned char>(needle_[j])) {
      ++i;
      if (++j == m) return i - m;
    } else if (j > 0) {
      j = fallback_[j - 1];
    } else {
      ++i;
    }
  }
  return npos;
}

SearchOutcome FindInBytes(std::span<const std::uint8_t> bytes, std::int64_t start, std::string_view needle,
                          std::int32_t limit) {
  SearchOutcome out;
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  if (start < 0 || start >= size || !Searchable(needle) || limit < 0) return out;
  const std::int64_t most = EffectiveLimit(limit);
  const ByteFinder finder(needle);
  const std::size_t end = SearchEnd(bytes.data(), static_cast<std::size_t>(start), bytes.size());
  std::size_t position = static_cast<std::size_t>(start);
  while (out.count < most) {
    const std::size_t found = finder.Next(bytes.data(), position, end);
    if (found == ByteFinder::npos) break;
    out.result = static_cast<std::int32_t>(found);
    ++out.count;
    position = found + needle.size();
  }
  return out;
}

SearchOutcome ReplaceInBLOB(abi::HostHandle blob, std::int64_t start, std::string_view needle,
                            std::string_view replacement, std::int32_t limit, std::int64_t largestTotal) {
  SearchOutcome out;
  if (blob == nullptr) return out;
  const std::int64_t size = host::HostGetHandleSize(blob);
  if (start < 0 || start >= size || !Searchable(needle) || limit < 0) return out;
  const ByteFinder finder(needle);
  const std::size_t m = needle.size();
  const std::size_t r = replacement.size();
  std::int64_t most = EffectiveLimit(limit);
  std::int64_t newSize = size;

  if (r > m) {
    // Growing: count the replacements that fit, grow the BLOB once, move the
    // searched part to the end of it, and write the result from the front.
    const std::int64_t diff = static_cast<std::int64_t>(r - m);
    most = std::min(most, std::max<std::int64_t>(0, (largestTotal - (size + 1)) / diff));
    std::int64_t k = 0;
    {
      const LockedHandle locked(blob);
      if (locked.data() == nullptr) return out;
      const std::size_t end = SearchEnd(locked.data(), static_cast<std::size_t>(start), locked.size());
      std::size_t position = static_cast<std::size_t>(start);
      while (k < most) {
        const std::size_t found = finder.Next(locked.data(), position, end);
        if (found == ByteFinder::npos) break;
        ++k;
        position = found + m;
      }
    }
    if (k == 0) return out;
    newSize = size + k * diff;
    if (!host::HostSetHandleSize(blob, newSize)) return out;
    const LockedHandle locked(blob);
    if (locked.data() == nullptr || static_cast<std::int64_t>(locked.size()) != newSize) {
      host::HostSetHandleSize(blob, size);
      return out;
    }
    std::uint8_t* d = locked.data();
    const std::size_t shift = static_cast<std::size_t>(k * diff);
    const std::size_t from = static_cast<std::size_t>(start);
    std::memmove(d + from + shift, d + from, static_cast<std::size_t>(size) - from);
    const std::size_t end = SearchEnd(d, from + shift, locked.size());
    std::size_t read = from + shift;
    std::size_t write = from;
    for (std::int64_t i = 0; i < k; ++i) {
      const std::size_t found = finder.Next(d, read, end);
      std::memmove(d + write, d + read, found - read);
      write += found - read;
      std::memcpy(d + write, replacement.data(), r);
      out.result = static_cast<std::int32_t>(write);
      write += r;
      read = found + m;
    }
    out.count = static_cast<std::int32_t>(k);
    return out;
  }

  // Same size or shrinking: one pass from the front; what is written never
  // passes what is still to be read. The bytes from the first occurrence on
  // are kept aside until the host has shrunk the BLOB: a host that refuses
  // gets them back, so that the BLOB is as it was.
  std::string original;
  std::size_t firstFound = 0;
  {
    const LockedHandle locked(blob);
    if (locked.data() == nullptr) return out;
    std::uint8_t* d = locked.data();
    const std::size_t end = SearchEnd(d, static_cast<std::size_t>(start), locked.size());
    std::size_t read = static_cast<std::size_t>(start);
    std::size_t write = read;
    while (out.count < most) {
      const std::size_t found = finder.Next(d, read, end);
      if (found == ByteFinder::npos) break;
      if (out.count == 0 && r < m) {
        firstFound = found;
        original.assign(reinterpret_cast<const char*>(d) + found, locked.size() - found);
      }
      if (write != read) std::memmove(d + write, d + read, found - read);
      write += found - read;
      std::memcpy(d + write, replacement.data(), r);
      out.result = static_cast<std::int32_t>(write);
      write += r;
      read = found + m;
      ++out.count;
    }
    if (write != read) std::memmove(d + write, d + read, locked.size() - read);
    newSize = size - static_cast<std::int64_t>(read - write);
  }
  if (newSize != size && !host::HostSetHandleSize(blob, newSize)) {
    const LockedHandle locked(blob);
    if (locked.data() != nullptr) std::memcpy(locked.data() + firstFound, original.data(), original.size());
    return SearchOutcome{};
  }
  return out;
}

}  // namespace uvo::blobs

namespace uvo::commands {
namespace {

std::int32_t CharsetOption(std::int32_t option) { return option != 0 ? abi::kCharsetUTF8 : abi::kCharsetDefault; }

// The search or replacement text as bytes. False when the character set
// cannot hold the text: its bytes would stand for another text (the host
// writes "?" for what it cannot convert), or a non-empty text gave no bytes
// at all. Such a text is never found and never written. The round trip back
// to text is how UVO learns it, since the host's converter reports only the
// bytes it wrote.
bool SearchBytes(const HostText* text, std::int32_t charset, std::string& bytes) {
  const std::u16string_view units = TextView(text);
  bytes.clear();
  if (units.empty()) return true;
  bytes = TextToBytes(units, charset);
  return !bytes.empty() && BytesToText(bytes, charset) == units;
}

}  // namespace

void UVO_BLOBFind(CommandCall& call) {
  blobs::SearchOutcome out;
  const HostHandle blob = *call.Blob(1);
  const std::int64_t size = blob != nullptr ? host::HostGetHandleSize(blob) : 0;
  const std::int32_t start = call.Longint(2);
  if (start >= 0 && start < size && !TextView(call.Text(3)).empty()) {
    std::string needle;
    if (SearchBytes(call.Text(3), CharsetOption(call.Longint(5)), needle)) {
      const LockedHandle locked(blob);
      out = blobs::FindInBytes(locked.Bytes(), start, needle, call.Longint(4));
    }
  }
  call.SetLongint(4, out.count);
  call.ReturnLongint(out.result);
}

void UVO_BLOBReplace(CommandCall& call) {
  blobs::SearchOutcome out;
  const HostHandle blob = *call.Blob(1);
  const std::int64_t size = blob != nullptr ? host::HostGetHandleSize(blob) : 0;
  const std::int32_t start = call.Longint(2);
  if (start >= 0 && start < size && !TextView(call.Text(3)).empty()) {
    const std::int32_t charset = CharsetOption(call.Longint(6));
    std::string needle, replacement;
    if (SearchBytes(call.Text(3), charset, needle) && SearchBytes(call.Text(4), charset, replacement)) {
      out = blobs::ReplaceInBLOB(blob, start, needle, replacement, call.Longint(5));
    }
  }
  call.SetLongint(5, out.count);
  call.ReturnLongint(out.result);
}

}  // namespace uvo::commands
