#pragma once
// The partition files of per-show entities: reading one with every check, loading all
// partitions of a manifest, the scan for generation files, the create-new write of a new
// generation, the deletion of superseded files, the check that an entity of the active
// layout has its file, and the query that reads only the partitions that can match.
//
// A partition file is written once under a fresh generation name and never changed; the
// index file is the single commit point (the saving is the store writer's). Nothing here
// takes a lock: readers rely on index files being replaced atomically and partition files
// being immutable; callers that replace or delete hold the index file's lock.
//
// Plain blocking functions; no state, any thread. The first failure is returned as one
// sentence (messages.hpp), the JSON reader's complaint or the system's text.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/partition_manifest.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// Creates `dir` with its missing parents; an existing folder is fine. A new folder's own
// name must last too, or the files later synced inside it could vanish with it: each
// folder made is synced into its parent.
inline Result<void> make_folders(files::FileOps& fs, const fs::path& dir) {
  auto made = files::create_folders(fs, dir, files::FolderSync::kSync);
  if (!made) return fail(made.error());
  return {};
}

// Folders made for a batch of files, each synced into its parent once the batch is
// written, rather than once per folder made: what the files' commit point relies on
// lasts all the same, with one sync for a parent that gained many folders.
class FolderBatch {
 public:
  // `make_folders` without the syncs, which `sync` does.
  Result<void> make(files::FileOps& fs, const fs::path& dir) {
    auto made = files::create_folders(fs, dir, made_);
    if (!made) return fail(made.error());
    return {};
  }
  // True when `dir` is a folder this batch made since its last sync.
  bool made(const fs::path& dir) const { return std::find(made_.begin(), made_.end(), dir) != made_.end(); }
  // Syncs the parent of every folder made so far, each parent once, innermost first.
  Result<void> sync(files::FileOps& fs) {
    std::vector<fs::path> synced;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      fs::path parent = it->parent_path();
      if (std::find(synced.begin(), synced.end(), parent) != synced.end()) continue;
      if (auto done = files::fsync_parent(fs, *it); !done) return fail(done.error());
      synced.push_back(std::move(parent));
    }
    made_.clear();
    return {};
  }

 private:
  std::vector<fs::path> made_;
};

// True for the refusals of `read_partition_file` when the partition's file is gone: what
// a reader meets when a save commits and deletes the files it replaced meanwhile.
bool is_missing_partition(std::string_view error);

// The rows of `part` (a JSON array), checked in this order: the path rules ("Invalid
// partition manifest path."), the file's own metadata ("Missing partition file: {system
// text}"), a folder or a link ("Invalid partition file type."), the read (system text),
// the SHA-256 of the bytes ("Partition content checksum mismatch."), the JSON array (the
// reader's complaint), the row ids ("Invalid partition row id.") against the part's
// ("Partition IDs disagree with its manifest.").
Result<Json> read_partition_file(files::FileOps& fs, const fs::path& root, std::string_view entity,
                                 const Part& part);

struct LoadedPartitions {
  Json rows = Json::array();  // every row, in the manifest's order
};

// Reads every part of `manifest` and checks that together they are exactly the rows of
// `order`, each in the partition of its show: "Duplicate partition in manifest.",
// "Duplicate ID across partitions.", "Partition manifest order count mismatch.",
// "Partition manifest contains duplicate or unknown ID.", "Manifest partitions disagree
// with row scopes." (rows of the global part may name any show), first error wins.
// The files are read and parsed through `parallel` (see `StoreEnv`) when it is given.
Result<LoadedPartitions> load_partitions_for_manifest(
    files::FileOps& fs, const fs::path& root, const std::string& entity, EntityScope scope,
    const Manifest& manifest, const std::function<void(std::vector<std::function<void()>>&)>& parallel = {});

// The canonical text of the rows `load_partitions_for_manifest` would give, when every
// file of the manifest is the canonical text of its rows and passes every one of that
// load's checks: `[`, the rows in the manifest's order, `]`, with no row built. None
// when any check fails or any file is not canonical (or that is not sure): that load
// then tells what it finds.
std::optional<std::string> manifest_rows_text(
    files::FileOps& fs, const fs::path& root, const std::string& entity, EntityScope scope,
    const Manifest& manifest, const std::function<void(std::vector<std::function<void()>>&)>& parallel = {});

// True when any generation file of `entity` (<Entity>.<uuid in any text form>.json) lies
// in root/global or a show folder of root/shows; the files are not read. Missing folders
// are no error; a folder that exists but cannot be listed gives the system's text.
Result<bool> list_partition_generations(files::FileOps& fs, const fs::path& root, std::string_view entity);

// The folders `list_partition_generations` looks in, each listed once, in the order it
// looks: a read of many classes asks of these listings instead of listing every folder
// again for each class.
struct GenerationFolders {
  std::optional<std::string> shows_error;  // the shows folder could not be listed
  std::vector<Result<std::vector<files::DirEntry>>> listings;
};
GenerationFolders list_generation_folders(files::FileOps& fs, const fs::path& root);

// `list_partition_generations` of `entity`, answered from `folders`.
Result<bool> has_partition_generations(const GenerationFolders& folders, std::string_view entity);

// Creates the generation file `path` with `bytes` (create-new, so an existing name is
// never overwritten), fsyncs it and then its folder. A path without a folder: "Missing
// generation directory" (after the write, which then stays unreferenced).
Result<void> write_generation_file(files::FileOps& fs, const fs::path& path, std::string_view bytes);

// What `serialize_entity_rows` gives for the array of the rows at `rows`, without a copy
// of any row.
Result<std::string> serialize_row_refs(const std::vector<const Json*>& rows);

// Deletes the files of `to_delete`, in order, except generations in `retained` or named
// by a part of `current`. A missing file counts as deleted; any other failure stops the
// walk with the system's text (later parts stay).
Result<void> delete_superseded_partitions(files::FileOps& fs, const fs::path& root, std::string_view entity,
                                          const std::vector<Part>& current,
                                          const std::set<std::string>& retained,
                                          const std::vector<Part>& to_delete);

// The fields a scoped query may ask: `id`, `session_id`, `game_session_id`.
bool is_scoped_query_field(std::string_view field);

// The match rule of a query on field F for value V: a row matches when F is a text equal
// to V, or F is present and neither text nor null, or F is `id` and the row has no text id.
bool query_row_matches(const Json& row, std::string_view field, std::string_view value);

// The matching rows of a per-show class in the manifest's order, reading only the
// partitions that can hold them (by the listed ids for `id`, by the show for the class's
// show field). "Invalid local scoped query." for a class that is no store identifier, a
// field not allowed or an empty value; "Missing manifest for existing partitions." when
// generation files exist without an index file; no rows when not even the index folder
// exists; "Duplicate scoped record." and "Scoped manifest omitted a record." for rows the
// manifest does not account for; and the reading errors.
Result<Json> scoped_manifest_query(files::FileOps& fs, const fs::path& root, const std::string& entity,
                                   EntityScope scope, std::string_view field, std::string_view value);

}  // namespace zdz::store
