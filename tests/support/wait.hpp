#pragma once
// Waiting for something another thread or process brings about, asking again and again:
// for what gives no signal to wait on (a file appearing, a count a server keeps).

#include <chrono>
#include <thread>

namespace zdz::test_support {

// Asks `done` until it holds or `timeout` has passed, sleeping `interval` between the
// asks; `done` is asked once more after the last sleep, so a wait that ran out answers
// the state at its end. True when `done` held.
template <class Predicate>
bool wait_until(Predicate&& done, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace zdz::test_support
