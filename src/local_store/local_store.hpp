#pragma once
// The local store service: which folder holds the store, the entity name rule, the
// entity class table, the instance lock that keeps a second process away from the same
// storage, the recovery services the store opening relies on, the service state that
// opens the store once per run with its writer thread, and the entity, health, flush
// and profile commands.
//
// The standard identity outside the recovery mode "flat" keeps the partitioned store
// <data root>/local-first-v2, made once from the flat store <data root>/local-first by
// the migration; every other identity keeps the flat store.
//
// Threads: every function may be called from any thread; file work blocks, so callers
// run it on the blocking pool. The commands follow desktop/command_call.hpp: the
// asynchronous ones hand their store work to the blocking pool, the synchronous
// `native_replica_profile` answers on the main thread.
//
// Lock order: the instance lock's once-mutex of `LocalStoreState`, then the store lock
// (the writer mutex of the store), then file locks in .locks; the Local Wi-Fi change
// feed is moved only after the store lock has been released.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"
#include "local_store/layout_cache.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::local_store {

namespace fs = std::filesystem;

// The application identifier of the standard build; other identifiers keep their own
// store and take the instance lock instead of the recovery gate.
inline constexpr std::string_view kStandardIdentity = "com.zideruduzu.desktop";

inline constexpr std::string_view kFlatStoreFolder = store::kFlatFolderName;
inline constexpr std::string_view kPartitionedStoreFolder = store::kPartitionedFolderName;
inline constexpr std::string_view kInstanceLockFile = store::kInstanceLockFile;

// ---------------------------------------------------------------------------------------
// Entity classes

// The scopes of the class table are `global` (one file for the whole library),
// `game_session` and `game_else_session` (the points-session class).
using EntityScope = store::EntityScope;

// The fixed table of the 120 entity classes (case-sensitive: "team" is not "Team"):
// their scopes and the storage rules the store writes them by. Built once; any thread.
const store::EntityClassRules& entity_class_rules();

// A new copy of the scopes of that table, ordered by the bytes of the class names.
std::map<std::string, EntityScope> entity_scope_table();

// The name without Unicode white space around it when that is 1 to 96 bytes of A-Z,
// a-z, 0-9, "-" and "_"; otherwise "Invalid local entity name.".
Result<std::string> validate_entity_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// The instance lock

// The exclusive hold of <folder>/.zideruduzu-instance.lock, for as long as this value
// lives (and the process runs). Move-only.
class InstanceLock {
 public:
  explicit InstanceLock(files::FileLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  files::FileLock lock_;
};

// Opens (creating it when missing, never writing it) the instance lock file of
// `folder` and locks it without waiting. "Another Zideruduzu instance or a folder
// permission is preventing local storage: {system text}" when another holder has it
// or the file cannot be opened; nothing stays open then.
Result<InstanceLock> acquire_instance_lock(files::FileOps& fs, const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Recovery services

// What the store service relies on of the storage recovery subsystem.
class RecoveryServices {
 public:
  virtual ~RecoveryServices() = default;
  // The one-time start-up initialisation of the recovery state (data folder, selection,
  // instance lock); every call, the first included, answers the same outcome.
  virtual Result<void> ensure_recovery_initialized() = 0;
  // The phase of the recovery selection captured at start-up ("preparing", "prepared",
  // "flat", "split"), or none; the same answer for the whole run.
  virtual std::optional<std::string> current_storage_mode() = 0;
  // The store's data folder, resolved once per run and kept (folder or sentence).
  virtual Result<fs::path> resolve_recovery_data_dir() = 0;
};

// The services of an installation that has never been in recovery: no selection, the
// data folder is the roaming folder, and the initialisation takes the instance lock of
// <roaming>/local-first once (creating the folder) and keeps it for the life of the
// returned object. `roaming_data_dir` is asked once.
std::unique_ptr<RecoveryServices> never_recovered_services(
    files::FileOps& fs, std::function<Result<fs::path>()> roaming_data_dir);

// ---------------------------------------------------------------------------------------
// Folders of the store

// What the store service needs of the application. The shell fills it in.
struct StoreHost {
  std::string identifier;
  // The roaming application-data folder of the identifier, or the resolver's sentence.
  std::function<Result<fs::path>()> roaming_data_dir;
  // Required for the standard identity; unused for the others.
  RecoveryServices* recovery = nullptr;
  files::FileOps* files = &files::real_file_ops();
};

// True when the recovery selection captured at start-up exists and its phase is "flat".
bool storage_mode_is_flat(const StoreHost& host);

// Whether the store is the partitioned one: the standard identity, unless the recovery
// mode captured at start-up is "flat".
bool is_replica_profile(const StoreHost& host);

// The data folder of the store: for the standard identity the recovery state's folder
// (after its initialisation), for the others the roaming folder.
Result<fs::path> store_data_root(const StoreHost& host);

// The file whose size the entity commands report, when the class lives in one file:
// <data root>/local-first/<trimmed name>.json, or in the partitioned profile
// <data root>/local-first-v2/global/<name>.json for a global class (none for the other
// classes). None for an invalid name or when the data root cannot be found. Touches
// nothing on disk.
std::optional<fs::path> store_root_paths(const StoreHost& host, std::string_view entity);

// ---------------------------------------------------------------------------------------
// Reads of the start-up check

// The checked reads of the partitioned store folder `root` by the class table, the rows
// dropped: one show-scoped class ("Invalid partition entity." for a class not in the
// table), or every class whose file exists. Any thread; blocks on disk.
Result<void> check_partitioned_entity(files::FileOps& fs, const fs::path& root, const std::string& entity);
Result<void> check_partitioned_store(files::FileOps& fs, const fs::path& root);

// ---------------------------------------------------------------------------------------
// The change feed of Local Wi-Fi

// The eight classes whose writes the phones of a running Local Wi-Fi show follow.
bool is_live_play_class(std::string_view entity);

// What the entity writes need of the Local Wi-Fi service: the change counter of the
// running show's feed. The LAN service implements it; `bump_revision` adds one to the
// counter of the recorded show (atomically, under the service's own lock; a poisoned
// lock skips it) and does nothing when no show is recorded. Any thread; never called
// with the store lock held.
class LanChangeFeed {
 public:
  virtual ~LanChangeFeed() = default;
  virtual void bump_revision() = 0;
};

// The feed of a program without a Local Wi-Fi service: no show ever runs.
std::shared_ptr<LanChangeFeed> no_lan_session();

// ---------------------------------------------------------------------------------------
// The service state

struct LocalStoreOptions {
  // Files, clocks and lock sleeps of the store (the real system by default).
  store::StoreEnv env;
  // The writer thread's rhythm: a normal pass this long after opening, then again
  // and again. `writer_sleep` (empty: a real sleep) lets a test drive it.
  std::chrono::milliseconds writer_interval = store::kWriterInterval;
  store::WriterSleep writer_sleep;
  // Null: no Local Wi-Fi show ever runs.
  std::shared_ptr<LanChangeFeed> lan;
  // Whether a Local Wi-Fi show is hosted right now; the shell asks the LAN service.
  // Empty: no show is ever hosted. Any thread; never called with the store lock held.
  std::function<bool()> show_hosted;
  // Finishes a pending archive transaction when the partitioned store opens (the
  // recovery subsystem's driver, which the shell hands in). Empty: the opening refuses
  // while one is pending.
  store::ArchiveTransactionDriver archive_driver;
};

// The application-wide state through which every command reaches the entity store.
// Created once at start-up, registered with the App (`AppBuilder::manage`) and looked
// up by type. Its instance lock and its store go from empty to set once per run and
// are never replaced; nothing is reset in the same run.
class LocalStoreState {
 public:
  // `owned_recovery`, when given, is the recovery services `host.recovery` points to,
  // kept alive by this state.
  LocalStoreState(StoreHost host, LocalStoreOptions options = {},
                  std::shared_ptr<RecoveryServices> owned_recovery = nullptr);
  // Stops the events of this state (also those of a writer pass still running) from
  // reaching the App any more, then stops the writer thread and waits for it to end.
  ~LocalStoreState();
  LocalStoreState(const LocalStoreState&) = delete;
  LocalStoreState& operator=(const LocalStoreState&) = delete;

  const StoreHost& host() const { return host_; }
  const LocalStoreOptions& options() const { return options_; }
  LanChangeFeed& lan() const { return *lan_; }

  // The store's events to every window of `app`: bound to the first App asked for.
  std::shared_ptr<store::EventSink> events(desktop::App& app);

  // Nothing, or the sentence that forbids storage access: for the standard identity
  // the recovery initialisation's outcome, for the others the instance lock of
  // <roaming>/local-first, taken at the first call and kept for the life of the
  // process (a refusal is every later call's answer, also after the other holder has
  // ended, until the program restarts).
  Result<void> storage_gate();

  // The store folder to open: <data root>/local-first (the flat store), or in the
  // partitioned profile the partitioned folder that the split of the flat store gives,
  // worked out once per run under the layout lock and kept, failure included, until a
  // repair that restored data forgets a failure.
  Result<fs::path> active_store_root();

  // The layout lock and the outcome it keeps.
  LayoutCache& layout() { return layout_; }

  // The one open store of this run, opened at the first successful call: the storage
  // gate (on every call, also once the store is open), the store folder, a new flat
  // store (in the partitioned profile a partitioned one over the class table and the
  // classes its active layout lists), and, for the caller that set it, the writer thread bound to `app`.
  // Calls that race get the same store, and exactly one writer thread starts; a failure opens nothing and the
  // next call tries again.
  Result<store::StorePtr> open(desktop::App& app);

  // The open store, or null before the first successful `open`.
  store::StorePtr opened() const;

  // The entity commands' work, one at a time in the order the pages sent the calls:
  // without it two puts to one record would reach the store lock in whatever order
  // the pools ran them, and the older value could win.
  runtime::OrderedLane& entity_lane() { return entity_lane_; }

  // The archive list of this run: the reply of the first archive list call that gets
  // this far, catalogue or error sentence, for every later call too. Set under the
  // replica gate.
  SetOnce<Result<Json>>& archive_list() { return archive_list_; }

 private:
  class Events;
  // A new store object over `folder`, of the profile's kind.
  Result<store::StorePtr> new_store(const fs::path& folder);

  StoreHost host_;
  LocalStoreOptions options_;
  std::shared_ptr<RecoveryServices> owned_recovery_;
  std::shared_ptr<LanChangeFeed> lan_;
  std::shared_ptr<Events> events_;
  Mutex instance_mutex_;
  std::optional<Result<InstanceLock>> instance_lock_ ZDZ_GUARDED_BY(instance_mutex_);
  SetOnce<store::StorePtr> store_;
  // Set once, by the caller of `open` that set the store.
  std::optional<store::WriterThread> writer_;
  LayoutCache layout_;
  runtime::OrderedLane entity_lane_;
  SetOnce<Result<Json>> archive_list_;
};

// The state of the program's identity: the roaming folder of the identifier from the
// XDG folders and, for the standard identity, `recovery` (the program's recovery state),
// or without one the services of an installation that has never been in recovery.
std::shared_ptr<LocalStoreState> make_local_store_state(std::string identifier,
                                                        LocalStoreOptions options = {},
                                                        std::shared_ptr<RecoveryServices> recovery = nullptr);

// The App-level forms, for the other subsystems; each looks the state up, and fails
// with the desktop layer's "The service state {} is not registered." without one.
Result<void> storage_gate(desktop::App& app);
Result<store::StorePtr> open_local_store(desktop::App& app);
bool is_replica_profile(desktop::App& app);

// The final flush of the open store (a forced pass that marks the store closing), then
// its health event whatever the outcome; succeeds at once when no store is open or no
// state is registered. For the shell's exit and close paths; blocks, so not on the main
// thread.
Result<void> flush_local_store_blocking(desktop::App& app);

// The hand-over to a rebuilt Producer window: once the writer is idle, clears the
// closing flag, the live show and the open show. None when no store is open (nothing
// to reset); otherwise the outcome. Blocks like the flush.
std::optional<Result<void>> reset_for_new_producer_window(desktop::App& app);

// Sends `cvt-local-store-health` with a fresh snapshot to every window when a store is
// open; nothing otherwise, and nothing when no snapshot can be taken.
void emit_local_store_health(desktop::App& app);

// ---------------------------------------------------------------------------------------
// Requests of the entity commands

// Each reads from an object (fields by key, unknown keys skipped, a key given twice
// refused, a required one missing refused) or from an array holding every position in
// the order below (optional positions may hold null). Types are strict. The complaint
// is the JSON reader's ("missing field `entity`", "duplicate field `ids`",
// "invalid type: integer `5`, expected a string", "invalid length 3, expected struct
// EntityPutRequest with 4 elements"). A repeated key is seen only through a source
// that carries its parse record (json::read_record, json::Source of a parse).
// Absent or null `source` is no source; absent or null `durable` is false.

struct EntityNameRequest {
  std::string entity;
  std::optional<std::string> source;
  std::optional<bool> durable;
  static Result<EntityNameRequest> read_json(const json::Source& from);
  static Result<EntityNameRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct EntityQueryRequest {
  std::string entity;
  std::string field;
  std::string value;
  static Result<EntityQueryRequest> read_json(const json::Source& from);
  static Result<EntityQueryRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct EntityPutRequest {
  std::string entity;
  std::vector<Json> records;
  std::optional<std::string> source;
  std::optional<bool> durable;
  static Result<EntityPutRequest> read_json(const json::Source& from);
  static Result<EntityPutRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct EntityPatchRequest {
  std::string entity;
  std::string id;
  Json patch;  // any value, null included
  std::optional<std::string> source;
  std::optional<bool> durable;
  static Result<EntityPatchRequest> read_json(const json::Source& from);
  static Result<EntityPatchRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct EntityComparePatchRequest {
  std::string entity;
  Json where;  // any value, null included
  Json patch;
  std::optional<std::string> source;
  std::optional<bool> durable;
  static Result<EntityComparePatchRequest> read_json(const json::Source& from);
  static Result<EntityComparePatchRequest> read_json(const Json& value) {
    return read_json(json::Source(value));
  }
};

struct EntityDeleteRequest {
  std::string entity;
  std::vector<std::string> ids;
  std::optional<std::string> source;
  std::optional<bool> durable;
  static Result<EntityDeleteRequest> read_json(const json::Source& from);
  static Result<EntityDeleteRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

// ---------------------------------------------------------------------------------------
// The reply of the entity commands

inline constexpr std::string_view kMeasurementSchema = "corva-native-store-v1";

// Written as {"measurementSchema", "value", "error", "elapsedMs", "bytes"} and then
// "durable" and "revision" only when they have a value. A store failure travels in
// `error` (with `value` and `bytes` null); the command itself still answers.
struct StoreCommandReply {
  Json value = nullptr;
  std::optional<std::string> error;
  double elapsed_ms = 0.0;  // store work on the monotonic clock, at full precision
  std::optional<std::uint64_t> bytes;
  std::optional<bool> durable;
  std::optional<std::uint64_t> revision;
  Json to_json() const;
};

// ---------------------------------------------------------------------------------------
// The entity operations

// What an entity write came to, handed over as the steps that finish it (the feed, the
// health event) and give the store's answer; they throw what those steps throw, so the
// caller runs them where it answers its own failures. Called once, on whichever thread
// answered the write.
using EntityWriteOutcome = std::function<Result<store::MutationResult>()>;
using EntityWriteDone = std::function<void(const EntityWriteOutcome&)>;

// The write of an entity command: the name rule (its sentence, nothing else happens),
// opening the store (likewise), then the mutation queued in the store, which applies it
// under the store lock with its change event in its pass and returns at once. Once the
// write is answered: after a successful write of a live-play class the Local Wi-Fi
// change feed moves by one; then, whether the mutation succeeded or not, the health
// event; then `done`. A failure of the name or the opening calls `done` at once.
void dispatch_entity_write(desktop::App& app, const std::shared_ptr<LocalStoreState>& state,
                           std::string_view entity, store::EntityMutation mutation, bool durable,
                           std::optional<std::string> source, EntityWriteDone done);

// The bodies of the seven entity commands, timed, with the size of the class's own
// file after the work. They never fail: a store failure is the reply's `error`. A
// write's body hands `done` what makes its reply once the write is answered (see
// dispatch_entity_write), timed until then.
void entity_write_task(desktop::App& app, const std::shared_ptr<LocalStoreState>& state,
                       std::string_view entity, store::EntityMutation mutation, bool durable,
                       std::optional<std::string> source,
                       std::function<void(const std::function<StoreCommandReply()>&)> done);
StoreCommandReply entity_all_task(desktop::App& app, LocalStoreState& state, std::string_view entity);
StoreCommandReply entity_query_task(desktop::App& app, LocalStoreState& state,
                                    const EntityQueryRequest& request);

// ---------------------------------------------------------------------------------------
// Commands (bound in the shell's command table)

// Asynchronous; any window. Argument `request` as the command's record; the reply is
// the `StoreCommandReply` of the body.
// The entity commands' admission on the main thread: the call takes its place in
// `entity_lane` of the registered state (none when the state is missing; the command
// then fails as it would anyway).
void admit_entity_command(desktop::CommandCall& call);

desktop::Reply native_local_entity_all(desktop::CommandCall& call);
desktop::Reply native_local_entity_query(desktop::CommandCall& call);
desktop::Reply native_local_entity_put(desktop::CommandCall& call);
desktop::Reply native_local_entity_patch(desktop::CommandCall& call);
desktop::Reply native_local_entity_compare_patch(desktop::CommandCall& call);
desktop::Reply native_local_entity_delete(desktop::CommandCall& call);
desktop::Reply native_local_entity_clear(desktop::CommandCall& call);

// Asynchronous; any window; no arguments. The health (`StoreHealth`), or after one
// normal writer pass and its health event the health after the pass; a failure is the
// call's error.
desktop::Reply native_local_store_health(desktop::CommandCall& call);
desktop::Reply native_local_store_flush(desktop::CommandCall& call);

// Synchronous; any window; no arguments: whether the store is the partitioned one.
desktop::Reply native_replica_profile(desktop::CommandCall& call);

}  // namespace zdz::local_store
