/*
 * Decides whether a window may open while a storage recovery is selected, and points the permitted
 * ones at a browser data folder of the recovery's own. The gate copies the descriptor out of the
 * shared state once, under the state's lock, and decides on that copy, so a capture running
 * meanwhile cannot mix two selections. The refusals all return before the builder is changed.
 */
#include "recovery/recovery_gate_standin.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/folders.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "recovery/messages.hpp"

namespace zdz::recovery {

std::optional<RecoveryDescriptor> State::descriptor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptor_;
}

void State::capture(std::optional<RecoveryDescriptor> descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  descriptor_ = std::move(descriptor);
}

namespace {

bool mode_lets_windows_open(std::string_view mode) { return mode == kSplitMode || mode == kFlatMode; }

}  // namespace

bool recovery_blocks_windows(const State& state) {
  auto descriptor = state.descriptor();
  return descriptor && !mode_lets_windows_open(descriptor->mode);
}

Result<desktop::WindowBuilder> apply_storage_recovery_gate(desktop::App& app, desktop::WindowBuilder builder) {
  auto state = app.state<State>();
  if (!state) return builder;
  auto descriptor = state->descriptor();
  if (!descriptor) return builder;
  if (!mode_lets_windows_open(descriptor->mode)) return fail(std::string(kFinishRecoveryFirst));

  auto browser = parse_uuid(descriptor->browser_id);
  if (!browser) return fail(std::string(kInvalidBrowserProfile));
  auto local = folders::local_data_dir(app.info().identifier);
  if (!local) return fail(local.error());
  // The name is built from the parsed UUID, not from the stored text, so different spellings of
  // one id lead to the same folder and the descriptor cannot bring path separators into the path.
  std::filesystem::path folder = *local / (std::string(kRecoveryBrowserPrefix) + browser->uuid.to_string());
  // A link or a file in the profile's place would let the recovery pages write
  // somewhere else; only a real folder, or none yet, is accepted.
  auto entry = files::real_file_ops().lstat(folder);
  if (entry) {
    if (!S_ISDIR(entry->st_mode)) return fail(std::string(kRedirectedRecoveryBrowser));
  } else if (entry.error().code != ENOENT) {
    return fail(entry.error().message);
  }

  builder.initialization_script(std::string(kRecoveryModeScriptPrefix) + json::write_compact(Json(descriptor->mode)) +
                                ";");
  builder.data_directory(folder);
  return builder;
}

}  // namespace zdz::recovery
