#pragma once
// The partitioned store folder of the run, or the failure of working it out, kept from
// the first computation on (the layout lock of the store service).
//
// Threads: any; callers meet at the cache's own mutex. Lock order: the replica gate,
// then this lock, then the store lock, then file locks.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sync.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// The partitioned store folder of this run, or the failure of computing it, kept from
// the first computation on. A kept failure is forgotten only by `forget_failure`.
class LayoutCache {
 public:
  // The kept outcome; at the first call (or after a forgotten failure) `compute`'s,
  // run with the lock held so that two callers never compute at once. "Local storage
  // layout lock failed." when the lock is poisoned.
  Result<fs::path> resolve(const std::function<Result<fs::path>()>& compute);

  // Runs `fn` with the lock held and the kept outcome (none before the first
  // computation); the lock's refusal when poisoned.
  template <class T>
  Result<T> with_lock(const std::function<Result<T>(const std::optional<Result<fs::path>>&)>& fn) {
    PoisonGuard guard(mutex_);
    if (guard.poisoned()) return fail(std::string(kLockFailed));
    return fn(outcome_);
  }

  // The lock held for as long as the hold lives, with a look at the kept outcome.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    // Whether an active store folder was worked out in this run.
    bool remembers_folder() const { return outcome_->has_value() && outcome_->value().has_value(); }

   private:
    friend class LayoutCache;
    Hold(PoisonGuard guard, const std::optional<Result<fs::path>>* outcome)
        : guard_(std::move(guard)), outcome_(outcome) {}
    PoisonGuard guard_;
    const std::optional<Result<fs::path>>* outcome_;
  };
  // Waits for the lock; the lock's refusal when poisoned.
  Result<Hold> hold();

  // Forgets a kept failure so that the next opening computes the layout again; does
  // nothing (and never waits) when the lock is busy or poisoned, or the outcome is a
  // folder.
  void forget_failure();

 private:
  static constexpr std::string_view kLockFailed = "Local storage layout lock failed.";
  PoisonableMutex mutex_;
  std::optional<Result<fs::path>> outcome_ ZDZ_GUARDED_BY(mutex_);
};

}  // namespace zdz::local_store
