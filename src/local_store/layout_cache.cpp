// The layout lock of the store service and the outcome it keeps.

#include "local_store/layout_cache.hpp"

namespace zdz::local_store {

ZDZ_NO_TSA Result<fs::path> LayoutCache::resolve(const std::function<Result<fs::path>()>& compute) {
  auto guard = mutex_.lock();
  if (!guard) return fail(std::string(kLockFailed));
  if (!outcome_) outcome_.emplace(compute());
  return *outcome_;
}

ZDZ_NO_TSA Result<LayoutCache::Hold> LayoutCache::hold() {
  auto guard = mutex_.lock();
  if (!guard) return fail(std::string(kLockFailed));
  return Hold(std::move(*guard), &outcome_);
}

ZDZ_NO_TSA void LayoutCache::forget_failure() {
  auto guard = mutex_.try_lock();
  if (!guard) return;
  if (outcome_ && !*outcome_) outcome_.reset();
}

}  // namespace zdz::local_store
