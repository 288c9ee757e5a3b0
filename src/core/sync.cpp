#include "core/sync.hpp"

#include <exception>

namespace zdz {

PoisonGuard::PoisonGuard(PoisonableMutex& mutex) : mutex_(&mutex) {
  mutex.mutex_.lock();
  uncaught_at_entry_ = std::uncaught_exceptions();
}

PoisonGuard::PoisonGuard(PoisonableMutex& mutex, std::adopt_lock_t)
    : mutex_(&mutex), uncaught_at_entry_(std::uncaught_exceptions()) {}

PoisonGuard::PoisonGuard(PoisonGuard&& other) noexcept
    : mutex_(other.mutex_), uncaught_at_entry_(other.uncaught_at_entry_) {
  other.mutex_ = nullptr;
}

PoisonGuard::~PoisonGuard() {
  if (mutex_ == nullptr) return;
  // More exceptions in flight than when the lock was taken: the holder is leaving
  // by an exception and may have left the guarded state half-changed.
  if (std::uncaught_exceptions() > uncaught_at_entry_) {
    mutex_->poisoned_.store(true, std::memory_order_release);
  }
  mutex_->mutex_.unlock();
}

bool PoisonGuard::poisoned() const { return mutex_ != nullptr && mutex_->is_poisoned(); }

bool PoisonableMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  if (poisoned_.load(std::memory_order_acquire)) {
    mutex_.unlock();
    return false;
  }
  return true;
}

bool PoisonableMutex::is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

void PoisonableMutex::poison() { poisoned_.store(true, std::memory_order_release); }

}  // namespace zdz
