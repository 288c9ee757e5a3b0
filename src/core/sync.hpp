#pragma once
// A mutex that remembers a holder that left by exception (poisoning), so later
// lockers answer their module's "lock failed" sentence instead of touching state that
// may be half-changed. Annotated for Clang's thread-safety analysis.

#include <atomic>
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
#define ZDZ_NO_TSA ZDZ_TSA(no_thread_safety_analysis)

namespace zdz {

class PoisonableMutex;

// Holds the lock while alive. Destroyed while an exception unwinds (more uncaught
// exceptions than at construction), it marks the mutex poisoned before releasing it.
class ZDZ_SCOPED_CAPABILITY PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() ZDZ_RELEASE();

 private:
  friend class PoisonableMutex;
  explicit PoisonGuard(PoisonableMutex& mutex) ZDZ_ACQUIRE(mutex);
  PoisonableMutex* mutex_;
  int uncaught_at_entry_;
};

class ZDZ_CAPABILITY("mutex") PoisonableMutex {
 public:
  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the lock. Returns no guard (and holds nothing) when the mutex is
  // poisoned; the caller answers its own "lock failed" sentence.
  std::optional<PoisonGuard> lock();
  // Does not wait: no guard when the mutex is held elsewhere or poisoned.
  std::optional<PoisonGuard> try_lock();
  // Tells a busy lock from a poisoned one after `try_lock` gave nothing.
  bool is_poisoned() const;
  // For tests: poisons the mutex as if a holder had thrown.
  void poison();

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
