// The stand-in's record of the live objects of one kind: a pointer and a
// value for each, found by the pointer. Open addressing with linear probing
// over a power-of-two number of slots, at most half of them used, and
// deletion that moves the following entries of a run back, so that a
// lookup is a multiplication and a few compares, and making or freeing an
// object allocates nothing once the table has grown to the peak number of
// objects alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uvo::sim {

template <typename Key, typename Mapped>
class PointerTable {
 public:
  PointerTable() : slots_(kMinimumSlots) {}

  std::size_t size() const { return used_; }

  // The value recorded for key, nullptr when key is not recorded (nullptr
  // itself never is).
  Mapped* Find(const Key* key) {
    const std::size_t i = IndexOf(key);
    return i == kAbsent ? nullptr : &slots_[i].value;
  }
  bool Contains(const Key* key) const { return IndexOf(key) != kAbsent; }

  // Records key (not nullptr, not recorded yet) with value.
  void Insert(const Key* key, Mapped value) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Place(key, value);
    ++used_;
  }

  // Forgets key; reports whether it was recorded, and its value in *value.
  bool Erase(const Key* key, Mapped* value = nullptr) {
    std::size_t i = IndexOf(key);
    if (i == kAbsent) return false;
    if (value != nullptr) *value = slots_[i].value;
    // Moves back every entry after the hole whose home does not lie
    // between the hole and itself, so that no run is cut.
    for (std::size_t j = (i + 1) & Mask(); slots_[j].key != nullptr; j = (j + 1) & Mask()) {
      const std::size_t home = Home(slots_[j].key);
      if (((j - home) & Mask()) >= ((j - i) & Mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --used_;
    return true;
  }

  // Calls f(key, value) for every entry.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.key != nullptr) f(slot.key, slot.value);
    }
  }

 private:
  static constexpr std::size_t kMinimumSlots = 64;
  struct Slot {
    const Key* key = nullptr;
    Mapped value{};
  };

  static constexpr std::size_t kAbsent = ~std::size_t{0};

  std::size_t Mask() const { return slots_.size() - 1; }
  std::size_t IndexOf(const Key* key) const {
    if (key == nullptr) return kAbsent;
    for (std::size_t i = Home(key);; i = (i + 1) & Mask()) {
      if (slots_[i].key == key) return i;
      if (slots_[i].key == nullptr) return kAbsent;
    }
  }
  // Fibonacci hashing of the address: its high bits pick the slot, so that
  // blocks that lie 16 or 32 bytes apart spread over the table.
  std::size_t Home(const Key* key) const {
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  void Place(const Key* key, Mapped value) {
    std::size_t i = Home(key);
    while (slots_[i].key != nullptr) i = (i + 1) & Mask();
    slots_[i] = Slot{key, value};
  }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const Slot& slot : old) {
      if (slot.key != nullptr) Place(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  int shift_ = 64 - 6;  // log2 of kMinimumSlots bits of the hash
};

}  // namespace uvo::sim
