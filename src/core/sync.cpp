#include "core/sync.hpp"

#include <exception>

namespace zdz {

// The guard is made only by PoisonableMutex after it has taken the std::mutex, so the
// constructor records the hand-over instead of locking; the analysis cannot see that.
ZDZ_NO_TSA PoisonGuard::PoisonGuard(PoisonableMutex& mutex)
    : mutex_(&mutex), uncaught_at_entry_(std::uncaught_exceptions()) {}

PoisonGuard::PoisonGuard(PoisonGuard&& other) noexcept
    : mutex_(other.mutex_), uncaught_at_entry_(other.uncaught_at_entry_) {
  other.mutex_ = nullptr;
}

ZDZ_NO_TSA PoisonGuard::~PoisonGuard() {
  if (mutex_ == nullptr) return;
  // More exceptions in flight than when the lock was taken: the holder is leaving
  // by an exception and may have left the guarded state half-changed.
  if (std::uncaught_exceptions() > uncaught_at_entry_) {
    mutex_->poisoned_.store(true, std::memory_order_release);
  }
  mutex_->mutex_.unlock();
}

ZDZ_NO_TSA std::optional<PoisonGuard> PoisonableMutex::lock() {
  mutex_.lock();
  if (poisoned_.load(std::memory_order_acquire)) {
    mutex_.unlock();
    return std::nullopt;
  }
  return PoisonGuard(*this);
}

ZDZ_NO_TSA PoisonGuard PoisonableMutex::lock_even_poisoned() {
  mutex_.lock();
  return PoisonGuard(*this);
}

ZDZ_NO_TSA std::optional<PoisonGuard> PoisonableMutex::try_lock() {
  if (!mutex_.try_lock()) return std::nullopt;
  if (poisoned_.load(std::memory_order_acquire)) {
    mutex_.unlock();
    return std::nullopt;
  }
  return PoisonGuard(*this);
}

bool PoisonableMutex::is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

void PoisonableMutex::poison() { poisoned_.store(true, std::memory_order_release); }

}  // namespace zdz
