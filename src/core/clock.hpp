#pragma once
// Injectable clocks: production code asks a Clock, tests pass one they move by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zdz {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t now_ms() = 0;
  // A monotonic reading for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
};

Clock& system_clock();

// A clock that moves only when told; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0);
  std::int64_t now_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  // Moves both readings; a negative step moves only the wall clock back (the monotonic
  // reading never goes back).
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock only, as a system clock change would.
  void set_now_ms(std::int64_t ms);

 private:
  std::atomic<std::int64_t> now_ms_;
  std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace zdz
