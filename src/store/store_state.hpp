#pragma once
// Inside the store module: the store object, the writer state behind its lock, and the
// operations the writer and the mutations share. Other subsystems never include it: they
// use store.hpp and the plain-function headers of the layout and the migration (layout.hpp,
// split_stage.hpp); the store's own tests look in here.
//
// Lock order: the store lock (`EntityStore::writer_`), then the flush signal's own
// mutex (held only to bump or read the pass generation), then file locks in .locks.
// The file locks of a writer pass are taken without the store lock.

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync.hpp"
#include "store/partition_store.hpp"
#include "store/store.hpp"

namespace zdz::store {

// How a step of the store that writes a file fails: the sentence, and whether the file
// may already hold the new bytes (its folder sync failed after the rename), so that the
// caller does not take it for unchanged.
struct SaveFailure {
  std::string message;
  bool file_may_have_changed = false;
};

}  // namespace zdz::store

namespace zdz {

// The sentence alone, as the error of a `Result`.
inline Failure fail(store::SaveFailure failure) { return Failure(std::move(failure.message)); }

}  // namespace zdz

namespace zdz::store {

enum class StoreKind { flat, partitioned };

// Show-scoped entities keep a `PartitionState` (partition_store.hpp).
using EntityStorage = std::variant<FileState, PartitionState>;

// The ids of the GameSession rows; replaced whole, never edited in place.
using KnownIds = std::shared_ptr<const std::set<std::string>>;

// Where each row id sits in an entity's rows, kept with the rows so a put finds its row
// without reading the whole class. Ids given twice (a file edited by hand) keep the
// last position, as a put reads them; a patch reads the first, so with repeats the
// patch scans instead. The table holds positions only, found by a hash of the id and
// checked against the row's own id: no id is held a second time. Every row it names
// keeps its id for as long as the index is built (a put replaces a row by one of the
// same id, a patch never writes one); rows that go are taken out of it (`remove`), and
// whatever else moves rows invalidates it.
struct RowIndex {
  // A slot whose row went: lookups pass over it, the next growth drops it.
  static constexpr std::uint32_t kGone = 0xffffffffu;
  struct Slot {
    std::uint32_t tag = 0;       // the id's hash, high half
    std::uint32_t position = 0;  // the row's position + 1; 0: free; kGone: went
  };
  std::vector<Slot> slots;  // a power of two long, at most half full (gone ones count)
  std::size_t count = 0;
  std::size_t gone = 0;
  bool built = false;
  bool repeated_ids = false;
  // A class beyond what a slot can name is looked up by scanning its rows.
  bool scan = false;

  std::size_t size() const { return count; }
  std::optional<std::size_t> find(const Json& rows, std::string_view id) const;
  // Makes `id` name `position`; every other position named must hold a row already.
  // True when the id was named before.
  bool assign(const Json& rows, std::string_view id, std::size_t position);
  // Before the rows at `removals` (ascending, each holding its row still) are taken out:
  // their ids leave, and every later row's place moves down past them.
  void remove(const Json& rows, const std::vector<std::size_t>& removals);

  void invalidate() {
    std::vector<Slot>().swap(slots);
    count = 0;
    gone = 0;
    built = false;
    repeated_ids = false;
    scan = false;
  }
};

// Each row's canonical bytes, kept with the rows of a single-file entity so a save
// joins them instead of writing every row again. A row's text lies in `joined` (the
// bytes of the last join, after a load the file's own bytes, shared with the file
// state) or, for a row changed since, in `own`: the rows' texts are held once.
struct RowTexts {
  struct Text {
    std::size_t offset = 0;  // kOwn: the text is `own[size]`
    std::size_t size = 0;
  };
  static constexpr std::size_t kOwn = static_cast<std::size_t>(-1);

  SharedBytes joined;
  std::vector<Text> texts;
  std::vector<std::string> own;
  // `joined` is exactly the array of `texts` in order: the next join is `joined` itself.
  bool whole = false;
  bool built = false;

  std::size_t size() const { return texts.size(); }
  std::string_view text(std::size_t i) const {
    const Text& t = texts[i];
    if (t.offset == kOwn) return own[t.size];
    return std::string_view(*joined).substr(t.offset, t.size);
  }
  void replace(std::size_t i, std::string text) {
    whole = false;
    Text& t = texts[i];
    if (t.offset == kOwn) {
      own[t.size] = std::move(text);
      return;
    }
    t = Text{kOwn, own.size()};
    own.push_back(std::move(text));
  }
  void push_back(std::string text) {
    whole = false;
    texts.push_back(Text{kOwn, own.size()});
    own.push_back(std::move(text));
  }
  // Keeps the texts whose positions `removals` (ascending) does not name.
  void remove(const std::vector<std::size_t>& removals) {
    if (removals.empty()) return;
    whole = false;
    std::size_t r = 0, out = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (r < removals.size() && removals[r] == i) {
        ++r;
        continue;
      }
      texts[out++] = texts[i];
    }
    texts.resize(out);
  }

  void invalidate() {
    joined.reset();
    std::vector<Text>().swap(texts);
    std::vector<std::string>().swap(own);
    whole = false;
    built = false;
  }
};

struct EntityCacheEntry {
  Json rows = Json::array();
  EntityStorage storage;
  std::uint64_t revision = 0;
  std::set<std::string> changed_ids;
  bool pending = false;
  // Both follow `rows`: every change of the rows either updates them or invalidates them.
  RowIndex index;
  RowTexts texts;
};

struct WriterState {
  std::optional<std::uint64_t> last_flush_at;
  std::optional<std::string> last_error;
  std::optional<std::string> live_show;
  std::uint64_t health_revision = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> open_show;
  // Ordered by name, so passes run and report in a fixed order.
  std::map<std::string, EntityCacheEntry> cache;
  std::map<std::string, std::uint64_t> revisions;
  KnownIds known_game_session_ids = std::make_shared<const std::set<std::string>>();
  bool flush_in_progress = false;
  bool forced_flush = false;
  bool closing = false;
  bool show_opened = false;
  bool stopped = false;
};

// Where the partitioned layout plugs into the writer: reading and saving show-scoped
// entities and the forced-pass commit of their index. A flat store has none.
class PartitionedLayout {
 public:
  virtual ~PartitionedLayout() = default;
  virtual Result<std::pair<Json, PartitionState>> read_partitioned_entity(const fs::path& root,
                                                                          const std::string& entity,
                                                                          EntityScope scope) = 0;
  virtual Result<void> save_partitioned_entity(const std::string& entity, const Json& rows,
                                               PartitionState& state,
                                               const std::set<std::string>& changed_ids,
                                               const KnownIds& known_game_session_ids,
                                               const ChangedRowPlaces* places) = 0;
  virtual Result<void> commit_partition_index(PartitionState& state) = 0;
  // The writer pass's save in its two steps (see plan_partitioned_save).
  virtual Result<std::shared_ptr<PlannedPartitionSave>> plan_partitioned_save(
      PartitionState& state, const Json& rows, const std::set<std::string>& changed_ids,
      const KnownIds& known_game_session_ids, const ChangedRowPlaces* places) = 0;
  virtual Result<void> commit_planned_save(PartitionState& state, PlannedPartitionSave& plan) = 0;
};

class StoreLock;

// One write waiting for its pass, held by the queue until answered.
struct QueuedWrite {
  std::string entity;
  EntityMutation mutation;
  bool durable = false;
  std::optional<std::string> source;
  std::shared_ptr<EventSink> events;
  std::optional<Result<MutationResult>> result;
  MutationDone done;
};

// The writes that arrived while a pass ran, taken whole by the next one. Passes run one
// at a time, on whichever thread took them up: the one that a pushed write asked for
// (`run_due_passes`) or one that waits for its writes' answers and finds no pass
// running. Nobody waits for a pass that no thread runs, so the passes never need a
// thread beside the ones that run them. Writes are answered in the order they were
// queued, so one count tells who is done.
class WriteQueue {
 public:
  using Writes = std::vector<std::unique_ptr<QueuedWrite>>;
  // Applies and answers every write it is handed (throws nothing).
  using Pass = std::function<void(Writes&)>;
  struct Queued {
    std::uint64_t ticket = 0;
    // No pass ran or was due: the caller sees that `run_due_passes` is called (or waits
    // for the write, which runs it).
    bool start_pass = false;
  };
  Queued push(std::unique_ptr<QueuedWrite> write) ZDZ_EXCLUDES(mutex_);
  // Runs passes until nothing is queued; returns at once when a waiter took the due
  // passes over, or a pass already runs elsewhere.
  void run_due_passes(const Pass& pass) ZDZ_EXCLUDES(mutex_);
  // Returns once the write of `ticket` is answered. It waits only while another thread
  // runs a pass; otherwise it runs the passes itself.
  void wait_answered(std::uint64_t ticket, const Pass& pass) ZDZ_EXCLUDES(mutex_);
  // The ticket of the last write queued so far.
  std::uint64_t issued() ZDZ_EXCLUDES(mutex_);

 private:
  enum class Runner : unsigned char { none, due, running };
  // Runs passes until nothing is queued; the caller has set `runner_` to running.
  void drain(const Pass& pass) ZDZ_EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable answered_;
  Writes waiting_ ZDZ_GUARDED_BY(mutex_);
  std::uint64_t issued_ ZDZ_GUARDED_BY(mutex_) = 0;
  std::uint64_t finished_ ZDZ_GUARDED_BY(mutex_) = 0;
  Runner runner_ ZDZ_GUARDED_BY(mutex_) = Runner::none;
};

class EntityStore {
 public:
  EntityStore(StoreKind kind, fs::path root, StoreEnv env, EntityClassRules rules)
      : kind_(kind), root_(std::move(root)), env_(std::move(env)), rules_(std::move(rules)) {}
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  StoreKind kind() const { return kind_; }
  const fs::path& root() const { return root_; }
  const StoreEnv& env() const { return env_; }
  files::FileOps& files() const { return *env_.files; }
  const EntityClassRules& rules() const { return rules_; }
  const std::map<std::string, EntityScope>& scopes() const { return scopes_; }
  const std::set<std::string>& initial_entities() const { return initial_entities_; }
  PartitionedLayout* partitions() const { return partitions_.get(); }
  WriteQueue& write_queue() { return write_queue_; }
  bool stopped_flag() const { return stopped_.load(std::memory_order_acquire); }

  // Wakes every waiter of the pass end.
  void notify_pass_end() {
    {
      MutexLock g(signal_mutex_);
      ++pass_generation_;
    }
    signal_.notify_all();
  }

  // For the partitioned layout: installs the scopes of the class rules, the listed
  // classes and the seam.
  void set_partitioned(std::set<std::string> initial_entities,
                       std::unique_ptr<PartitionedLayout> partitions) {
    scopes_ = rules_.scopes();
    initial_entities_ = std::move(initial_entities);
    partitions_ = std::move(partitions);
  }

 private:
  friend class StoreLock;
  friend void mark_stopped(StoreLock& lock);

  StoreKind kind_;
  fs::path root_;
  StoreEnv env_;
  EntityClassRules rules_;
  std::map<std::string, EntityScope> scopes_;
  std::set<std::string> initial_entities_;
  std::unique_ptr<PartitionedLayout> partitions_;

  PoisonableMutex writer_;
  WriterState state_ ZDZ_GUARDED_BY(writer_);
  std::atomic<bool> stopped_{false};

  // The end of every pass bumps `pass_generation_`; waiters compare it with the value
  // they read while they held the store lock, so no wake-up is lost.
  Mutex signal_mutex_;
  std::condition_variable signal_;
  std::uint64_t pass_generation_ ZDZ_GUARDED_BY(signal_mutex_) = 0;

  WriteQueue write_queue_;
};

// The store lock, with access to the writer state. Made in place it is the scoped
// capability the analysis follows: it waits for the lock and holds it, poisoned or not
// (`poisoned()` tells; the holder then answers "Local store lock failed"). Moved out of a
// function (`lock_writer`) it still holds the lock, but the analysis follows it no more.
class ZDZ_SCOPED_CAPABILITY StoreLock {
 public:
  explicit StoreLock(EntityStore& store) ZDZ_ACQUIRE(store.writer_) : store_(&store) {
    guard_.emplace(store.writer_);
  }
  StoreLock(StoreLock&& other) noexcept : store_(other.store_) {
    if (other.guard_) guard_.emplace(std::move(*other.guard_));
    other.guard_.reset();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() ZDZ_RELEASE() {}

  EntityStore& store() const { return *store_; }
  // Only while the lock is held: every path to the writer state passes here.
  WriterState& state() const {
    assert(held());
    store_->writer_.assert_held();
    return store_->state_;
  }
  WriterState* operator->() const { return &state(); }
  bool held() const { return guard_.has_value(); }
  // True when a holder left by exception before this lock was taken (or taken again).
  bool poisoned() const { return !guard_ || guard_->poisoned(); }
  void unlock() ZDZ_RELEASE() { guard_.reset(); }

  // Waits, with the lock released, until the pass that runs now has ended; then holds
  // the lock again. False when the lock came back poisoned (nothing held then).
  bool wait_for_pass_end();
  // Wakes every waiter of the pass end (called with the lock held).
  void signal_pass_end();

 private:
  EntityStore* store_;
  std::optional<PoisonGuard> guard_;
};

// The store lock without the stop check: "Local store lock failed" when poisoned.
Result<StoreLock> lock_writer(EntityStore& store);
// The store lock for store work: also fails once maintenance stopped the writer.
Result<StoreLock> lock_local_store(EntityStore& store);
// Whether the lock serves store work: "Local store lock failed" when it came (or came
// back) poisoned, the stop message once maintenance stopped the writer. A caller that
// fails returns, and its lock goes with it.
Result<void> ensure_writer_running(const StoreLock& lock);
// Once no writer pass is saving, `ensure_writer_running`'s answer.
Result<void> wait_for_flush_idle(StoreLock& lock);
// Sets the stop flags of the writer state and of the store (maintenance).
void mark_stopped(StoreLock& lock);

Result<EntityScope> classify_entity(const EntityStore& store, const std::string& entity);
Result<fs::path> entity_path(const EntityStore& store, const std::string& entity);
Result<void> check_layout_entity_present(const EntityStore& store, const std::string& entity);
Result<EntityCacheEntry*> load_entity(StoreLock& lock, const std::string& entity);

std::optional<std::string> game_session_row_id(const Json& row);
// The same id without a copy; it lives as long as the row.
std::optional<std::string_view> row_id_view(const Json& row);
std::set<std::string> collect_game_session_ids(const Json& rows);

// The writer's one save: the single-file branch for global and flat entities, the
// partitioned layout for show-scoped ones. Called without the store lock by passes, with
// it by durable mutations.
// `places`, when given, tells where the changed rows stand (see save_partitioned_entity).
tl::expected<void, SaveFailure> save_entity(EntityStore& store, const std::string& entity, const Json& rows,
                                            EntityStorage& storage, const std::set<std::string>& changed_ids,
                                            const KnownIds& known_game_session_ids,
                                            const ChangedRowPlaces* places = nullptr);
// Where the entry's changed rows stand, from its kept row index; nothing while the index
// is not built or holds repeated ids.
std::optional<ChangedRowPlaces> changed_row_places(const EntityCacheEntry& entry);

// The bytes of a single-file entity's file, joined from the entry's kept row texts
// (made first when the entry keeps none); the texts then lie in the very buffer answered.
Result<SharedBytes> entry_file_bytes(EntityCacheEntry& entry);

void mark_flush_succeeded(StoreLock& lock);
void record_flush_failure(StoreLock& lock, const std::string& message);
StoreHealth build_store_health(const WriterState& state);

// The single-file save with the cause of a failure kept apart (see SaveFailure).
// `prepared`, when given, is the canonical text of `rows` already made.
tl::expected<void, SaveFailure> save_file_entity_detailed(const StoreEnv& env, const fs::path& file,
                                                          const Json& rows, FileState& state,
                                                          SharedBytes prepared = {});

}  // namespace zdz::store
