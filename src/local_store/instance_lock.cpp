// The instance lock: one open, locked file per store folder, so that no second process
// (another instance, or another build) uses the same storage at the same time.

#include <cerrno>

#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

Result<InstanceLock> acquire_instance_lock(files::FileOps& fs, const fs::path& folder) {
  auto lock = files::FileLock::try_acquire(fs, folder / std::string(kInstanceLockFile));
  if (!lock) return fail(msg::kInstanceLockRefused, lock.error().message);
  if (!*lock) return fail(msg::kInstanceLockRefused, files::io_error_from_errno(EWOULDBLOCK).message);
  return InstanceLock(std::move(**lock));
}

}  // namespace zdz::local_store
