#pragma once
// The start-up check in the program: its services over the real subsystems, the bridge
// that lets media registration clear the report's warnings, and the three commands.
//
// The application registers, as service states, the `StartupState`, its bridge for the
// media library (`media::StartupWarnings`) and the `StartupServices` built here; the
// commands look them up by type.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "local_store/local_store.hpp"
#include "media/media.hpp"
#include "shell/startup.hpp"
#include "shell/startup_services.hpp"

namespace zdz::shell {

// What the program's start-up services are made of. The pointers inside `media` and
// `store` are not owned and must outlive the services (the application keeps them for
// the life of the process).
struct StartupHost {
  files::FileOps* files = &files::real_file_ops();
  std::string version;  // the built-in configuration's version
  // The local application-data folder of the identifier; the error is the resolver's.
  std::function<Result<std::filesystem::path>()> local_data_dir;
  media::MediaApp media;
  local_store::StoreHost store;
  // The store service over `store`, for what only the partitioned store needs (its
  // storage gate, active root and layout lock); without it those answer
  // kPartitionedStoreUnavailable.
  std::shared_ptr<local_store::LocalStoreState> store_state;
  // What those pointers point into, when the services are to own it.
  std::shared_ptr<void> keep_alive;
};

// The services over `host`.
std::shared_ptr<StartupServices> new_app_startup_services(StartupHost host);

// The services of the running program: the XDG folders of `identifier`, the media
// library of this build (with `warnings`, the report's bridge that the media commands
// also use, and `media_states`, the application's locks and caches of the library) and
// the store folders of `store`, the program's local store service state,
// whose recovery services (and so its instance lock) the check shares, all on the real
// file system. Owns what it builds and keeps `store` alive.
std::shared_ptr<StartupServices> new_program_startup_services(
    const std::string& identifier, const std::optional<std::string>& product_name, const std::string& version,
    std::shared_ptr<media::StartupWarnings> warnings, std::shared_ptr<media::MediaStates> media_states,
    std::shared_ptr<local_store::LocalStoreState> store);

// The report as the media library sees it: registering a file removes the warnings
// about it. Holds the state; any thread.
std::shared_ptr<media::StartupWarnings> media_startup_warnings(std::shared_ptr<StartupState> state);

// ---- commands (bound in the command table) ----

// Synchronous. State `StartupState`, state `StartupServices`, then `retry` (optional
// boolean). Answers the report of `startup_begin`.
desktop::Reply native_startup_begin(desktop::CommandCall& call);
// Synchronous. State `StartupState`. Answers the report.
desktop::Reply native_startup_status(desktop::CommandCall& call);
// Asynchronous (runs on an async worker). State `StartupServices`. Answers a boolean.
desktop::Reply native_startup_can_fast_launch(desktop::CommandCall& call);

}  // namespace zdz::shell
