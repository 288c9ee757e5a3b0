#pragma once
// The local entity store: entity files written durably with two backup generations and
// per-file locks, and the one store writer that holds the loaded entities in memory,
// applies mutations under per-class revisions and reports the store's health; the
// class rules it writes by, and what the other subsystems use of the partitioned store.
// This is the store's main public header (migration.hpp and messages.hpp are the others):
// its other headers are for the store's own files and tests.
//
// Every file operation goes through the `files::FileOps` seam. Durable means: the file
// is fsync'ed before it is renamed into place, and its folder is fsync'ed after the
// rename. Errors are whole sentences (see messages.hpp); where the system refused, the
// sentence is the system's text ("No such file or directory (os error 2)").
//
// Threads: the file functions keep no state and may be called from any thread; callers
// hold the entity file's lock (`lock_entity_file`) while they read or replace an entity
// file and its backups. The store functions may be called from any thread; they meet at
// the store lock. Nothing here runs on the main thread by necessity, but everything may
// block on disk, so callers run it on the blocking pool.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "store/store_names.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Environment

// What the store works with. The defaults are the real system; tests pass a faulty or
// crash-simulating FileOps, a ManualClock and a sleep that moves that clock.
struct StoreEnv {
  files::FileOps* files = &files::real_file_ops();
  Clock* clock = &system_clock();
  // Sleeps between the attempts of a file lock. Empty: a real sleep of the thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs the independent jobs of one read (the classes of a whole-library read, the
  // partition files of a class, the class files of a flat copy compared), some at once
  // where the caller lends threads, and returns once every one has run. Empty: one after
  // another on the calling thread.
  std::function<void(std::vector<std::function<void()>>& jobs)> parallel;
};

// ---------------------------------------------------------------------------------------
// Entity classes

// How a class's rows name their show. The numbers are the codes the partitioned layout
// has always used and never change; a code outside this list is read like
// `game_session`.
enum class EntityScope : std::uint8_t {
  global = 0,             // one file for the whole library
  game_session = 1,       // per show by "game_session_id"
  session = 2,            // per show by "session_id"
  both_agree = 3,         // per show by both, which must agree
  game_else_session = 4,  // per show by "game_session_id", else "session_id"
  flat = 255,             // every class of a flat store: one file in the store folder
};

// True for the codes whose rows live in per-show partitions (neither global nor flat).
constexpr bool is_show_scoped(EntityScope scope) {
  return scope != EntityScope::global && scope != EntityScope::flat;
}

// The class of the shows themselves: its row ids name the partitions of every
// show-scoped class, and it always stays one global file.
inline constexpr std::string_view kGameSessionClass = "GameSession";

// What a changed field of a class does while the class's show is live: it is written at
// once, or it waits for the writer thread.
enum class LiveFields : std::uint8_t {
  none,    // no field waits
  listed,  // the fields of `live_fields` and `live_prefixes` wait
  all,     // every field waits
};

// The storage rules of one entity class. The checks of a changed field run in this
// order: `command_fields`, the store-wide bookkeeping fields, `conflict_fields` and
// `conflict_prefixes` (written at once), `quiet_fields` (waits), the store-wide urgent
// words (written at once), then `live`.
struct EntityClassRule {
  EntityScope scope = EntityScope::global;
  // Every write is saved at once, a live show or not.
  bool always_durable = false;
  LiveFields live = LiveFields::none;
  std::vector<std::string> live_fields;
  std::vector<std::string> live_prefixes;
  std::vector<std::string> conflict_fields;
  std::vector<std::string> conflict_prefixes;
  std::vector<std::string> quiet_fields;
  // field -> its command field: a new value of the field matters only together with the
  // command that plays it.
  std::map<std::string, std::string, std::less<>> command_fields;
  // A write that changes only this field (and "updated_date") stays in memory.
  std::optional<std::string> memory_only_field;
  // A row that belongs to a studio game ("studio_game_id") is never replaced by one that
  // does not; otherwise never by one of a lower "revision".
  bool studio_revision_guard = false;
};

// The rules of every class the store knows. A class without a rule is written at once
// whenever one of its fields changes.
struct EntityClassRules {
  std::map<std::string, EntityClassRule, std::less<>> classes;
  // Fields that never make a save urgent.
  std::vector<std::string> bookkeeping_fields;
  // A field whose name holds one of these is written at once.
  std::vector<std::string> urgent_words;

  const EntityClassRule* find(std::string_view entity) const;
  // Every class and its scope.
  std::map<std::string, EntityScope> scopes() const;
};

// ---------------------------------------------------------------------------------------
// Identifiers

inline constexpr std::size_t kMaxIdentifierBytes = 96;

// True for 1 to 96 bytes of A-Z, a-z, 0-9, "-" and "_" that are not a reserved device
// name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any letter case).
bool validate_store_identifier(std::string_view text);

// The show's folder name "s-" followed by the identifier's bytes in lower-case hex, or
// "Invalid logical show identifier.". Allows ":" as well; an identifier without ":" must
// also be a store identifier.
Result<std::string> validate_logical_show_id(std::string_view text);

// ---------------------------------------------------------------------------------------
// Entity file names

// The names beside an entity file: the path with its last extension replaced.
fs::path first_backup_path(const fs::path& file);   // Team.json -> Team.json.bak
fs::path second_backup_path(const fs::path& file);  // Team.json -> Team.json.bak.1
fs::path plain_temp_path(const fs::path& file);     // Team.json -> Team.json.tmp
// A fresh staged temporary: Team.json -> Team.json.<uuid v4>.tmp.
fs::path staged_temp_path(const fs::path& file);

// ---------------------------------------------------------------------------------------
// Locks

inline constexpr std::chrono::milliseconds kEntityLockDeadline{5000};
inline constexpr std::chrono::milliseconds kEntityLockPoll{20};

// An exclusive hold of one entity file's lock (.locks/<name> beside the file). Move-only;
// the lock ends when the hold is destroyed (and when the process dies).
class EntityFileLock {
 public:
  EntityFileLock() = default;
  EntityFileLock(files::FileOps& fs, int fd) : fs_(&fs), fd_(fd) {}
  EntityFileLock(EntityFileLock&& other) noexcept;
  EntityFileLock& operator=(EntityFileLock&& other) noexcept;
  EntityFileLock(const EntityFileLock&) = delete;
  EntityFileLock& operator=(const EntityFileLock&) = delete;
  ~EntityFileLock();
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  files::FileOps* fs_ = nullptr;
  int fd_ = -1;
};

// Takes the lock of `file`: creates .locks beside it (with missing parents), then tries
// an exclusive lock of .locks/<name> every 20 ms until 5 s after the first attempt, on
// `env.clock`'s monotonic reading. Fails with "Cannot lock {file}: {system text}" when
// another holder keeps it past the deadline or the lock file cannot be opened.
Result<EntityFileLock> lock_entity_file(const StoreEnv& env, const fs::path& file);

// ---------------------------------------------------------------------------------------
// Durable files

// Writes `bytes` to a fresh staged temporary beside `target` (create-new), fsyncs it,
// reads it back and compares, renames it over `target` and fsyncs the folder. On a
// failure the staged file is removed and `target` keeps its previous content; the one
// exception is a failed folder sync after the rename, when `target` already holds the
// new bytes but they may not survive a power cut.
Result<void> write_staged_verified(files::FileOps& fs, const fs::path& target, std::string_view bytes);

// Creates `path` (it must not exist), writes all of `bytes` and fsyncs it.
Result<void> write_and_sync_new_file(files::FileOps& fs, const fs::path& path, std::string_view bytes);

// Renames `staged` over `destination` and fsyncs their folder. Long (260 UTF-16 units or
// more) or relative paths must be siblings and are joined onto their canonical folder.
Result<void> replace_store_files_atomically(files::FileOps& fs, const fs::path& staged,
                                            const fs::path& destination);

// Makes `destination` hold the content of `source` (whose bytes are `source_bytes`):
// a hard link staged beside the destination, or a written copy when linking fails.
Result<void> copy_file_staged(files::FileOps& fs, const fs::path& source, const fs::path& destination,
                              std::string_view source_bytes);

// The whole file, or nothing when it (or its folder) does not exist.
// "Cannot read {path}: {system text}" otherwise.
Result<std::optional<std::string>> read_file_if_present(files::FileOps& fs, const fs::path& path);

// The compact canonical form of an entity file: one JSON array, keys in byte order.
Result<std::string> serialize_entity_rows(const Json& rows);

// Parses an entity file: one JSON array. "Saved data {path} is unreadable: {reason}."
Result<Json> parse_entity_rows(std::string_view bytes, const fs::path& path);

// A file's bytes held once and shared by whoever keeps the same bytes (the file, its
// first backup, the texts of its rows), or nothing. Reads like an optional string;
// `edit` hands out a private copy first when the bytes are shared, so a holder never
// sees them change under it. One owner edits at a time (the state that holds it).
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullopt_t) {}
  SharedBytes(std::string bytes) : bytes_(std::make_shared<std::string>(std::move(bytes))) {}
  SharedBytes(std::optional<std::string> bytes) {
    if (bytes) bytes_ = std::make_shared<std::string>(std::move(*bytes));
  }

  explicit operator bool() const { return bytes_ != nullptr; }
  bool has_value() const { return bytes_ != nullptr; }
  const std::string& operator*() const { return *bytes_; }
  const std::string* operator->() const { return bytes_.get(); }
  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  void reset() { bytes_.reset(); }
  // True when both hold the very same buffer (so, the same bytes).
  bool shares(const SharedBytes& other) const { return bytes_ != nullptr && bytes_ == other.bytes_; }

  // The bytes to change in place, unshared first.
  std::string& edit() {
    if (!bytes_)
      bytes_ = std::make_shared<std::string>();
    else if (bytes_.use_count() > 1)
      bytes_ = std::make_shared<std::string>(*bytes_);
    return *bytes_;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.bytes_ == b.bytes_) return true;
    if (!a.bytes_ || !b.bytes_) return false;
    return *a.bytes_ == *b.bytes_;
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.bytes_ && *a.bytes_ == b; }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const SharedBytes& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const SharedBytes& a, const std::optional<std::string>& b) {
    if (!a.bytes_ || !b) return !a.bytes_ && !b;
    return *a.bytes_ == *b;
  }

 private:
  std::shared_ptr<std::string> bytes_;
};

// The backup state of an entity kept in one file, as far as this process knows it.
struct FileState {
  SharedBytes last_written;  // what the file holds (absent: no file)
  SharedBytes backup_bytes;  // what .json.bak holds (when it is a row array)
  std::optional<std::chrono::steady_clock::time_point> rotated_at;  // last rotation here
};

struct LoadedEntityFile {
  Json rows = Json::array();
  SharedBytes last_written;
  // The very buffer of `last_written` when the first backup holds the same bytes.
  SharedBytes backup_bytes;
  std::optional<std::chrono::steady_clock::time_point> rotated_at;
};

// The rows of an entity file. A missing file reads as no rows unless recovery evidence
// lies beside it: "Saved data {path} is missing and recovery files exist.". Readers
// never fall back to a backup on their own.
Result<Json> read_entity_rows(files::FileOps& fs, const fs::path& file);

// The same, with the bytes the rows came from.
Result<LoadedEntityFile> read_entity_file(files::FileOps& fs, const fs::path& file);

// The same, plus the first backup's bytes when it reads as a row array.
Result<LoadedEntityFile> read_entity_file_with_backups(files::FileOps& fs, const fs::path& file);

// The first backup, the second backup and the plain temporary (whether they exist or
// not), then every orphan staged temporary of this file, oldest first.
Result<std::vector<fs::path>> list_recovery_candidates(files::FileOps& fs, const fs::path& file);

// True when a candidate exists as a regular file, or, for GameSession.json, when other
// traces of saved shows lie in the folder.
Result<bool> has_recovery_evidence(files::FileOps& fs, const fs::path& file);

// Rotates the backups from memory: the known first backup to .json.bak.1, then
// `last_written` to .json.bak; updates `state` only when both writes succeeded.
Result<void> rotate_entity_backups(const StoreEnv& env, const fs::path& file, FileState& state);

// Writes rows with two backup generations where no writer cache exists: hard-link
// backups of the current file, never over a damaged current file, never over a missing
// one with recovery evidence ("Repair {path} before saving.").
Result<void> write_entity_file_with_backups(files::FileOps& fs, const fs::path& file, const Json& rows);

// The saving of one cached single-file entity: under the file's lock, skips unchanged
// bytes, rotates the backups at most once a minute, then replaces the file durably and
// updates `state`.
Result<void> save_file_entity(const StoreEnv& env, const fs::path& file, const Json& rows, FileState& state);

// ---------------------------------------------------------------------------------------
// Events

// Where the store's events go: to every window. The store calls `emit_to_all` with the
// store lock held, so a sink must not call back into the store; its failures are
// ignored by the store.
using EventSink = zdz::EventSink;

inline constexpr std::string_view kStoreHealthEvent = "cvt-local-store-health";
inline constexpr std::string_view kEntityChangedEvent = "cvt-local-entity-changed";

// ---------------------------------------------------------------------------------------
// The store

class EntityStore;  // defined inside the store module
using StorePtr = std::shared_ptr<EntityStore>;

// A new flat store over `root` (one <Class>.json per entity class) that writes by
// `rules`: empty cache, all flags clear, no writer thread. Nothing on disk is touched.
StorePtr new_flat_store(const fs::path& root, StoreEnv env = {}, EntityClassRules rules = {});

const fs::path& store_root(const EntityStore& store);

// Maintenance (show management, rollback and recovery work) runs only while the store is
// at rest: partitioned (a flat store only when `admit_flat`), no show opened, open or live,
// and no save pending, running, forced, closing or failed. Then, under the store lock, the
// writer is stopped first when asked and `action` runs. The store lock's errors pass
// through, also the stopped writer's once an earlier maintenance stopped it.
enum class MaintenanceGate { ran, show_open, saves_busy };
Result<MaintenanceGate> run_when_at_rest(EntityStore& store, bool admit_flat, bool stop_writer,
                                         const std::function<void()>& action);

// Whether maintenance stopped the writer; the store lock's error otherwise.
Result<bool> writer_stopped(EntityStore& store);

struct StoreHealth {
  std::uint64_t revision = 0;
  std::vector<std::string> pending_entities;   // sorted by bytes
  std::optional<std::uint64_t> last_flush_at;  // ms since 1970-01-01 UTC
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> live_show;
};

// {"revision","pendingEntities","lastFlushAt","lastError","consecutiveFailures","liveShow"}
Json serialize_store_health(const StoreHealth& health);

// Advances the health revision and answers the health; the lock errors otherwise.
Result<StoreHealth> store_health_snapshot(EntityStore& store);

// Sends `cvt-local-store-health` with a fresh snapshot to every window; failures are
// dropped and then nothing is sent.
void emit_local_store_health(EventSink& events, EntityStore& store);

// One writer pass: saves the pending entities (with the lock released while saving);
// a forced pass also loads every entity found on disk and rotates every entity's
// backups, and makes mutations wait while it runs. The health after the pass, or the
// pass's error, which is also recorded in the health.
Result<StoreHealth> writer_pass(EntityStore& store, bool force);

// The final flush: a forced pass that marks the store closing; later mutations fail
// until the flag is cleared. A second call with nothing pending runs no pass.
Result<StoreHealth> run_store_writer(EntityStore& store);

// The final flush of an open store, then its health event whatever the outcome.
// Succeeds at once when no store is open (`store` null).
Result<void> flush_local_store_blocking(EntityStore* store, EventSink& events);

// The hand-over to a rebuilt Producer window: waits for the writer to be idle, then
// clears `closing`, `live_show` and `open_show` under the store lock.
Result<void> reset_for_new_producer_window(EntityStore& store);

// Lock-free test of the maintenance stop: "Local maintenance stopped this writer. ..."
Result<void> writer_stopped_error(const EntityStore& store);

// The rows of a class in stored order with the class's revision, loading it if needed.
// Sees pending changes; does not wait for a pass and ignores `closing`.
struct RowsSnapshot {
  Json rows = Json::array();
  std::uint64_t revision = 0;
};
Result<RowsSnapshot> entity_all_rows_snapshot(EntityStore& store, std::string_view entity);

// The rows of a class that match `field` = `value` (the match rule of
// `query_row_matches`, partition_files.hpp) in stored order, with the class's
// revision: from the cache when the class is there; a show-scoped class of the
// partitioned layout that is not cached from its partitions, without caching it (its
// revision then the recorded one, 0 when none); any other class loaded into the cache.
// The caller has checked the name, the field ("id", "session_id" or
// "game_session_id") and that the value is not empty. Sees pending changes; changes no
// row and sends nothing.
Result<RowsSnapshot> query_entity_rows(EntityStore& store, std::string_view entity, std::string_view field,
                                       std::string_view value);

// The writer thread's wait between passes: it may return early once the token asks
// the thread to stop, and must, or the owner's join waits for the whole interval.
using WriterSleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// The writer thread, owned by whoever started it: going, it asks the thread to stop,
// which wakes its sleep, and waits for a pass under way to end, so the thread never
// outlives its owner (nor the process's exit, with its per-thread state still held).
class WriterThread {
 public:
  explicit WriterThread(std::jthread thread) : thread_(std::move(thread)) {}
  WriterThread(WriterThread&&) noexcept = default;
  WriterThread& operator=(WriterThread&&) = delete;
  ~WriterThread();

 private:
  std::jthread thread_;
};

// The writer thread: every `interval` (10 s in the program) a normal pass, then the
// health event. It holds the store only during a pass and ends once the store is gone
// or its handle goes. `sleep` (empty: a real sleep) lets a test drive the rhythm.
inline constexpr std::chrono::milliseconds kWriterInterval{10000};
[[nodiscard]] WriterThread spawn_writer_thread(std::weak_ptr<EntityStore> store,
                                               std::shared_ptr<EventSink> events,
                                               std::chrono::milliseconds interval = kWriterInterval,
                                               WriterSleep sleep = {});

// ---------------------------------------------------------------------------------------
// Mutations

struct PutRecords {
  std::vector<Json> records;
};
struct PatchRow {
  std::string id;
  Json patch;
};
struct ComparePatchRows {
  Json where;
  Json patch;
};
struct DeleteRows {
  std::vector<std::string> ids;
};
struct ClearRows {};
using EntityMutation = std::variant<PutRecords, PatchRow, ComparePatchRows, DeleteRows, ClearRows>;

struct MutationResult {
  Json value;
  std::uint64_t revision = 0;
  bool durable = false;  // this call wrote the entity to disk
};

// Applies one front-end write to `entity` (a name that already passed the entity name
// rule) under the store lock: raises the class's revision by one, saves at once or
// leaves the entity pending by the live-field rule, emits `cvt-local-entity-changed`
// before the lock is released, and answers the reply value. A failed save changes
// nothing in memory, records the failure in the health, and sends no event.
Result<MutationResult> apply_entity_mutation(EntityStore& store, std::string_view entity,
                                             EntityMutation mutation, bool durable,
                                             std::optional<std::string> source, EventSink& events);

// What a queued write came to; called once.
using MutationDone = std::function<void(Result<MutationResult>)>;

// The same write in its turn among the writes waiting for the store, handed on: it is
// queued and the call returns at once. Every write queued while a pass runs goes into
// the next pass, which takes all of them: each consecutive run of writes to one class is
// applied in order, each write with its own revision, event and reply, and written with
// one save; a write is answered once that save is durable, and a failed save fails
// exactly the writes it held (and changes nothing in memory). `done` runs on the thread
// that ran the pass: one of `runtime`'s blocking pool, started here when no pass runs,
// or one waiting in `wait_for_queued_writes`. A write whose work throws is answered with
// the failure text of the task that ran it (the throw goes to the panic hook). The
// store and `events` are held until the write is answered; `runtime` must outlive that.
void queue_entity_mutation(const StorePtr& store, runtime::Runtime& runtime, std::string_view entity,
                           EntityMutation mutation, bool durable, std::optional<std::string> source,
                           std::shared_ptr<EventSink> events, MutationDone done);
// The same, waiting on the calling thread for the answer (running the passes itself
// while no other thread runs one). `queued` runs once the write holds its place, so a
// caller that keeps writes in order lets the next one queue behind it then.
Result<MutationResult> apply_entity_mutation_in_turn(EntityStore& store, std::string_view entity,
                                                     EntityMutation mutation, bool durable,
                                                     std::optional<std::string> source, EventSink& events,
                                                     const std::function<void()>& queued);
// Returns once every write queued so far is answered: a read after it sees them. It
// waits only for a pass another thread runs; otherwise it runs the queued passes itself.
void wait_for_queued_writes(EntityStore& store);

// True when a change of `field` between two versions of a row must be written at once
// while a show is live, by the rule of `entity` in `rules`.
bool field_change_conflicts(const EntityClassRules& rules, const Json& old_row, const Json& new_row,
                            std::string_view entity, std::string_view field);

struct EntityChangedEvent {
  std::string entity;
  std::string action;  // "put", "delete", "clear" or "reload"
  std::vector<Json> records;
  std::vector<std::string> ids;
  std::optional<std::string> source;
  std::uint64_t revision = 0;
};
Json serialize_entity_changed(const EntityChangedEvent& event);
Result<void> emit_local_entity_changed(EventSink& events, const EntityChangedEvent& event);

// The row's id: its "id" member when that is text not empty after trimming white space
// (the text as stored); nothing otherwise.
std::optional<std::string> row_id(const Json& row);

// ---------------------------------------------------------------------------------------
// The partitioned store and its folders

// The path's own metadata (a final link is not followed), or nothing when the path does
// not exist; other failures give the system's text.
Result<std::optional<struct stat>> lstat_if_exists(files::FileOps& fs, const fs::path& path);

// Nothing when the file does not exist, else its 36-byte UUID text. A folder, a link or
// another size: "Damaged or redirected storage identity."; text that is not the
// canonical form: "Invalid storage identity.".
Result<std::optional<std::string>> read_storage_identity(files::FileOps& fs, const fs::path& identity_file);

// Whether F is present as the copy its marker names: false when neither F nor its
// marker exists; true for a real directory without marker, or with a marker equal to
// its inner file. Refuses a missing F that has a marker, and an F that is a file or a
// link ("A migrated storage directory is missing or redirected. ..."), and a real F
// whose inner file is missing or differs ("Storage identity changed. ...").
Result<bool> check_storage_identity(files::FileOps& fs, const fs::path& folder);

// Completes the identity of the real directory F: reuses an existing inner file (else
// writes a new UUID v4 into it first), then writes the marker with the same text, each
// through the store's verified durable write; then checks the pair. A present marker is
// only checked, never rewritten. Idempotent on a healthy folder.
Result<void> write_storage_identity(files::FileOps& fs, const fs::path& folder);

// Passes when nothing exists at <data folder>/local-first-exit-pending.json; a link
// there gives "Redirected rollback input.", anything else "Rollback incomplete. Keep
// both builds closed and resume recovery.". Examined without following links.
Result<void> refuse_while_exit_pending(files::FileOps& fs, const fs::path& data_folder);

// Passes when no archive transaction is pending; "Finish pending archive recovery
// first." when one is; the errors of reading its marker otherwise (a folder or a link there:
// "Invalid pending transaction file.").
Result<void> refuse_while_archive_pending(files::FileOps& fs, const fs::path& data_folder);

// The initial entities of the active layout of R, or the empty set when R/layout.json
// does not exist (or its metadata cannot be read); otherwise the errors of
// `read_active_layout_entities`.
Result<std::set<std::string>> read_layout_file(files::FileOps& fs, const fs::path& store_root);

// The classes the active layout of R lists, after every check of R/layout.json: a file
// that cannot be read gives "Partitioned storage has no valid activation marker.", a
// document of the wrong shape the reader's complaint, a wrong version, state or backup
// folder "Invalid active storage marker.".
Result<std::set<std::string>> read_active_layout_entities(files::FileOps& fs, const fs::path& store_root);

// For an entity listed in the active layout: its file (root/index/<Entity>.json when
// `in_index`, else root/global/<Entity>.json) must be an existing regular file, else
// "Saved data {entity} is missing from the active partitioned layout.". Nothing to report
// for an entity the layout does not list.
Result<void> check_active_entity_file(files::FileOps& fs, const fs::path& root, const std::string& entity,
                                      bool in_index, const std::set<std::string>& initial_entities);

// ---------------------------------------------------------------------------------------
// What the show archives work with (archive_support.cpp)

// The folder that holds `path`; none for a path without one (a bare name, the root).
std::optional<fs::path> parent_folder(const fs::path& path);

// Whether <data folder>/local-first-archive-pending.json exists: false when absent;
// "Invalid pending transaction file." for a folder or a link; true for anything else.
Result<bool> archive_transaction_pending(files::FileOps& fs, const fs::path& data_folder);

// The id of a row: an object with a non-empty string `id`; else "Missing or invalid
// record id; no migration planned.".
Result<std::string> migration_record_id(const Json& row);

// The lower-case hexadecimal fingerprint of the active layout of R, after the checks of
// R/layout.json (its sentences, as `read_active_layout_entities` gives them).
Result<std::string> active_layout_fingerprint_of(files::FileOps& fs, const fs::path& store_root);

// One partition of a library as the partitioned layout would keep it: the global
// partition of a class (no show) or the partition of one show and one class.
struct LibraryPartition {
  std::optional<std::string> show_id;
  std::string entity;
  Json rows = Json::array();  // in library order
};

// The partitions of a library (class -> rows) in the layout's order: partitions without
// a show first, then by show id and class, both by bytes. Rows of a show-scoped class go
// to the show they name when it has a GameSession row, else to the global partition; a
// global class without rows still gets its empty partition. The planner's refusals:
// repeated ids, unclassified classes, invalid show ids, names that are not path
// components or that differ only in letter case.
Result<std::vector<LibraryPartition>> plan_library_partitions(
    const std::map<std::string, Json>& library, const std::map<std::string, EntityScope>& scopes);

// The rows of every <Class>.json of a flat folder (a flat store or a flat export), after
// its inventory: a folder or a link in it other than `.locks` refuses, other names than
// <Class>.json are skipped, a class outside `scopes` refuses.
Result<std::map<std::string, Json>> read_flat_library(files::FileOps& fs, const fs::path& folder,
                                                      const std::map<std::string, EntityScope>& scopes);

// Replaces every row of one class of the partitioned store R outside any writer: a
// global class (GameSession among them) through the entity file write with backups of
// R/global/<Class>.json, a show-scoped class as new partition generations and a new index
// file, read first without falling back to the index file's backups.
Result<void> replace_class_rows(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                EntityScope scope, const Json& rows);

// What finishes a pending archive transaction beside the partitioned store folder before
// the store is used (the recovery subsystem's driver, handed in by the shell): success
// when none is pending or it completed; its error otherwise.
using ArchiveTransactionDriver = std::function<Result<void>(
    const StoreEnv& env, const fs::path& store_root, const std::map<std::string, EntityScope>& scopes)>;

// The partitioned store folder D/local-first-v2 for the flat folder D/local-first:
// re-checked when it is already active (its folders, the flat backup byte for byte, the
// retry journal's identity, a pending archive transaction, which `archive_driver`
// finishes (without one the opening refuses while it is pending), its own identity),
// made by the migration otherwise. On a refusal the flat folder is as it was.
Result<fs::path> split_flat_store(const StoreEnv& env, const fs::path& flat,
                                  const std::map<std::string, EntityScope>& scopes,
                                  const ArchiveTransactionDriver& archive_driver = {});

// The rows of every entity of `scopes` whose file exists in the store folder, after the
// checks of the layout (global and index folders, the active layout's classes and
// files) and with no foreign file in global or index. Writes nothing but the index
// folder.
Result<std::map<std::string, Json>> load_partitioned_store(const StoreEnv& env, const fs::path& root,
                                                           const std::map<std::string, EntityScope>& scopes);

// One class of `load_partitioned_store_texts`: the canonical text of its rows (the very
// bytes `serialize_entity_rows` makes of them, which the reader takes back as those
// rows), or, where its files do not hold just that, its rows.
struct LibraryClass {
  std::optional<std::string> text;
  Json rows;
};

// `load_partitioned_store` with the same classes, checks and sentences, giving each
// class whose files are the canonical text of their rows as that text, without a row
// built, and any other class as its rows.
Result<std::map<std::string, LibraryClass>> load_partitioned_store_texts(
    const StoreEnv& env, const fs::path& root, const std::map<std::string, EntityScope>& scopes);

// The full, checked read of one show-scoped class of `rules` from its index and
// partitions in the store folder `root`, as the writer reads it, its rows dropped.
// "Invalid partition entity." for a class without a rule.
Result<void> check_partitioned_entity(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                      const EntityClassRules& rules);

// A new partitioned store over `root` (local-first-v2): its class rules (whose scopes
// are its class table), the classes the active layout lists, an empty cache and no
// writer thread.
StorePtr new_partitioned_store(const fs::path& root, EntityClassRules rules,
                               std::set<std::string> initial_entities, StoreEnv env = {});

// ---------------------------------------------------------------------------------------
// Repairs and checkpoints (recovery folders and checkpoint folders: see entity_repair.hpp)

struct RepairOutcome {
  // "healthy": the data reads and nothing was written; "repaired": restored, with a
  // receipt; "noBackup": damaged or missing and nothing usable found, nothing written.
  std::string state;
  std::optional<fs::path> receipt;  // only with "repaired"
  std::uint64_t rows = 0;
};

// {"state","rows","receipt"}: the receipt path as text (null when none). A path that is
// not valid UTF-8 fails with "path contains invalid UTF-8 characters".
Result<Json> serialize_repair_outcome(const RepairOutcome& outcome);

// Repairs one class of the open store under the store lock: refuses a class with
// unsaved changes ("Flush pending changes before repairing this entity."); whatever the
// outcome raises the class's revision, drops its cached copy and emits
// `cvt-local-entity-changed` with the action "reload".
Result<RepairOutcome> repair_entity(EntityStore& store, const std::string& entity, bool fresh,
                                    EventSink& events);

// The same on a temporary flat store over `flat_folder` (no writer thread), dropped after.
Result<RepairOutcome> repair_entity_in_legacy_store(const fs::path& flat_folder, const std::string& entity,
                                                    bool fresh, EventSink& events, StoreEnv env = {});

// Flushes everything durably with a forced pass and saves whatever else is pending; with
// `live` on writes a checkpoint folder of every entity with data and makes `show_id` the
// live show (a second call for the live show only answers the health); with `live` off
// clears the live show. Failures after the pass are recorded in the health.
Result<StoreHealth> write_checkpoint(EntityStore& store, const std::string& show_id, bool live);

// The Producer opens a show: marks a show opened; for the show already open (and no
// close prepared) only the health; otherwise takes back a prepared close, flushes with
// `write_checkpoint` (live off) and then remembers the show. A failed flush leaves the
// open show as it was.
Result<StoreHealth> open_show(EntityStore& store, const std::string& show_id);

}  // namespace zdz::store
