#pragma once
// Rollback: handing the library of the partitioned store back to the older build as a
// flat copy, proving that copy against the live library, rehearsing it in private, and
// the records the browser pages read back for it.
//
// The data folder D holds the store folders:
//   D/local-first                          the flat library the older build reads
//   D/local-first-v2                       the partitioned store, layout.json, replica-v1/
//   D/local-first-v2.installed             its installation receipt beside it
//   D/local-first-rollback-<id>/           a flat export: <Class>.json, cloud-retry.recovery
//   D/local-first-recovery-stage-<id>/     an export while it is written
//   D/local-first-exit-pending.json        the rollback intent
//   D/rollback-check-<uuid>/               a rehearsal while it runs
//
// Every path is examined without following links; a link, a FIFO, a socket or a device
// where a file or folder is expected is refused ("Redirected rollback input."), so no
// check ever blocks on opening one.
//
// Plain functions on the caller's thread (the blocking pool); no state, no locks of their
// own. The command bodies take the replica gate and the store lock; the operations below
// run inside them and read the live library from its files, never through the live
// store, whose lock is not re-entrant. Errors are whole sentences (messages.hpp), the
// store's and the journal's sentences unchanged, or the system's text.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "local_store/replica.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
}
namespace zdz::runtime {
class Runtime;
}

namespace zdz::recovery {

inline constexpr std::string_view kExitPendingFile = store::kExitPendingFile;
inline constexpr std::string_view kRehearsalFolderPrefix = "rollback-check-";
inline constexpr std::string_view kInstallationIdFile = store::kInstallationIdName;
inline constexpr std::string_view kInstalledSuffix = store::kInstalledExtension;
inline constexpr std::string_view kExitLayoutTag = "legacy-exit-v1";
inline constexpr std::size_t kMaxRollbackIntentBytes = 512;

// ---------------------------------------------------------------------------------------
// Records the pages read back from browser storage

// The old front end's retry data as browser storage holds it: the queue and the ID map
// texts, each absent when storage holds none. An empty text is a text.
using Legacy = local_store::Legacy;

// The argument form of a `Legacy` inside an observation: an object of exactly `queue`
// and `map` ("Incomplete WebView readback." for anything else), each a string or null
// ("Invalid WebView readback.").
Result<Legacy> read_readback_pair(const json::Source& source);

// What one page read back: the rollback marker (none when storage holds none) and the
// retry data.
struct Observation {
  std::optional<std::string> marker;
  Legacy pair;

  // An object of exactly `marker` and `pair`, each once, or the array of the two; the
  // reader's complaint for any other shape, the pair's own sentences for the pair.
  static Result<Observation> read_json(const json::Source& source);
};

// {"queue":…,"map":…}, an absent text as null.
Json legacy_to_json(const Legacy& legacy);
// {"marker":…,"pair":{"queue":…,"map":…}}, absent values as null.
Json serialize_observation(const Observation& observation);

// What the two browser storages of one recovery must hold.
struct RecoveryPlan {
  std::string id;
  std::string receipt;
  Legacy original;
  Legacy target;

  // The begin command's form: `id`, `receipt`, `original`, `target`, pairs `queue`, `map`.
  Json to_json() const;
  // The plan command's form: every object's keys in ascending byte order.
  Json to_sorted_json() const;
};

// ---------------------------------------------------------------------------------------
// The exit export and the rollback intent

// The intent file's record; its file form is exactly {"version":1,"id":"…","receipt":"…"}.
struct RollbackIntent {
  std::uint8_t version = 1;
  std::string id;
  std::string receipt;

  // An object of exactly the three keys, each once, or the array of the three values.
  static Result<RollbackIntent> read_json(const json::Source& source);
};

// The verified account of one rollback export folder against the live library.
struct ExitExport {
  std::string id;
  std::string receipt;
  Legacy original;
  Legacy target;
  Library tables;

  RecoveryPlan plan() const { return RecoveryPlan{id, receipt, original, target}; }
};

// The path's own metadata, or none when nothing is there; "Redirected rollback input."
// for anything that is neither a regular file nor a folder; else the system's text.
Result<std::optional<struct stat>> lstat_refusing_redirect(files::FileOps& fs, const fs::path& path);

// The whole of a small regular file, examined as `lstat_refusing_redirect` does:
// `refused` when it is missing, a folder or over `max_bytes` (also when it grows past
// that while it is read); its sentence for a link or special file; else the system's text.
Result<std::string> read_small_regular_file(files::FileOps& fs, const fs::path& path, std::uint64_t max_bytes,
                                            std::string_view refused);

// The data folder (the store folder's parent) once the store folder, local-first-v2,
// its layout.json, its active layout and the layout's backup folder are in place.
Result<fs::path> check_recovery_inputs(files::FileOps& fs, const fs::path& store_folder);

// One installation receipt file (a regular file holding a canonical UUID).
Result<std::string> read_installation_receipt(files::FileOps& fs, const fs::path& file);
// The identity of a folder whose receipt beside it (<folder>.installed) and inside it
// (<folder>/.installation-id) agree.
Result<std::string> read_installation_identity(files::FileOps& fs, const fs::path& folder);

// SHA-256 of ["legacy-exit-v1",<layout fields>,"<identity of local-first-v2>",
// "<identity of replica-v1>"], 64 lower-case hexadecimal characters.
Result<std::string> exit_layout_fingerprint(files::FileOps& fs, const fs::path& store_folder);
// "The installation changed during rollback verification." when the fingerprint moved.
Result<void> check_exit_layout_unchanged(files::FileOps& fs, const fs::path& store_folder,
                                         std::string_view fingerprint);

// "This library needs archive refresh exclusions that Build C cannot enforce." while
// the catalogue beside the partitioned store lists any archive.
Result<void> refuse_archives_for_rollback(files::FileOps& fs, const fs::path& partitioned_root,
                                          const ScopeTable& scopes);

// SHA-256 of ["<id>",<the snapshot's canonical JSON>].
std::string exit_export_receipt(std::string_view id, const Recovery& snapshot);

struct LegacyMapping {
  Legacy original;
  Legacy target;
};
// The snapshot's `original` and the `target` the recovered browser storage must hold,
// once the journal queues nothing, still holds every mapping of the old ID map and maps
// one to one onto confirmed cloud ids.
Result<LegacyMapping> check_legacy_mapping(const Recovery& snapshot);

// The names an export of `library` (with the classes `texts` gives alone) holds:
// <Class>.json per class and cloud-retry.recovery.
std::set<std::string> expected_export_files(const Library& library, const store::ClassTexts& texts = {});

// Whether a proven export carries the library's rows (`ExitExport::tables`), which only
// the steps that write or compare rows need: without them no row of the library need be
// built.
enum class ExportTables { kept, dropped };

// Proves D/local-first-rollback-<id> against the live library; the first failing step.
Result<ExitExport> export_for_rollback(const store::StoreEnv& env, const fs::path& store_folder,
                                       const ScopeTable& scopes, std::string_view id,
                                       ExportTables tables = ExportTables::kept);

std::string rollback_intent_bytes(const RollbackIntent& intent);
Result<RollbackIntent> read_rollback_intent(files::FileOps& fs, const fs::path& data_folder);

// The exit export that the recorded intent names, with the receipt it recorded.
Result<ExitExport> load_exit_export(const store::StoreEnv& env, const fs::path& store_folder,
                                    const ScopeTable& scopes, ExportTables tables = ExportTables::kept);

// Proves the export, compares what the page observed with its `original`, and writes
// the intent once (read back after). The plan of the export.
Result<RecoveryPlan> write_rollback_intent(const store::StoreEnv& env, const fs::path& store_folder,
                                           const ScopeTable& scopes, std::string_view id,
                                           const Observation& observed, const fs::path& data_folder);

// ---------------------------------------------------------------------------------------
// The flat export and the rehearsal

// A flat folder holds exactly one unshared regular file <Class>.json per class of the
// library, each byte for byte the compact JSON of its rows, and at most the instance
// lock file besides.
Result<void> rollback_copy_exact(files::FileOps& fs, const fs::path& flat_folder, const Library& library);

// Hooks between the steps of an export and a rehearsal, so a test can change what lies
// on disk at the moment a step runs. Empty by default.
struct RollbackHooks {
  // Before the final rename of an export.
  std::function<void()> before_publish;
  // After the private rows were compared and before the exit export is proved again.
  std::function<void()> before_recheck;
};

// The whole export from the store folder D/local-first: pending checks, the exit layout
// fingerprint, the flat backup, the library, the snapshot, the write; the new folder.
Result<fs::path> export_rollback(const store::StoreEnv& env, const fs::path& store_folder,
                                 const ScopeTable& scopes, const RollbackHooks& hooks = {});

// `env` with its reads' independent jobs (the partition files of a class) run on the
// blocking pool of `runtime` beside the calling thread, which works through them too and
// so never waits on a pool that has no thread to spare. A job that throws is rethrown to
// the caller once every job has run. `runtime` must outlive the reads.
store::StoreEnv with_reads_on_blocking_pool(const store::StoreEnv& env, runtime::Runtime& runtime);

// Rehearses export `id` in a private D/rollback-check-<uuid> and removes that folder
// again, whatever happened; the id. `live_root` is the live partitioned store folder,
// whose journal is read from its files.
Result<std::string> rollback_rehearsal(const store::StoreEnv& env, const fs::path& store_folder,
                                       const ScopeTable& scopes, std::string_view id,
                                       const Observation& observed, const fs::path& data_folder,
                                       const fs::path& live_root, const RollbackHooks& hooks = {});

// Removes a folder and everything below it without following a link: links and other
// non-folders are unlinked, only real folders are descended into.
Result<void> remove_tree_no_follow(files::FileOps& fs, const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Commands (bound in the shell's command table); both asynchronous, Producer window only

// No arguments; "main" while the standard profile keeps the partitioned store ("Open
// rollback export in the Build B Producer window."); the export folder's path.
desktop::Reply native_local_store_export_rollback(desktop::CommandCall& call);
// "id", "observed"; "main" ("Open Diagnostics in the main window."); the export id.
desktop::Reply native_local_store_rehearse_rollback(desktop::CommandCall& call);

// The bodies, on the blocking pool.
Result<fs::path> export_rollback_task(desktop::App& app);
// At start, once the storage gate has passed: what a killed run left staged in the
// store's data folder before `before` goes (`remove_data_folder_leftovers`).
Result<void> remove_data_folder_leftovers(desktop::App& app, std::chrono::system_clock::time_point before);
Result<std::string> rehearse_rollback_task(desktop::App& app, const std::string& id,
                                           const Observation& observed);

}  // namespace zdz::recovery
