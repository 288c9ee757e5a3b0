/*
 * Gives the real clock, which reads the system on each call, and ManualClock, which holds two
 * atomic counters instead. Those counters are separate, so set_now_ms shifts the wall time without
 * touching deadlines measured on the monotonic one.
 */
#include "core/clock.hpp"

namespace zdz {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call and shared by all callers afterwards.
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::int64_t start_ms) : now_ms_(start_ms) {}

std::int64_t ManualClock::now_ms() { return now_ms_.load(); }

std::chrono::steady_clock::time_point ManualClock::monotonic_now() {
  // The count starts at 0, so this begins at the steady clock's epoch.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  now_ms_.fetch_add(by.count());
  // A monotonic reading never goes back, even when a test moves the wall clock back.
  if (by.count() > 0) mono_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
}

void ManualClock::set_now_ms(std::int64_t ms) { now_ms_.store(ms); }

}  // namespace zdz
