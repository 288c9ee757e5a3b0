/*
 * Runs PoisonableMutex and SetOnce under real threads. The mutex tests check that a lock held
 * elsewhere is reported as busy rather than poisoned, that increments under a guard aren't lost,
 * and that an exception leaving a guard's scope poisons the mutex for the next holder. The SetOnce
 * test races several writers for one cell. Threads are joined before the final totals are read.
 */
#include "core/sync.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(PoisonableMutexThreads, TryLockTellsBusyFromPoisoned) {
  zdz::PoisonableMutex mutex;
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    zdz::PoisonGuard guard(mutex);
    // Signals only once the guard holds the lock, so the main thread's try_lock is sure to meet a
    // busy mutex.
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.is_poisoned());
  release.set_value();
  holder.join();
  ASSERT_TRUE(mutex.try_lock());
  // The successful try_lock already owns the mutex, so the guard takes it over instead of locking
  // again.
  zdz::PoisonGuard adopted(mutex, std::adopt_lock);
}

TEST(PoisonableMutexThreads, ExcludesAndPoisonsAcrossThreads) {
  zdz::PoisonableMutex mutex;
  long counter = 0;  // guarded by mutex; TSan reports any unguarded access
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        zdz::PoisonGuard guard(mutex);
        ASSERT_FALSE(guard.poisoned());
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);

  std::thread thrower([&] {
    try {
      zdz::PoisonGuard guard(mutex);
      // Unwinding destroys the guard before the catch runs; the catch keeps the exception from
      // ending the process.
      throw 1;
    } catch (int) {
    }
  });
  thrower.join();
  zdz::PoisonGuard after(mutex);
  EXPECT_TRUE(after.poisoned());
}

TEST(SetOnceThreads, ExactlyOneWriterWins) {
  zdz::SetOnce<int> cell;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (cell.set(t)) ++winners;
      // Losers check too: once set has returned, whether true or false, the value must be
      // readable.
      const int* seen = cell.get();
      ASSERT_NE(seen, nullptr);
      EXPECT_GE(*seen, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
