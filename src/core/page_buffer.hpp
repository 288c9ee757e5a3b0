#pragma once
// A read buffer that starts on a page boundary. A large buffer from the general heap
// begins a few bytes past one (the allocator keeps its header there), and the kernel
// copies page-cache pages into such an address several times slower than into an
// aligned one, so every loop that streams a whole file reads into one of these.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string_view>

namespace zdz {

class PageBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  explicit PageBuffer(std::size_t size) : size_(size) {
    // aligned_alloc wants a size that is a whole number of alignments.
    const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    void* raw = std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded);
    if (raw == nullptr) throw std::bad_alloc();
    bytes_.reset(static_cast<char*>(raw));
  }

  char* data() noexcept { return bytes_.get(); }
  const char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::span<char> space() noexcept { return {bytes_.get(), size_}; }
  std::string_view view(std::size_t count) const noexcept { return {bytes_.get(), count}; }
  std::span<const std::uint8_t> bytes(std::size_t count) const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.get()), count};
  }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> bytes_;
  std::size_t size_;
};

}  // namespace zdz
