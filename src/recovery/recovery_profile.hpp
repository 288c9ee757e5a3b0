#pragma once
// The recovery profile: a flat copy of the library's exit export beside the library, a
// new profile folder holding a flat store and the `Binding` that ties it to the export's
// receipt, published by a ready marker, and the checks that prove it again.
//
// In the root (the library folder, the parent of <root>/local-first):
//   local-first-exit-stage-<uuid>/        the exit copy while it is written
//   local-first-exit-copy-<export id>/    the exit copy: one <Class>.json per table
//   local-first-profile-<uuid>/           the profile: exactly local-first/ and binding.json
//   local-first-exit-ready-<export id>.json   the ready marker: a second hard link of the
//                                         profile's binding.json, made once the profile
//                                         is complete
//
// Nothing here deletes anything: a stage folder of a failed run stays (the next start
// removes it, `remove_data_folder_leftovers`), an exit copy is reused after its exact
// check, and a profile without its ready marker is never used (the next preparation
// makes a new one). Nothing that was written earlier is trusted:
// every folder is compared byte for byte with a freshly computed exit export, and the
// export's receipt is computed again before each step that publishes something and at
// the end of each verification ("Recovery inputs changed during …").
//
// Both steps run on the blocking pool while the caller holds the broker lock, so they
// never overlap in one process; they take no lock of their own. Errors are whole
// sentences (messages.hpp), the sentences of the selection, the exit export, the exact
// check and the store's writes unchanged, or the system's text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/rollback.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

inline constexpr std::string_view kExitStagePrefix = "local-first-exit-stage-";
inline constexpr std::string_view kExitCopyPrefix = "local-first-exit-copy-";
inline constexpr std::string_view kReadyMarkerPrefix = "local-first-exit-ready-";
inline constexpr std::string_view kReadyMarkerSuffix = ".json";
inline constexpr std::size_t kMaxBindingBytes = 512;

// binding.json of a profile, and the ready marker's bytes.
struct Binding {
  std::uint8_t version = 1;
  std::string receipt;  // the exit export's receipt
  std::string folder;   // the profile's UUID, canonical

  // Strict: an object of exactly the three keys, each once, or the array of the three
  // values in this order; the reader's complaint otherwise.
  static Result<Binding> read_json(const json::Source& source);
};

// {"version":1,"receipt":"…","folder":"…"}, compact, in this order.
std::string binding_bytes(const Binding& binding);

// <library folder>/local-first-exit-copy-<export id>.
fs::path exit_copy_path(const fs::path& library_folder, const ExitExport& exported);
// <library folder>/local-first-exit-ready-<export id>.json.
fs::path ready_marker_path(const fs::path& library_folder, const ExitExport& exported);

// Points between the steps of a preparation or verification at which a test changes
// what lies on disk, to show that the step after notices. Empty by default.
enum class ProfileStep {
  kStageWritten,     // the stage folder is written and checked, before it is published
  kExitCopyChecked,  // the exit copy passed its exact check, before the receipt check
  kProfileWritten,   // the profile is written and checked, before the ready marker
  kProfileVerified,  // the profile passed its checks, before the final receipt check
};
using ProfileHook = std::function<void(ProfileStep)>;

// The exit export of <root>/local-first as the plan of the selected recovery: "Missing
// recovery selection." without a selection, "Recovery source changed." when its id or
// receipt is not the export's.
Result<RecoveryPlan> load_recovery_plan(const store::StoreEnv& env, const fs::path& root);

// The original observation without marker and with the export's original retry data;
// the target with the receipt as marker (none once `cleared`) and the export's target
// retry data. "Recovery profiles changed. Keep both builds closed." otherwise.
Result<void> check_recovery_observations(const ExitExport& exported, const Observation& original,
                                         const Observation& target, bool cleared);

// Proves the published profile of the exit export of `store_folder`: the observations,
// the ready marker ("Missing recovery profile receipt.", "Invalid profile receipt.",
// "Mismatched recovery profile receipt."), the profile it names ("Unexpected recovery
// profile contents."), the exit copy and the profile's local-first byte for byte, and
// the receipt once more. The profile folder.
Result<fs::path> verify_profile_binding(const store::StoreEnv& env, const fs::path& store_folder,
                                        const ScopeTable& scopes, const Observation& original,
                                        const Observation& target, bool cleared,
                                        const ProfileHook& hook = {});

// The preparation (`prepare`): with the selection in phase `preparing` and the target
// browser holding the export's target state with the receipt as marker ("WebView retry
// queue, ID map or rollback marker did not match."), builds the exit copy unless it
// exists, builds and publishes a profile unless a ready marker exists, verifies the
// profile, records its folder in the selection ("Recovery selection changed." when it
// names another) and takes the profile's instance lock into the broker. The selection's
// receipt. "Missing selection.", "Recovery preparation already finished." outside
// phase `preparing`. The profile lock is taken through `env.files`, which must outlive
// the broker.
Result<std::string> recovery_profile_staging(const store::StoreEnv& env, RecoveryBroker& broker,
                                             const Observation& original, const Observation& target,
                                             const ProfileHook& hook = {});

// The verification: proves the profile again and, with `cleared` (the old browser
// storage emptied), moves `preparing` to `prepared` (this run) and `prepared` to `flat`
// (a later run); without `cleared` nothing is written. The selection's receipt.
// "Missing selection.", "Recovery verification is closed." outside `preparing` and
// `prepared`, "Wrong native recovery profile." when the selection names another profile.
Result<std::string> verify_recovery(const store::StoreEnv& env, RecoveryBroker& broker,
                                    const Observation& original, const Observation& target, bool cleared,
                                    const ProfileHook& hook = {});

}  // namespace zdz::recovery
