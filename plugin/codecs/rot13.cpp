/*
 * Applies ROT13 through one lookup table, built at compile time and shared by the text and byte
 * paths. As 13 is half of 26, a second pass restores the input, so the same operation encodes and
 * decodes.
 */
#include "codecs/rot13.h"

#include <array>

#include "codecs/text_record.h"
#include "host/commands.h"
#include "host/marshal.h"

namespace uvo::codecs {
namespace {

constexpr std::array<std::uint8_t, 128> BuildRotation() {
  std::array<std::uint8_t, 128> table{};
  for (int c = 0; c < 128; ++c) {
    int r = c;
    // "N" has offset 13, and (13 + 13) % 26 = 0 wraps it to "A".
    if (c >= 'A' && c <= 'Z') r = 'A' + (c - 'A' + 13) % 26;
    if (c >= 'a' && c <= 'z') r = 'a' + (c - 'a' + 13) % 26;
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(r);
  }
  return table;
}
constexpr auto kRotation = BuildRotation();

}  // namespace

template <typename Unit>
constexpr Unit Rotate(Unit c) {
  // The bound keeps the index inside the 128 entries; larger units, including the bytes of
  // multi-byte UTF-8 characters, pass unchanged.
  return c < 128 ? static_cast<Unit>(kRotation[c]) : c;
}

std::u16string Rot13(std::u16string_view text) {
  std::u16string out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = Rotate(text[i]);
  return out;
}

void Rot13InPlace(std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) b = Rotate(b);
}

}  // namespace uvo::codecs

namespace uvo::commands {

void UVO_Rot13Text(CommandCall& call) {
  codecs::TransformTextWithin(call.Text(1), call.ResultText(), [](std::u16string_view units, char16_t* out) {
    for (const char16_t c : units) *out++ = codecs::Rotate(c);
    // One unit is written per unit read, so the result exactly fits the room TransformTextWithin
    // promises.
    return units.size();
  });
}

// A BLOB without a handle, of size 0, or that the host cannot lock is left alone.
void UVO_Rot13BLOB(CommandCall& call) {
  const HostHandle handle = *call.Blob(1);
  if (handle == nullptr) return;
  LockedHandle locked(handle);
  if (locked.data() == nullptr) return;
  codecs::Rot13InPlace(locked.Bytes());
}

}  // namespace uvo::commands
