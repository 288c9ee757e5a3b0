// The recovery services of an installation that has never been in recovery: the data
// folder is the roaming folder, and the one-time initialisation takes the store's
// instance lock and keeps it for the life of the process.

#include <mutex>

#include "local_store/local_store.hpp"
#include "local_store/service_internal.hpp"

namespace zdz::local_store {

namespace {

class NeverRecovered final : public RecoveryServices {
 public:
  NeverRecovered(files::FileOps& fs, std::function<Result<fs::path>()> roaming)
      : fs_(fs), roaming_(std::move(roaming)) {}

  Result<void> ensure_recovery_initialized() override {
    std::call_once(init_once_, [this] {
      auto root = resolve_recovery_data_dir();
      if (!root) {
        init_ = fail(root.error());
        return;
      }
      fs::path flat = *root / std::string(kFlatStoreFolder);
      auto made = create_folders(fs_, flat);
      if (!made) {
        init_ = fail(made.error());
        return;
      }
      auto lock = acquire_instance_lock(fs_, flat);
      if (!lock) {
        init_ = fail(lock.error());
        return;
      }
      lock_.emplace(std::move(*lock));
      init_ = Result<void>();
    });
    return init_;
  }

  std::optional<std::string> current_storage_mode() override { return std::nullopt; }

  Result<fs::path> resolve_recovery_data_dir() override {
    std::call_once(root_once_, [this] { root_ = roaming_(); });
    return root_;
  }

 private:
  files::FileOps& fs_;
  std::function<Result<fs::path>()> roaming_;
  std::once_flag root_once_;
  Result<fs::path> root_;
  std::once_flag init_once_;
  Result<void> init_;
  std::optional<InstanceLock> lock_;
};

}  // namespace

std::unique_ptr<RecoveryServices> never_recovered_services(
    files::FileOps& fs, std::function<Result<fs::path>()> roaming_data_dir) {
  return std::make_unique<NeverRecovered>(fs, std::move(roaming_data_dir));
}

}  // namespace zdz::local_store
