// The one store writer of an open store: the cache behind the store lock, writer
// passes that save with the lock released, the final flush and the store's health.
//
// Lock order: the store lock, then the pass signal's mutex (only to read or bump the
// pass generation), then file locks in .locks. A pass takes its file locks without the
// store lock; loading takes the entity's file lock under the store lock.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "core/files_result.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "store/messages.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

namespace {

template <class T>
T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

// What a pass saves of one entity, taken under the store lock. The storage is moved
// out of the cache for the pass and back after it: nothing else reads or saves it
// while a pass runs (saves wait for it). No copy of the rows travels: a single file
// goes as its bytes, joined from the kept row texts, and a per-show class as the plan
// of its save, made from the rows under the lock.
struct PendingSnapshot {
  std::string entity;
  Json rows;  // only should the file's bytes fail to join (the save then tells why)
  SharedBytes file_bytes;
  std::shared_ptr<PlannedPartitionSave> partition_plan;
  std::optional<std::string> plan_error;
  EntityStorage storage;
  std::uint64_t revision = 0;
  std::set<std::string> changed_ids;
  bool pending = false;
  KnownIds known_game_session_ids;
};

struct SnapshotResult {
  std::string entity;
  EntityStorage storage;
  std::uint64_t revision = 0;
  std::optional<std::string> error;
  // The error is a failed backup rotation of an entity that had nothing unsaved: its
  // file holds its rows, and its older backups are as they were.
  bool rotation_only = false;
};

std::vector<PendingSnapshot> snapshot_pending_entities(EntityStore& store, WriterState& state, bool force) {
  std::vector<PendingSnapshot> out;
  for (auto& [name, entry] : state.cache) {
    if (!entry.pending && !force) continue;
    PendingSnapshot snap;
    snap.entity = name;
    if (auto* partitioned = std::get_if<PartitionState>(&entry.storage)) {
      if (entry.pending) {
        auto places = changed_row_places(entry);
        auto plan = store.partitions()->plan_partitioned_save(*partitioned, entry.rows, entry.changed_ids,
                                                              state.known_game_session_ids,
                                                              places ? &*places : nullptr);
        if (plan)
          snap.partition_plan = std::move(*plan);
        else
          snap.plan_error = std::move(plan.error());
      }
    } else if (entry.pending) {
      if (auto bytes = entry_file_bytes(entry))
        snap.file_bytes = std::move(*bytes);
      else
        snap.rows = entry.rows;  // the save meets the same failure and reports it
    }
    snap.storage = std::move(entry.storage);
    snap.revision = entry.revision;
    snap.changed_ids = entry.changed_ids;
    snap.pending = entry.pending;
    snap.known_game_session_ids = state.known_game_session_ids;
    out.push_back(std::move(snap));
  }
  return out;
}

// Forced passes first load what lies on disk, so their rotation also covers entities
// not used in this run.
Result<void> preload_entities(StoreLock& lock) {
  EntityStore& store = lock.store();
  files::FileOps& fs = store.files();
  if (store.kind() == StoreKind::partitioned) {
    for (const auto& [name, scope] : store.scopes()) {
      (void)scope;
      auto path = entity_path(store, name);
      if (!path) return fail(path.error());
      bool present = false;
      for (const auto& p : {*path, first_backup_path(*path), second_backup_path(*path)})
        if (fs.lstat(p)) present = true;
      if (!present) continue;
      auto loaded = load_entity(lock, name);
      if (!loaded) return fail(loaded.error());
    }
    return {};
  }
  auto entries = fs.list_dir(store.root());
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    fs::path p = store.root() / entry.name;
    if (p.extension() != kEntityExtension) continue;
    std::string stem = p.stem().native();
    if (!text::is_valid_utf8(stem)) continue;
    auto st = fs.lstat(p);
    if (!st || !S_ISREG(st->st_mode)) continue;
    auto loaded = load_entity(lock, stem);
    if (!loaded) return fail(loaded.error());
  }
  return {};
}

Result<void> rotate_snapshot(EntityStore& store, PendingSnapshot& snap) {
  if (auto* file = std::get_if<FileState>(&snap.storage)) {
    // The first backup already holds the file's bytes: rotating would write nothing
    // new and only push the older generation out of the second backup.
    if (file->last_written && file->backup_bytes == file->last_written) return {};
    auto path = entity_path(store, snap.entity);
    if (!path) return fail(std::move(path.error()));
    auto held = lock_entity_file(store.env(), *path);
    if (!held) return fail(std::move(held.error()));
    return rotate_entity_backups(store.env(), *path, *file);
  }
  auto& partition = std::get<PartitionState>(snap.storage);
  return store.partitions()->commit_partition_index(partition);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Store objects

StorePtr new_flat_store(const fs::path& root, StoreEnv env, EntityClassRules rules) {
  return std::make_shared<EntityStore>(StoreKind::flat, root, std::move(env), std::move(rules));
}

const fs::path& store_root(const EntityStore& store) { return store.root(); }

Result<void> writer_stopped_error(const EntityStore& store) {
  if (store.stopped_flag()) return fail(std::string(msg::kWriterStopped));
  return {};
}

// ---------------------------------------------------------------------------------------
// Locking

bool StoreLock::wait_for_pass_end() {
  std::uint64_t seen;
  {
    MutexLock g(store_->signal_mutex_);
    seen = store_->pass_generation_;
  }
  guard_.reset();
  {
    MutexLock g(store_->signal_mutex_);
    while (store_->pass_generation_ == seen) g.wait(store_->signal_);
  }
  guard_.emplace(store_->writer_);
  if (!guard_->poisoned()) return true;
  guard_.reset();
  return false;
}

void StoreLock::signal_pass_end() { store_->notify_pass_end(); }

Result<StoreLock> lock_writer(EntityStore& store) {
  StoreLock lock(store);
  if (lock.poisoned()) return fail(std::string(msg::kStoreLockFailed));
  return lock;
}

Result<void> ensure_writer_running(const StoreLock& lock) {
  if (lock.poisoned()) return fail(std::string(msg::kStoreLockFailed));
  if (lock->stopped) return fail(std::string(msg::kWriterStopped));
  return {};
}

Result<StoreLock> lock_local_store(EntityStore& store) {
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(std::move(running.error()));
  return lock;
}

Result<void> wait_for_flush_idle(StoreLock& lock) {
  while (!lock.poisoned() && lock->flush_in_progress) {
    if (!lock.wait_for_pass_end()) return fail(std::string(msg::kStoreLockFailed));
  }
  return ensure_writer_running(lock);
}

void mark_stopped(StoreLock& lock) {
  lock->stopped = true;
  lock.store().stopped_.store(true, std::memory_order_release);
}

Result<MaintenanceGate> run_when_at_rest(EntityStore& store, bool admit_flat, bool stop_writer,
                                         const std::function<void()>& action) {
  auto lock = lock_local_store(store);
  if (!lock) return fail(std::move(lock.error()));
  const WriterState& state = lock->state();
  const bool refused_kind = store.kind() == StoreKind::flat && !admit_flat;
  if (refused_kind || state.show_opened || state.open_show || state.live_show)
    return MaintenanceGate::show_open;
  const bool unsaved = std::any_of(state.cache.begin(), state.cache.end(),
                                   [](const auto& entry) { return entry.second.pending; });
  if (state.flush_in_progress || state.forced_flush || state.closing || state.last_error || unsaved)
    return MaintenanceGate::saves_busy;
  if (stop_writer) mark_stopped(*lock);
  action();
  return MaintenanceGate::ran;
}

Result<bool> writer_stopped(EntityStore& store) {
  auto lock = lock_writer(store);
  if (!lock) return fail(std::move(lock.error()));
  return lock->state().stopped;
}

// ---------------------------------------------------------------------------------------
// Finding and loading entities

Result<EntityScope> classify_entity(const EntityStore& store, const std::string& entity) {
  if (store.kind() == StoreKind::flat) return EntityScope::flat;
  auto it = store.scopes().find(entity);
  if (it == store.scopes().end()) return fail(msg::kUnclassifiedEntity, entity);
  return it->second;
}

Result<fs::path> entity_path(const EntityStore& store, const std::string& entity) {
  auto scope = classify_entity(store, entity);
  if (!scope) return fail(scope.error());
  std::string name = entity_file_name(entity);
  if (*scope == EntityScope::flat) return store.root() / name;
  if (*scope == EntityScope::global) return store.root() / kGlobalFolder / name;
  return store.root() / kIndexFolder / name;
}

Result<void> check_layout_entity_present(const EntityStore& store, const std::string& entity) {
  if (!store.initial_entities().count(entity)) return {};
  auto path = entity_path(store, entity);
  if (path) {
    auto st = store.files().stat(*path);
    if (st && S_ISREG(st->st_mode)) return {};
  }
  return fail(msg::kMissingFromLayout, entity);
}

std::optional<std::string_view> row_id_view(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  if (text::trim_white_space(id).empty()) return std::nullopt;
  return std::string_view(id);
}

std::optional<std::string> game_session_row_id(const Json& row) {
  auto id = row_id_view(row);
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> row_id(const Json& row) { return game_session_row_id(row); }

std::set<std::string> collect_game_session_ids(const Json& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows)
    if (auto id = game_session_row_id(row)) ids.insert(std::move(*id));
  return ids;
}

Result<EntityCacheEntry*> load_entity(StoreLock& lock, const std::string& entity) {
  EntityStore& store = lock.store();
  WriterState& state = lock.state();
  auto cached = [&](EntityCacheEntry& entry) -> Result<EntityCacheEntry*> {
    if (auto* part = std::get_if<PartitionState>(&entry.storage); part && part->commit_unconfirmed)
      return fail(std::string(msg::kCommitUnconfirmed));
    return &entry;
  };
  if (auto it = state.cache.find(entity); it != state.cache.end()) return cached(it->second);
  if (store.kind() == StoreKind::partitioned && entity != kGameSessionClass) {
    auto sessions = load_entity(lock, std::string(kGameSessionClass));
    if (!sessions) return sessions;
  }
  auto present = check_layout_entity_present(store, entity);
  if (!present) return fail(present.error());
  auto scope = classify_entity(store, entity);
  if (!scope) return fail(scope.error());
  EntityCacheEntry entry;
  if (is_show_scoped(*scope)) {
    auto read = store.partitions()->read_partitioned_entity(store.root(), entity, *scope);
    if (!read) return fail(read.error());
    entry.rows = std::move(read->first);
    entry.storage = std::move(read->second);
  } else {
    auto path = entity_path(store, entity);
    if (!path) return fail(path.error());
    auto held = lock_entity_file(store.env(), *path);
    if (!held) return fail(held.error());
    auto loaded = read_entity_file_with_backups(store.files(), *path);
    held->release();
    if (!loaded) return fail(loaded.error());
    entry.rows = std::move(loaded->rows);
    entry.storage =
        FileState{std::move(loaded->last_written), std::move(loaded->backup_bytes), loaded->rotated_at};
  }
  if (entity == kGameSessionClass)
    state.known_game_session_ids =
        std::make_shared<const std::set<std::string>>(collect_game_session_ids(entry.rows));
  auto rev = state.revisions.find(entity);
  entry.revision = rev == state.revisions.end() ? 0 : rev->second;
  auto [it, inserted] = state.cache.emplace(entity, std::move(entry));
  (void)inserted;
  return cached(it->second);
}

std::optional<ChangedRowPlaces> changed_row_places(const EntityCacheEntry& entry) {
  if (!entry.index.built || entry.index.repeated_ids || entry.index.scan) return std::nullopt;
  ChangedRowPlaces places;
  places.reserve(entry.changed_ids.size());
  for (const auto& id : entry.changed_ids)
    if (auto at = entry.index.find(entry.rows, id)) places.emplace(id, *at);
  return places;
}

tl::expected<void, SaveFailure> save_entity(EntityStore& store, const std::string& entity, const Json& rows,
                                            EntityStorage& storage, const std::set<std::string>& changed_ids,
                                            const KnownIds& known_game_session_ids,
                                            const ChangedRowPlaces* places) {
  if (auto* file = std::get_if<FileState>(&storage)) {
    auto path = entity_path(store, entity);
    if (!path) return tl::unexpected(SaveFailure{path.error()});
    return save_file_entity_detailed(store.env(), *path, rows, *file);
  }
  auto saved = store.partitions()->save_partitioned_entity(entity, rows, std::get<PartitionState>(storage),
                                                           changed_ids, known_game_session_ids, places);
  if (!saved) return tl::unexpected(SaveFailure{saved.error()});
  return {};
}

Result<RowsSnapshot> entity_all_rows_snapshot(EntityStore& store, std::string_view entity) {
  auto lock = lock_local_store(store);
  if (!lock) return fail(lock.error());
  auto entry = load_entity(*lock, std::string(entity));
  if (!entry) return fail(entry.error());
  return RowsSnapshot{(*entry)->rows, (*entry)->revision};
}

// ---------------------------------------------------------------------------------------
// Health

void mark_flush_succeeded(StoreLock& lock) {
  WriterState& state = lock.state();
  std::int64_t now = lock.store().env().clock->now_ms();
  state.last_flush_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  bool any_pending = false;
  for (const auto& [name, entry] : state.cache) any_pending = any_pending || entry.pending;
  if (!any_pending) {
    state.last_error.reset();
    state.consecutive_failures = 0;
  }
}

void record_flush_failure(StoreLock& lock, const std::string& message) {
  lock->last_error = message;
  lock->consecutive_failures = saturating_increment(lock->consecutive_failures);
}

StoreHealth build_store_health(const WriterState& state) {
  StoreHealth health;
  health.revision = state.health_revision;
  for (const auto& [name, entry] : state.cache)
    if (entry.pending) health.pending_entities.push_back(name);
  health.last_flush_at = state.last_flush_at;
  health.last_error = state.last_error;
  health.consecutive_failures = state.consecutive_failures;
  health.live_show = state.live_show;
  return health;
}

Json serialize_store_health(const StoreHealth& health) {
  Json out = Json::object();
  out["revision"] = health.revision;
  Json pending = Json::array();
  for (const auto& name : health.pending_entities) pending.push_back(name);
  out["pendingEntities"] = std::move(pending);
  out["lastFlushAt"] = health.last_flush_at ? Json(*health.last_flush_at) : Json(nullptr);
  out["lastError"] = health.last_error ? Json(*health.last_error) : Json(nullptr);
  out["consecutiveFailures"] = health.consecutive_failures;
  out["liveShow"] = health.live_show ? Json(*health.live_show) : Json(nullptr);
  return out;
}

Result<StoreHealth> store_health_snapshot(EntityStore& store) {
  auto lock = lock_local_store(store);
  if (!lock) return fail(lock.error());
  (*lock)->health_revision = saturating_increment((*lock)->health_revision);
  return build_store_health(lock->state());
}

void emit_local_store_health(EventSink& events, EntityStore& store) {
  auto health = store_health_snapshot(store);
  if (!health) return;
  try {
    (void)events.emit_to_all(kStoreHealthEvent, serialize_store_health(*health));
  } catch (const std::exception&) {
    // A failed emission is dropped: the next health event carries the newer state.
  }
}

// ---------------------------------------------------------------------------------------
// Passes

namespace {

// The writer pass; `final_flush` is the pass of `run_store_writer`, for which a failed
// preload or rotation of an entity with nothing unsaved is recorded in the health but
// does not fail the flush: nothing is left to lose, and a full or read-only disk must
// not keep the program from ending.
Result<StoreHealth> run_writer_pass(EntityStore& store, bool force, bool final_flush) {
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());
  if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());

  // An entity that could not be preloaded had nothing unsaved; for the final flush it
  // only misses its rotation, and what is pending is still saved.
  std::optional<std::string> rotation_error;
  if (force) {
    auto preloaded = preload_entities(lock);
    if (!preloaded && final_flush) {
      rotation_error = preloaded.error();
    } else if (!preloaded) {
      record_flush_failure(lock, preloaded.error());
      return fail(preloaded.error());
    }
  }
  auto snapshots = snapshot_pending_entities(store, lock.state(), force);
  if (snapshots.empty()) {
    if (rotation_error) record_flush_failure(lock, *rotation_error);
    return build_store_health(lock.state());
  }
  lock->flush_in_progress = true;
  lock->forced_flush = force;
  lock.unlock();

  std::vector<SnapshotResult> results;
  results.reserve(snapshots.size());
  try {
    for (auto& snap : snapshots) {
      std::optional<std::string> error;
      if (snap.pending) {
        tl::expected<void, SaveFailure> saved;
        auto* file = std::get_if<FileState>(&snap.storage);
        auto* partitioned = std::get_if<PartitionState>(&snap.storage);
        if (file != nullptr && snap.file_bytes) {
          auto path = entity_path(store, snap.entity);
          if (path)
            saved =
                save_file_entity_detailed(store.env(), *path, snap.rows, *file, std::move(snap.file_bytes));
          else
            saved = tl::unexpected(SaveFailure{path.error()});
        } else if (partitioned != nullptr && snap.plan_error) {
          saved = tl::unexpected(SaveFailure{*snap.plan_error});
        } else if (partitioned != nullptr && snap.partition_plan) {
          auto committed = store.partitions()->commit_planned_save(*partitioned, *snap.partition_plan);
          if (!committed) saved = tl::unexpected(SaveFailure{committed.error()});
        } else {
          saved = save_entity(store, snap.entity, snap.rows, snap.storage, snap.changed_ids,
                              snap.known_game_session_ids);
        }
        if (!saved) error = saved.error().message;
      }
      bool rotation_only = false;
      if (!error && force) {
        if (auto rotated = rotate_snapshot(store, snap); !rotated) error = std::move(rotated.error());
        rotation_only = error.has_value() && !snap.pending;
      }
      results.push_back(SnapshotResult{snap.entity, std::move(snap.storage), snap.revision, std::move(error),
                                       rotation_only});
    }
  } catch (...) {
    // The cache must get its storage back whatever happened: a state left moved-from
    // would take the next save for the first one of an empty class.
    if (auto back = lock_writer(store)) {
      for (std::size_t i = 0; i < snapshots.size(); ++i) {
        auto it = (*back)->cache.find(snapshots[i].entity);
        if (it == (*back)->cache.end()) continue;
        it->second.storage =
            i < results.size() ? std::move(results[i].storage) : std::move(snapshots[i].storage);
        it->second.pending = true;
      }
      (*back)->flush_in_progress = false;
      (*back)->forced_flush = false;
    }
    store.notify_pass_end();
    throw;
  }

  StoreLock again(store);
  if (again.poisoned()) {
    // Nobody can use a poisoned store, but its waiters must still wake and see that.
    store.notify_pass_end();
    return fail(std::string(msg::kStoreLockFailed));
  }
  std::optional<std::string> pass_error;
  for (auto& result : results) {
    auto it = again->cache.find(result.entity);
    if (it == again->cache.end()) continue;  // nothing evicts during a pass
    EntityCacheEntry& entry = it->second;
    entry.storage = std::move(result.storage);
    if (result.error && result.rotation_only && final_flush) {
      // Left as it is: the rows are saved; only the backups could not move on.
      rotation_error = result.error;
    } else if (result.error) {
      // A failed rotation of rows that were already saved fails the pass but leaves
      // nothing unsaved: marking them pending would hold the exit for a write that
      // has nothing to write.
      if (!result.rotation_only) entry.pending = true;
      pass_error = result.error;
    } else if (entry.revision == result.revision) {
      entry.pending = false;
      entry.changed_ids.clear();
    }
  }
  again->flush_in_progress = false;
  again->forced_flush = false;
  again.signal_pass_end();
  if (pass_error) {
    record_flush_failure(again, *pass_error);
    return fail(*pass_error);
  }
  mark_flush_succeeded(again);
  // After the clearing above, so the health still tells why the backups are old.
  if (rotation_error) record_flush_failure(again, *rotation_error);
  return build_store_health(again.state());
}

}  // namespace

Result<StoreHealth> writer_pass(EntityStore& store, bool force) {
  return run_writer_pass(store, force, false);
}

Result<StoreHealth> run_store_writer(EntityStore& store) {
  StoreLock lock(store);
  if (lock.poisoned()) return fail(std::string(msg::kStoreLockFailed));
  while (lock->flush_in_progress)
    if (!lock.wait_for_pass_end()) return fail(std::string(msg::kStoreLockFailed));
  if (lock->stopped) return build_store_health(lock.state());
  if (lock->closing) {
    bool any_pending = false;
    for (const auto& [name, entry] : lock->cache) any_pending = any_pending || entry.pending;
    if (!any_pending) return build_store_health(lock.state());
  }
  lock->closing = true;
  lock.unlock();
  auto pass = run_writer_pass(store, true, true);
  if (pass) return pass;
  auto relock = lock_local_store(store);
  if (!relock) return fail(relock.error());
  (*relock)->closing = false;
  return pass;
}

Result<void> flush_local_store_blocking(EntityStore* store, EventSink& events) {
  if (store == nullptr) return {};
  auto flushed = run_store_writer(*store);
  emit_local_store_health(events, *store);
  if (!flushed) return fail(flushed.error());
  return {};
}

Result<void> reset_for_new_producer_window(EntityStore& store) {
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());
  if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());
  lock->closing = false;
  lock->live_show.reset();
  lock->open_show.reset();
  return {};
}

WriterThread::~WriterThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A thread cannot join itself: should its owner ever go on the writer thread, the
  // thread is only asked to stop, and ends once the call under way returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

WriterThread spawn_writer_thread(std::weak_ptr<EntityStore> store, std::shared_ptr<EventSink> events,
                                 std::chrono::milliseconds interval, WriterSleep sleep) {
  return WriterThread(std::jthread([store = std::move(store), events = std::move(events), interval,
                                    sleep = std::move(sleep)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (sleep) {
        sleep(interval, stop);
      } else {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock<std::mutex> held(mutex);
        woken.wait_for(held, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      StorePtr strong = store.lock();
      if (!strong) return;
      try {
        (void)writer_pass(*strong, false);
        if (events) emit_local_store_health(*events, *strong);
      } catch (...) {
        report_panic(panic_info_from_current_exception());
      }
    }
  }));
}

}  // namespace zdz::store
