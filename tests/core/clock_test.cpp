/*
 * Checks the system clock against the real time, and a manual clock that moves by explicit steps:
 * its wall reading may go back, its monotonic reading may not, and steps from several threads add
 * up.
 */
#include "core/clock.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SystemClock, GivesMillisecondsSince1970AndAMonotonicReading) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::int64_t now = zdz::system_clock().now_ms();
  EXPECT_GE(now, before);
  // The upper bound is a loose minute so that a slow machine still passes.
  EXPECT_LT(now - before, 60'000);
  auto first = zdz::system_clock().monotonic_now();
  EXPECT_GE(zdz::system_clock().monotonic_now(), first);
}

TEST(ManualClock, MovesOnlyWhenToldAndTheMonotonicReadingNeverGoesBack) {
  zdz::ManualClock clock(1'700'000'000'000);
  auto start = clock.monotonic_now();
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_ms(), 1'700'000'001'500);
  EXPECT_EQ(clock.monotonic_now() - start, 1500ms);
  clock.set_now_ms(5);  // the wall clock jumps back
  EXPECT_EQ(clock.now_ms(), 5);
  EXPECT_EQ(clock.monotonic_now() - start, 1500ms);
  // A negative step moves the wall reading alone, from 5 to 3.
  clock.advance(-2ms);
  EXPECT_EQ(clock.now_ms(), 3);
  EXPECT_EQ(clock.monotonic_now() - start, 1500ms);
}

TEST(ManualClock, AdvancesFromManyThreadsWithoutLosingSteps) {
  zdz::ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
  }
  for (auto& thread : threads) thread.join();
  // Both readings start at 0, and 4 threads of 1000 steps give 4000; a lost update would leave
  // less.
  EXPECT_EQ(clock.now_ms(), 4000);
  EXPECT_EQ(clock.monotonic_now().time_since_epoch(), 4000ms);
}

}  // namespace
