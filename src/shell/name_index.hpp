#pragma once
// An exact, allocation-free lookup of a fixed set of names, built at compile time: an
// open-addressing hash table over the names' bytes with room for four times as many
// slots as names, so a lookup hashes the name once and compares, length first, with
// one or two candidates whatever the number of names.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zdz::shell {

constexpr std::uint64_t name_hash(std::string_view name) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= name.size();
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

template <std::size_t N>
class NameIndex {
 public:
  static constexpr std::size_t kSlots = std::bit_ceil(N * 4 < 16 ? std::size_t{16} : N * 4);
  static constexpr int kMissing = -1;

  // Refuses (at compile time) a name given twice.
  consteval explicit NameIndex(const std::array<std::string_view, N>& names) : names_(names) {
    for (auto& slot : slots_) slot = kMissing;
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t at = name_hash(names[i]) & (kSlots - 1);
      while (slots_[at] != kMissing) {
        if (names_[static_cast<std::size_t>(slots_[at])] == names[i]) throw "a name is in the table twice";
        at = (at + 1) & (kSlots - 1);
      }
      slots_[at] = static_cast<std::int16_t>(i);
    }
  }

  // The position of `name` in the list given at construction, or kMissing. Exact:
  // case matters, nothing is trimmed, a prefix never matches.
  constexpr int find(std::string_view name) const noexcept {
    std::size_t at = name_hash(name) & (kSlots - 1);
    while (true) {
      int i = slots_[at];
      if (i == kMissing) return kMissing;
      std::string_view candidate = names_[static_cast<std::size_t>(i)];
      if (candidate.size() == name.size() && candidate == name) return i;
      at = (at + 1) & (kSlots - 1);
    }
  }

 private:
  std::array<std::string_view, N> names_{};
  std::array<std::int16_t, kSlots> slots_{};
};

}  // namespace zdz::shell
