#pragma once
// Saving and loading per-show entities of the partitioned layout, with the index file
// as the single commit point: new generation files are written first, the index file is
// replaced last, so readers see either the old or the new set of partitions.
//
// `PartitionState` is the cached state of one per-show entity (in the writer cache, or
// owned by a caller of `save_partitions` for one save). One save at a time per state:
// the writer guarantees it for cached entities.
//
// Locks: the saves hold the index file's lock (`lock_entity_file` on index/<Entity>.json)
// around the index replace and the deletion of superseded files; the rotation of the
// index backups takes and releases it itself, before. Readers take no lock, but for the
// last try of a read overtaken by commits. Generation files need none: each is created
// once under a fresh UUID name.
//
// All blocking, on the caller's thread. Errors are whole sentences (messages.hpp)
// or the system's text.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/partition_files.hpp"
#include "store/partition_manifest.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// The ids of the GameSession rows; replaced whole, never edited in place.
using KnownIds = std::shared_ptr<const std::set<std::string>>;

struct PartitionState {
  fs::path root;  // the partitioned store folder
  std::string entity;
  EntityScope scope = EntityScope::game_session;
  Manifest manifest;  // what the index file holds now (as loaded, later as committed)
  // The index file's bytes and its first backup's, as far as this process knows;
  // `last_written` is absent when the index file did not exist at load time.
  FileState index_file;
  // The load, later the last rotation of the index backups (the 60-second rule).
  std::chrono::steady_clock::time_point index_rotated_at{};
  std::optional<Manifest> manifest_bak;   // what index/<Entity>.json.bak holds
  std::optional<Manifest> manifest_bak1;  // what index/<Entity>.json.bak.1 holds
  // Generations named by the backup manifests: their files are never deleted.
  std::set<std::string> retained_generations;
  RowMembership membership;  // committed row id -> partition
  // For each part of `manifest`, in its order, where its rows stand in `manifest.order`,
  // in file order. The rows themselves are the entity's own (the writer's cache holds
  // them once): the rows the last save committed stand at these places.
  std::vector<std::vector<std::size_t>> part_positions;
  KnownIds known_shows_at_save;  // the known shows of the last successful save; null after a load
  // Where each part's text lies in `index_file.last_written`, in manifest order. Valid
  // only while those bytes are exactly what `serialize_partition_index(manifest)` gives
  // and the parts ascend by key: a save that changes rows within their parts then
  // writes the index file by splicing the new parts' texts into the kept bytes.
  std::vector<IndexSpan> index_spans;
  bool index_spans_valid = false;
  // Set when the kept bytes were found to be no such serialization, so the general save
  // runs without the check until the index file is next written.
  bool index_spans_refused = false;
  // Set when the index file could not be replaced after new generation files were
  // written; from then on every save of this state is refused.
  bool commit_unconfirmed = false;
};

// "Partition commit could not be confirmed; ..." when the flag is set.
Result<void> check_commit_confirmed(bool commit_unconfirmed);

// Where the changed rows of a save stand in its rows, as the caller keeps track of them:
// each changed id the rows hold, with its position.
using ChangedRowPlaces = std::unordered_map<std::string, std::size_t>;

// The partitioned branch of the writer's save. Re-assigns only the rows of
// `changed_ids` while the known shows are those of the last save (every row otherwise);
// a row of an unknown show goes to the global partition. Writes a generation file for
// each partition whose rows changed, then the index file; on success updates `state`.
// A failed index replace sets `commit_unconfirmed` and answers its error.
// `changed_ids` names every row put, patched or deleted since the state's last save: the
// other rows are the committed ones, in their committed order. With `places`, a change
// in which no committed row moves or changes its part (rows going, rows changed in place,
// new rows at the end, into their part or a part of their own) is planned and written
// from the parts it touches, without reading the other rows; so is such a change while
// new shows became known, when no row of the global part belongs to one of them and no
// part is of a show no longer known.
Result<void> save_partitioned_entity(const StoreEnv& env, PartitionState& state, const Json& rows,
                                     const std::set<std::string>& changed_ids,
                                     const KnownIds& known_game_session_ids,
                                     const ChangedRowPlaces* places = nullptr);

// The same save in two steps, for the writer pass: the plan reads the rows (under the
// store lock) and leaves what is to be written, the commit then writes it (without the
// lock), so the pass never holds a copy of the rows. One plan is committed once, to the
// state it was planned on, with nothing else saving that state in between.
struct PlannedPartitionSave;
Result<std::shared_ptr<PlannedPartitionSave>> plan_partitioned_save(PartitionState& state, const Json& rows,
                                                                    const std::set<std::string>& changed_ids,
                                                                    const KnownIds& known_game_session_ids,
                                                                    const ChangedRowPlaces* places = nullptr);
Result<void> commit_planned_save(const StoreEnv& env, PartitionState& state, PlannedPartitionSave& plan);

// Rotates the index file's backups from memory (.json.bak -> .json.bak.1, the index file
// -> .json.bak), shifts the cached backup manifests and deletes the partition files that
// fell out of the backups. Nothing to do while the index file was never written.
Result<void> commit_partition_index(const StoreEnv& env, PartitionState& state);

struct LoadedPartitionedEntity {
  Json rows = Json::array();  // in manifest order
  PartitionState state;
};

// The full, checked read of one per-show entity with a fresh state: creates root/index,
// refuses generation files without an index file ("Missing manifest for existing
// partition generations."), never falls back to the index file's backups (their
// manifests only name the generations to keep). Overtaken by a commit, it reads the new
// index file; the last of its tries holds the index file's lock ("Cannot lock ..." when
// that cannot be had). `rows_only`: the same reads and checks for a caller that only
// wants the rows, whose state is left without the backups' manifests and the row
// places a save needs.
Result<LoadedPartitionedEntity> read_partitioned_entity(const StoreEnv& env, const fs::path& root,
                                                        const std::string& entity, EntityScope scope,
                                                        bool rows_only = false);

// Saves all rows of one per-show entity outside the writer cache, with the same commit
// as the writer's save. Refuses when the index file changed since `state` was read
// ("Partition manifest changed; reopen store before saving."). Rows of shows without a
// GameSession row go to the global partition.
Result<void> save_partitions(const StoreEnv& env, PartitionState& state, const Json& rows);

}  // namespace zdz::store
