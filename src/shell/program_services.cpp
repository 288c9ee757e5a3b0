// The program's bindings of the lifecycle to its neighbours.
//
// The store steps are the local store service's; a process whose store was never
// opened has nothing to flush or reset. The store gate takes the storage's instance
// lock (or the recovery initialisation) at setup, so a second process on the same
// storage stops there.

#include "content/content.hpp"
#include "core/files_util.hpp"
#include "core/folders.hpp"
#include "lan/local_wifi.hpp"
#include "local_games/local_games.hpp"
#include "local_store/local_store.hpp"
#include "media/transfer_gate.hpp"
#include "recovery/rollback.hpp"
#include "running_games/running_games.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/panic_log.hpp"

namespace zdz::shell {

namespace {

// Each leftover is a copy or a half-written file nobody reads; a removal that fails is
// tried again at the next start. The folders the windows' first commands list or write
// at once (registrations, profiles, the store's data folder, the state and data
// folders' replaced records) are swept before the windows: each is one short listing.
// The media library is walked whole, so that walk goes beside the start.
void remove_startup_leftovers(desktop::App& app, std::chrono::system_clock::time_point before) {
  (void)local_games::remove_registration_leftovers(app, before);
  (void)running_games::remove_running_game_leftovers(app, before);
  const std::string& identifier = app.info().identifier;
  for (auto folder : {folders::local_data_dir(identifier), folders::roaming_data_dir(identifier)}) {
    if (folder) (void)files::remove_replace_temp_leftovers(files::real_file_ops(), *folder, before);
  }
  if (app.state<local_store::LocalStoreState>()) (void)recovery::remove_data_folder_leftovers(app, before);
  app.runtime().spawn_blocking([&app, before] { content::remove_staged_leftovers(app, before); });
}

}  // namespace

const LifecycleServices& program_lifecycle_services() {
  static const LifecycleServices services{
      // An application without the store's service state has no storage to guard.
      .storage_gate = [](desktop::App& app) -> Result<void> {
        if (!app.state<local_store::LocalStoreState>()) return {};
        return local_store::storage_gate(app);
      },
      .flush_local_store = [](desktop::App& app) { return local_store::flush_local_store_blocking(app); },
      .reset_local_store = [](desktop::App& app) { return local_store::reset_for_new_producer_window(app); },
      .emit_local_store_health = [](desktop::App& app) { local_store::emit_local_store_health(app); },
      .stop_local_wifi = [](desktop::App& app) { lan::stop_local_wifi(app); },
      .stop_desktop_transfer = [](desktop::App& app) { content::stop_desktop_transfer(app); },
      .cancel_transfers =
          [](desktop::App& app) { media::cancel_transfers_for_exit(media::media_app_for(app).state()); },
      .install_panic_log = [](std::string_view identifier) { install_panic_log(identifier); },
      .remove_leftovers = remove_startup_leftovers,
  };
  return services;
}

}  // namespace zdz::shell
