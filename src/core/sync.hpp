#pragma once
// A mutex that remembers a holder that left by exception (poisoning), so later
// lockers answer their module's "lock failed" sentence instead of touching state that
// may be half-changed. Annotated for Clang's thread-safety analysis.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#if defined(__clang__)
#define ZDZ_TSA(x) __attribute__((x))
#else
#define ZDZ_TSA(x)
#endif
#define ZDZ_CAPABILITY(x) ZDZ_TSA(capability(x))
#define ZDZ_SCOPED_CAPABILITY ZDZ_TSA(scoped_lockable)
#define ZDZ_GUARDED_BY(x) ZDZ_TSA(guarded_by(x))
#define ZDZ_PT_GUARDED_BY(x) ZDZ_TSA(pt_guarded_by(x))
#define ZDZ_REQUIRES(...) ZDZ_TSA(requires_capability(__VA_ARGS__))
#define ZDZ_EXCLUDES(...) ZDZ_TSA(locks_excluded(__VA_ARGS__))
#define ZDZ_ACQUIRE(...) ZDZ_TSA(acquire_capability(__VA_ARGS__))
#define ZDZ_TRY_ACQUIRE(...) ZDZ_TSA(try_acquire_capability(__VA_ARGS__))
#define ZDZ_RELEASE(...) ZDZ_TSA(release_capability(__VA_ARGS__))
#define ZDZ_RETURN_CAPABILITY(x) ZDZ_TSA(lock_returned(x))
#define ZDZ_ASSERT_CAPABILITY(x) ZDZ_TSA(assert_capability(x))
#define ZDZ_NO_TSA ZDZ_TSA(no_thread_safety_analysis)

namespace zdz {

class PoisonableMutex;

// Holds the lock while alive, poisoned or not: a holder asks `poisoned()` before it
// touches the guarded state and answers its module's "lock failed" sentence when it is;
// a reader that must answer even then reads on (the state may be half-changed).
// Destroyed while an exception unwinds (more uncaught exceptions than at construction),
// it marks the mutex poisoned before releasing it.
class ZDZ_SCOPED_CAPABILITY PoisonGuard {
 public:
  explicit PoisonGuard(PoisonableMutex& mutex) ZDZ_ACQUIRE(mutex);
  // Takes over the lock that a true `PoisonableMutex::try_lock` has just taken.
  PoisonGuard(PoisonableMutex& mutex, std::adopt_lock_t) ZDZ_REQUIRES(mutex);
  // For a guard handed out by a function; a moved-from guard releases nothing. The
  // analysis follows only a guard made in place.
  PoisonGuard(PoisonGuard&& other) noexcept;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() ZDZ_RELEASE();

  // True when a holder left by exception (or `poison` was called) before this guard.
  bool poisoned() const;

 private:
  PoisonableMutex* mutex_;
  int uncaught_at_entry_;
};

class ZDZ_CAPABILITY("mutex") PoisonableMutex {
 public:
  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Does not wait: true when it took the lock and the mutex is not poisoned; the caller
  // then hands it to `PoisonGuard(mutex, std::adopt_lock)`. False (nothing held) when
  // the mutex is held elsewhere or poisoned.
  bool try_lock() ZDZ_TRY_ACQUIRE(true);
  // Tells a busy lock from a poisoned one after `try_lock` gave nothing.
  bool is_poisoned() const;
  // For tests: poisons the mutex as if a holder had thrown.
  void poison();
  // Tells the analysis that the caller holds the lock through a hold it cannot follow
  // (one moved out of the function that took it); the hold itself checks that it does.
  void assert_held() const ZDZ_ASSERT_CAPABILITY(this) {}

 private:
  friend class PoisonGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A plain std::mutex that Clang's thread-safety analysis follows: fields marked
// ZDZ_GUARDED_BY(it) are read and written only under a MutexLock on it.
class ZDZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // For a step run under the lock by the function that took it (a callback the
  // analysis sees apart from its caller).
  void assert_held() const ZDZ_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex while alive.
class ZDZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZDZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ZDZ_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex while it waits for `cv`; holds it again on return. Callers loop
  // on their condition, so the analysis sees every read of it under the lock.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }

  // For a stretch that must run without the mutex (a job, a callback); `lock` takes it
  // back before the guarded state is touched again.
  void unlock() ZDZ_RELEASE() { lock_.unlock(); }
  void lock() ZDZ_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A value set at most once, then read from any thread without locking.
template <class T>
class SetOnce {
 public:
  // True when this call set the value; false when it was already set (unchanged).
  bool set(T value) {
    std::lock_guard<std::mutex> lock(set_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // Null until set; the pointer stays valid for the cell's life.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex set_mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace zdz
