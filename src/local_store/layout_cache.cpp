// The layout lock of the store service and the outcome it keeps.

#include "local_store/layout_cache.hpp"

namespace zdz::local_store {

Result<fs::path> LayoutCache::resolve(const std::function<Result<fs::path>()>& compute) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kLockFailed));
  if (!outcome_) outcome_.emplace(compute());
  return *outcome_;
}

Result<LayoutCache::Hold> LayoutCache::hold() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kLockFailed));
  return Hold(std::move(guard), &outcome_);
}

void LayoutCache::forget_failure() {
  if (!mutex_.try_lock()) return;
  PoisonGuard guard(mutex_, std::adopt_lock);
  if (outcome_ && !*outcome_) outcome_.reset();
}

}  // namespace zdz::local_store
