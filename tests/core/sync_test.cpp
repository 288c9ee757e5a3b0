#include "core/sync.hpp"
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using zdz::PoisonableMutex;
using zdz::PoisonGuard;

// True when the lock was free and not poisoned; releases it again.
bool try_and_release(PoisonableMutex& mutex) {
  if (!mutex.try_lock()) return false;
  PoisonGuard adopted(mutex, std::adopt_lock);
  return true;
}

bool locks_unpoisoned(PoisonableMutex& mutex) {
  PoisonGuard guard(mutex);
  return !guard.poisoned();
}

TEST(PoisonableMutex, HolderLeavingByExceptionPoisonsIt) {
  PoisonableMutex mutex;
  try {
    PoisonGuard guard(mutex);
    ASSERT_FALSE(guard.poisoned());
    throw std::runtime_error("half-changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(locks_unpoisoned(mutex));
  EXPECT_FALSE(mutex.try_lock());
}

TEST(PoisonableMutex, NormalReleaseLeavesItUsable) {
  PoisonableMutex mutex;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(i % 2 == 0 ? locks_unpoisoned(mutex) : try_and_release(mutex));
  EXPECT_FALSE(mutex.is_poisoned());
  // A moved-from guard releases nothing; only the last owner unlocks, once.
  {
    std::optional<PoisonGuard> guard;
    guard.emplace(mutex);
    std::optional<PoisonGuard> moved(std::move(*guard));
    guard.reset();
  }
  EXPECT_TRUE(try_and_release(mutex));
  // An adopted lock leaving by exception poisons too.
  try {
    ASSERT_TRUE(mutex.try_lock());
    PoisonGuard adopted(mutex, std::adopt_lock);
    throw std::runtime_error("half-changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
}

// A lock taken and released inside a destructor that runs during unwinding is a normal
// release, not a holder leaving by exception.
struct LocksWhileUnwinding {
  PoisonableMutex& mutex;
  ~LocksWhileUnwinding() { EXPECT_TRUE(locks_unpoisoned(mutex)); }
};

TEST(PoisonableMutex, LockTakenDuringUnwindingIsNotPoisoned) {
  PoisonableMutex mutex;
  try {
    LocksWhileUnwinding locker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(locks_unpoisoned(mutex));
}

TEST(PoisonableMutex, PoisonOnPurpose) {
  PoisonableMutex mutex;
  mutex.poison();
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(locks_unpoisoned(mutex));
  // A reader that must answer still gets in, and the lock stays poisoned for others.
  {
    PoisonGuard guard(mutex);
    EXPECT_TRUE(guard.poisoned());
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.try_lock());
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
