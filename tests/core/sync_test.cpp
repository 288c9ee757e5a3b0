#include "core/sync.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using zdz::PoisonableMutex;

TEST(PoisonableMutex, HolderLeavingByExceptionPoisonsIt) {
  PoisonableMutex mutex;
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("half-changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  EXPECT_FALSE(mutex.try_lock());
}

TEST(PoisonableMutex, NormalReleaseLeavesItUsable) {
  PoisonableMutex mutex;
  for (int i = 0; i < 3; ++i) {
    auto guard = i % 2 == 0 ? mutex.lock() : mutex.try_lock();
    EXPECT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // A moved-from guard releases nothing; only the last owner unlocks, once.
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    std::optional<zdz::PoisonGuard> moved(std::move(*guard));
    guard.reset();
  }
  EXPECT_TRUE(mutex.try_lock());
}

// A lock taken and released inside a destructor that runs during unwinding is a normal
// release, not a holder leaving by exception.
struct LocksWhileUnwinding {
  PoisonableMutex& mutex;
  ~LocksWhileUnwinding() {
    auto guard = mutex.lock();
    EXPECT_TRUE(guard);
  }
};

TEST(PoisonableMutex, LockTakenDuringUnwindingIsNotPoisoned) {
  PoisonableMutex mutex;
  try {
    LocksWhileUnwinding locker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock());
}

TEST(PoisonableMutex, PoisonOnPurpose) {
  PoisonableMutex mutex;
  mutex.poison();
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  // A reader that must answer still gets in, and the lock stays poisoned for others.
  { auto guard = mutex.lock_even_poisoned(); }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
}

TEST(SetOnce, KeepsTheFirstValue) {
  zdz::SetOnce<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  const std::string* first = cell.get();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(cell.get(), first);
  EXPECT_EQ(*cell.get(), "first");
}

}  // namespace
