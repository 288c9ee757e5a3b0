// Partition files: reading with every check, loading a manifest's partitions, the
// generation scan, generation writes, deletion of superseded files and the scoped query.

#include "store/partition_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace {

// <entity>.<uuid in any form>.json
bool is_generation_file_name(std::string_view name, std::string_view entity) {
  const std::size_t tail = kEntityExtension.size();
  // The length test comes first so that the index and the cut below stay in range and the middle
  // part holds at least one character. With entity "Note" and the extension ".json", a name needs
  // at least 11 characters, so the plain "Note.json" with 9 is refused here.
  if (name.size() <= entity.size() + 1 + tail) return false;
  if (!name.starts_with(entity) || name[entity.size()] != '.' || !name.ends_with(kEntityExtension))
    return false;
  // What lies between the entity's dot and the extension must be a UUID and nothing else. The dot
  // test above keeps one entity from claiming another's files: for "Note", the name
  // "NoteTag.<uuid>.json" has a 'T' where the dot belongs.
  std::string_view middle = name.substr(entity.size() + 1, name.size() - entity.size() - 1 - tail);
  return parse_uuid(middle).has_value();
}

}  // namespace

bool is_missing_partition(std::string_view error) {
  constexpr std::string_view kPrefix = "Missing partition file: ";
  // Ties the literal to the message text that `read_partition_file` puts before the system's
  // words. If the two drifted apart, the retry in `scoped_manifest_query` would no longer
  // recognise a file that went away, so the build stops instead.
  static_assert(msg::kMissingPartitionFile.substr(0, kPrefix.size()) == kPrefix);
  // The file may also go between its metadata and its read.
  return error.starts_with(kPrefix) || error == files::io_error_from_errno(ENOENT).message;
}

Result<Json> read_partition_file(files::FileOps& fs, const fs::path& root, std::string_view entity,
                                 const Part& part) {
  auto path = partition_file_path(root, entity, part);
  if (!path) return fail(std::move(path.error()));
  // The link itself is examined, not its target, so that a link in place of a partition file is
  // refused below rather than followed.
  auto meta = fs.lstat(*path);
  if (!meta) return fail(msg::kMissingPartitionFile, meta.error().message);
  if (S_ISDIR(meta->st_mode) || S_ISLNK(meta->st_mode))
    return fail(std::string(msg::kInvalidPartitionFileType));
  auto bytes = files::read_file(fs, *path);
  if (!bytes) return fail(bytes.error());
  // The digest is compared before parsing, so the JSON reader sees just the bytes that the
  // manifest names; a damaged file is reported as a checksum mismatch and not as a syntax error.
  if (crypto::sha256_hex(*bytes) != part.sha256) return fail(std::string(msg::kPartitionChecksumMismatch));
  auto rows = json::parse(*bytes);
  if (!rows) return fail(std::move(rows.error()));
  if (!rows->is_array()) return fail(json::invalid_type(*rows, "a sequence"));
  auto ids = partition_row_ids(*rows);
  if (!ids) return fail(std::move(ids.error()));
  // The comparison includes the order: a file holding the right rows in another sequence than the
  // part lists is refused. `scan_partition_file` relies on the same rule when it compares ids by
  // position.
  if (*ids != part.ids) return fail(std::string(msg::kPartitionIdsDisagree));
  return std::move(*rows);
}

Result<LoadedPartitions> load_partitions_for_manifest(
    files::FileOps& fs, const fs::path& root, const std::string& entity, EntityScope scope,
    const Manifest& manifest, const std::function<void(std::vector<std::function<void()>>&)>& parallel) {
  // Each file is read, digested and parsed on its own; only what comes after needs them
  // all. The errors are taken in the manifest's order, so the first one still wins.
  std::vector<Result<Json>> read(manifest.parts.size(), fail(std::string()));
  std::vector<std::function<void()>> jobs;
  jobs.reserve(manifest.parts.size());
  for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
    // `i` is captured by value and each job writes its own element of `read`, so the jobs need no
    // lock. The rest is captured by reference, so `parallel` must not return before all jobs have
    // finished.
    jobs.emplace_back([&, i] { read[i] = read_partition_file(fs, root, entity, manifest.parts[i]); });
  }
  if (parallel && jobs.size() > 1) {
    parallel(jobs);
  } else {
    for (auto& job : jobs) job();
  }
  std::map<PartKey, Json> partitions;
  for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
    auto& rows = read[i];
    if (!rows) return fail(std::move(rows.error()));
    // The map owns the rows from here on, and its nodes do not move, so the pointers and id views
    // taken below stay good while later steps run. Two parts that give the same key are refused
    // rather than merged.
    auto [it, inserted] = partitions.try_emplace(part_key(manifest.parts[i], entity), std::move(*rows));
    (void)it;
    if (!inserted) return fail(std::string(msg::kDuplicatePartition));
  }

  // Keyed by views of the ids inside the rows, which stay where they are until the end.
  std::unordered_map<std::string_view, Json*> by_id;
  by_id.reserve(manifest.order.size());
  for (auto& [key, rows] : partitions) {
    for (auto& row : rows) {
      auto id = partition_row_id_view(row);
      if (!id) return fail(std::move(id.error()));
      if (!by_id.emplace(*id, &row).second) return fail(std::string(msg::kDuplicateIdAcrossPartitions));
    }
  }
  // Equal counts, together with the erase in the loop below, prove that the order names every row
  // exactly once. With rows a, b, c and the order a, b, a, the counts agree at 3, but the second a
  // is no longer found and the load fails; c cannot be lost silently.
  if (manifest.order.size() != by_id.size()) return fail(std::string(msg::kOrderCountMismatch));
  std::vector<Json*> in_order;
  in_order.reserve(manifest.order.size());
  for (const auto& id : manifest.order) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return fail(std::string(msg::kOrderDuplicateOrUnknown));
    in_order.push_back(it->second);
    by_id.erase(it);
  }

  for (const auto& [key, rows] : partitions) {
    // Starts afresh for each partition, because a row that passed under one partition's key says
    // nothing about another key. Within a partition, rows with the same show members would give
    // the same key, so a run of them costs one computation.
    RowShowMembers checked;  // of the row before, which passed
    for (const auto& row : rows) {
      const RowShowMembers members = RowShowMembers::of(row);
      if (members.same_as(checked)) continue;
      // The key is computed for rows of the global partition too, although it is not compared
      // there: a row whose show members `row_show_id` refuses fails the load wherever it lies.
      auto row_key = row_show_id(entity, scope, row);
      if (!row_key) return fail(std::move(row_key.error()));
      // The global partition may hold rows of shows that were not known when saved.
      if (key.show_id && *row_key != key) return fail(std::string(msg::kPartitionsDisagreeWithScopes));
      checked = members;
    }
  }
  // Every row is checked: each moves once into the manifest's order.
  LoadedPartitions loaded;
  auto& out = loaded.rows.get_ref<Json::array_t&>();
  out.reserve(in_order.size());
  // This empties the rows inside `partitions`, so it has to stay behind the last check that reads
  // them. The entries of `by_id` were all erased by then, so no lookup can reach a moved row.
  for (Json* row : in_order) out.push_back(std::move(*row));
  return loaded;
}

namespace {

// The members of a row the checks of a load read.
constexpr std::string_view kCheckedMembers[] = {"game_session_id", "id", "session_id"};
// These are positions in `kCheckedMembers`, by which `row.members` is read; a change to that
// list's order must be made here as well.
constexpr std::size_t kGameMember = 0;
constexpr std::size_t kIdMember = 1;
constexpr std::size_t kSessionMember = 2;

// A plain string value's bytes (the canonical text of a string without escapes).
std::optional<std::string_view> plain_string(std::string_view text) {
  // Just the opening quote is tested, since a JSON value that begins with one also ends with one.
  // The text "ab" in its quotes gives the two bytes inside, an empty string gives an empty view,
  // and a number, null or an absent member gives none.
  if (text.size() < 2 || text.front() != '"' || text.find('\\') != std::string_view::npos)
    return std::nullopt;
  return text.substr(1, text.size() - 2);
}

// `row_show_field` of a canonical row's member text; a failure also where the text
// holds an escape, which only the reader tells apart.
Result<std::optional<std::string>> scanned_show_field(std::string_view text) {
  // Empty text, null and an empty string all mean that the row names no show, which is an answer
  // and not a failure. A number, an object or an escaped string fails with an empty message,
  // because `scan_partition_file` turns any failure into false and drops the words.
  if (text.empty() || text == "null") return std::optional<std::string>{};
  auto plain = plain_string(text);
  if (!plain) return fail(std::string());
  if (plain->empty()) return std::optional<std::string>{};
  if (!validate_logical_show_id(*plain)) return fail(std::string());
  return std::optional<std::string>(std::string(*plain));
}

// Row texts by id, each to be taken once, for putting a class's rows in index order: one
// table of slots and one of rows, where a map with a node per row cost as much as
// scanning the rows.
class RowsById {
 public:
  // The table has a power of two of slots, so a mask can replace the remainder, and at least twice
  // as many as rows, so a search always meets an empty slot and ends. A count of 5 gives 16 slots,
  // a count of 100 gives 256. No more than `count` rows may be added.
  explicit RowsById(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 16)), 0) {
    rows_.reserve(count);
  }

  // False when `id` is there already.
  bool add(std::string_view id, std::string_view text) {
    std::uint32_t& slot = slots_[find(id)];
    if (slot != 0) return false;
    rows_.push_back(Row{id, text, false});
    // The size after the push is the row's index plus one, which leaves 0 free to mean an empty
    // slot; readers subtract one again.
    slot = static_cast<std::uint32_t>(rows_.size());
    return true;
  }

  // The text of `id`, once; none when it is not there or was taken.
  std::optional<std::string_view> take(std::string_view id) {
    const std::uint32_t slot = slots_[find(id)];
    if (slot == 0 || rows_[slot - 1].taken) return std::nullopt;
    // The row is marked, not removed: an emptied slot would break the probe run of other ids that
    // were placed after it. The mark also makes a repeated id in the manifest's order fail on its
    // second take.
    rows_[slot - 1].taken = true;
    return rows_[slot - 1].text;
  }

 private:
  struct Row {
    std::string_view id, text;
    bool taken;
  };

  // The slot holding `id`, else the empty slot where it belongs.
  std::size_t find(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    // Probes one slot after another, wrapping at the end: with 16 slots, 15 is followed by 0. Ids
    // are compared in full, so two ids with the same hash stay apart.
    for (std::size_t at = std::hash<std::string_view>{}(id)&mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0 || rows_[slot - 1].id == id) return at;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Row> rows_;
};

// `manifest_rows_text` keeps one of these per part until the result is built, because `RowsById`
// holds views of the row texts and not copies.
struct ScannedPartition {
  std::string bytes;
  std::vector<json::CanonicalElement> rows;
};

// One partition file read and scanned, passed only when `read_partition_file` and the
// scope check of `load_partitions_for_manifest` would pass it.
bool scan_partition_file(files::FileOps& fs, const fs::path& root, const std::string& entity,
                         EntityScope scope, const Part& part, ScannedPartition& out) {
  auto path = partition_file_path(root, entity, part);
  if (!path) return false;
  auto meta = fs.lstat(*path);
  if (!meta || S_ISDIR(meta->st_mode) || S_ISLNK(meta->st_mode)) return false;
  auto bytes = files::read_file(fs, *path);
  if (!bytes || crypto::sha256_hex(*bytes) != part.sha256) return false;
  // The bytes reach their final place before the scan, so that whatever the scanned rows refer to
  // in them stays valid for as long as `out` does.
  out.bytes = std::move(*bytes);
  // False means no more than that this quick path cannot vouch for the file. It may still be valid
  // JSON in another layout, which `load_partitions_for_manifest` would accept.
  if (!json::scan_canonical_array(out.bytes, kCheckedMembers, out.rows)) return false;
  // Equal counts also keep `part.ids[i]` in range in the loop below.
  if (out.rows.size() != part.ids.size()) return false;
  const PartKey key = part_key(part, entity);
  std::string_view game, session;  // of the row before, which passed
  // Needed for the first row: `game` and `session` start empty, so a first row with neither member
  // would otherwise look like a repeat and skip the show check.
  bool checked = false;
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    const json::CanonicalElement& row = out.rows[i];
    if (!row.is_object) return false;
    auto id = plain_string(row.members[kIdMember]);
    if (!id || id->empty() || *id != part.ids[i]) return false;
    if (checked && row.members[kGameMember] == game && row.members[kSessionMember] == session) continue;
    // `show_key_by_scope` asks for the fields that the scope needs, and the answer comes from the
    // scanned text instead of a parsed row. Any name other than "session_id" is answered with the
    // game member.
    auto row_key = show_key_by_scope(entity, scope, [&](std::string_view field) {
      return scanned_show_field(field == "session_id" ? row.members[kSessionMember]
                                                      : row.members[kGameMember]);
    });
    if (!row_key || (key.show_id && *row_key != key)) return false;
    game = row.members[kGameMember];
    session = row.members[kSessionMember];
    checked = true;
  }
  return true;
}

}  // namespace

std::optional<std::string> manifest_rows_text(
    files::FileOps& fs, const fs::path& root, const std::string& entity, EntityScope scope,
    const Manifest& manifest, const std::function<void(std::vector<std::function<void()>>&)>& parallel) {
  std::vector<ScannedPartition> scanned(manifest.parts.size());
  // One char per part and not `std::vector<bool>`, whose neighbouring elements share a byte: jobs
  // running at the same time could then overwrite each other's results.
  std::vector<char> passed(manifest.parts.size(), 0);
  std::vector<std::function<void()>> jobs;
  jobs.reserve(manifest.parts.size());
  for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
    jobs.emplace_back([&, i] {
      passed[i] = scan_partition_file(fs, root, entity, scope, manifest.parts[i], scanned[i]) ? 1 : 0;
    });
  }
  if (parallel && jobs.size() > 1) {
    parallel(jobs);
  } else {
    for (auto& job : jobs) job();
  }
  if (std::find(passed.begin(), passed.end(), 0) != passed.end()) return std::nullopt;
  // Mirrors the duplicate partition refusal of the full load, which would otherwise go unnoticed
  // here because rows of all parts are pooled.
  std::set<PartKey> keys;
  for (const auto& part : manifest.parts)
    if (!keys.insert(part_key(part, entity)).second) return std::nullopt;

  // Two bytes for the brackets, then each row with one comma. Rows of 10 and 20 bytes reserve 34
  // for a text of 33, as the first row has no comma, so the text never has to grow.
  std::size_t count = 0, bytes = 2;
  for (const auto& part : scanned) {
    count += part.rows.size();
    for (const auto& row : part.rows) bytes += row.text.size() + 1;
  }
  // With as many order entries as rows and each row taken at most once, a loop over the order that
  // never misses has used all rows.
  if (manifest.order.size() != count) return std::nullopt;
  RowsById by_id(count);
  for (std::size_t p = 0; p < scanned.size(); ++p) {
    // The ids come from the manifest, which the scan has already matched to the rows by position.
    // They are stored as views, so `manifest` must outlive `by_id`.
    for (std::size_t i = 0; i < scanned[p].rows.size(); ++i)
      if (!by_id.add(manifest.parts[p].ids[i], scanned[p].rows[i].text)) return std::nullopt;
  }
  std::string text;
  text.reserve(bytes);
  text.push_back('[');
  for (const auto& id : manifest.order) {
    auto row = by_id.take(id);
    if (!row) return std::nullopt;
    // More than the opening bracket means that a row is already there. An empty manifest writes no
    // row and gives "[]".
    if (text.size() > 1) text.push_back(',');
    text.append(*row);
  }
  text.push_back(']');
  return text;
}

GenerationFolders list_generation_folders(files::FileOps& fs, const fs::path& root) {
  GenerationFolders out;
  std::vector<fs::path> folders{root / kGlobalFolder};
  const fs::path shows = root / kShowsFolder;
  if (fs.stat(shows)) {
    auto entries = fs.list_dir(shows);
    if (!entries) {
      // Without the list of shows the answer could not be complete, so not even the global folder
      // is listed, and `has_partition_generations` reports this error first.
      out.shows_error = entries.error().message;
      return out;
    }
    for (const auto& entry : *entries)
      if (entry.is_dir && !entry.is_symlink) folders.push_back(shows / entry.name);
  }
  for (const auto& folder : folders) {
    if (!fs.stat(folder)) continue;
    auto entries = fs.list_dir(folder);
    if (!entries) {
      // A failed listing is kept in its place instead of ending the walk.
      // `has_partition_generations` goes through the listings in order, so a match in an earlier
      // folder answers true before the failure is reached.
      out.listings.emplace_back(fail(entries.error()));
    } else {
      out.listings.emplace_back(std::move(*entries));
    }
  }
  return out;
}

Result<bool> has_partition_generations(const GenerationFolders& folders, std::string_view entity) {
  if (folders.shows_error) return fail(*folders.shows_error);
  for (const auto& entries : folders.listings) {
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries)
      if (is_generation_file_name(entry.name, entity)) return true;
  }
  return false;
}

Result<bool> list_partition_generations(files::FileOps& fs, const fs::path& root, std::string_view entity) {
  return has_partition_generations(list_generation_folders(fs, root), entity);
}

Result<std::string> serialize_row_refs(const std::vector<const Json*>& rows) {
  // An exception from the canonical writer becomes a failure with its message, and the text built
  // so far is dropped.
  try {
    std::string out;
    out.push_back('[');
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (j != 0) out.push_back(',');
      json::append_canonical(out, *rows[j]);
    }
    out.push_back(']');
    return out;
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<void> write_generation_file(files::FileOps& fs, const fs::path& path, std::string_view bytes) {
  if (auto written = write_and_sync_new_file(fs, path, bytes); !written) return written;
  // The new name must last too: the index file that will name it is replaced later.
  if (!path.has_parent_path()) return fail(std::string(msg::kMissingGenerationDirectory));
  if (auto synced = files::fsync_dir(fs, path.parent_path()); !synced) return fail(synced.error());
  return {};
}

Result<void> delete_superseded_partitions(files::FileOps& fs, const fs::path& root, std::string_view entity,
                                          const std::vector<Part>& current,
                                          const std::set<std::string>& retained,
                                          const std::vector<Part>& to_delete) {
  for (const auto& part : to_delete) {
    // Both exceptions go by the generation alone, so a file stays if either the retained set or a
    // current part names its generation.
    if (retained.count(part.generation)) continue;
    bool still_current = std::any_of(current.begin(), current.end(),
                                     [&](const Part& c) { return c.generation == part.generation; });
    if (still_current) continue;
    auto path = partition_file_path(root, entity, part);
    if (!path) return fail(std::move(path.error()));
    auto removed = fs.unlink(*path);
    // Accepting a file that is already gone lets a deletion that stopped halfway be run again with
    // the same list.
    if (!removed && removed.error().code != ENOENT) return fail(removed.error());
  }
  return {};
}

Result<void> check_active_entity_file(files::FileOps& fs, const fs::path& root, const std::string& entity,
                                      bool in_index, const std::set<std::string>& initial_entities) {
  if (!initial_entities.count(entity)) return {};
  // An entity kept in partitions is proven by its index file, any other by its class file in the
  // global folder. Entities outside the initial set passed above without a look at the disk.
  fs::path path = in_index ? index_file_path(root, entity) : root / kGlobalFolder / entity_file_name(entity);
  auto meta = fs.stat(path);
  if (meta && S_ISREG(meta->st_mode)) return {};
  return fail(msg::kMissingFromLayout, entity);
}

bool is_scoped_query_field(std::string_view field) {
  return field == "id" || field == "session_id" || field == "game_session_id";
}

bool query_row_matches(const Json& row, std::string_view field, std::string_view value) {
  if (row.is_object()) {
    auto it = row.find(field);
    if (it != row.end()) {
      // A text value settles the matter at once, so the rules below see just absent or null
      // values. Asking `id` for "a": an id of "b" does not match, while an id of 7, a null id, no
      // id at all or a row that is no object does. For the other fields, absent and null do not
      // match.
      if (it->is_string()) return it->get_ref<const std::string&>() == value;
      if (!it->is_null()) return true;
    }
  }
  if (field == "id") {
    if (!row.is_object()) return true;
    auto it = row.find("id");
    return it == row.end() || !it->is_string();
  }
  return false;
}

Result<Json> scoped_manifest_query(files::FileOps& fs, const fs::path& root, const std::string& entity,
                                   EntityScope scope, std::string_view field, std::string_view value) {
  if (!validate_store_identifier(entity) || !is_scoped_query_field(field) || value.empty())
    return fail(std::string(msg::kInvalidScopedQuery));

  const fs::path index = index_file_path(root, entity);
  Manifest manifest = empty_manifest(entity);
  if (!fs.stat(index)) {
    auto generations = list_partition_generations(fs, root, entity);
    if (!generations) return fail(std::move(generations.error()));
    if (*generations) return fail(std::string(msg::kMissingManifestForPartitions));
    // With neither an index folder nor generation files, the class has never been stored here, so
    // the answer is an empty array and not an error.
    if (!fs.stat(index.parent_path())) return Json::array();
  }
  // Also for a missing index file in an existing index folder: leftovers of a damaged
  // index file refuse the query instead of answering nothing.
  bool show_key = ((scope == EntityScope::game_session || scope == EntityScope::game_else_session) &&
                   field == "game_session_id") ||
                  (scope == EntityScope::session && field == "session_id") ||
                  (scope == EntityScope::both_agree && (field == "game_session_id" || field == "session_id"));
  std::unordered_map<std::string, Json> kept;
  for (int attempt = 1;; ++attempt) {
    auto loaded = load_manifest_file(fs, index, entity);
    if (!loaded) return fail(std::move(loaded.error()));
    manifest = std::move(*loaded);
    // Rows kept by a failed attempt belong to the older index; left in place, they would show up
    // as duplicates or stale rows.
    kept.clear();
    auto read = [&]() -> Result<void> {
      for (const auto& part : manifest.parts) {
        if (field == "id" && std::find(part.ids.begin(), part.ids.end(), value) == part.ids.end()) continue;
        // A part without a show is read in any case, since the global partition may hold rows of
        // any show. Where the field is not the class's show field, such as `game_session_id` under
        // the session scope, no part can be ruled out by its show.
        if (show_key && part.show_id && *part.show_id != value) continue;
        auto rows = read_partition_file(fs, root, entity, part);
        if (!rows) return fail(std::move(rows.error()));
        for (auto& row : *rows) {
          if (!query_row_matches(row, field, value)) continue;
          auto id = partition_row_id(row);
          if (!id) return fail(std::move(id.error()));
          if (!kept.emplace(std::move(*id), std::move(row)).second)
            return fail(std::string(msg::kDuplicateScopedRecord));
        }
      }
      return {};
    }();
    if (read) break;
    // A save that committed meanwhile deleted the files it replaced: ask the new index.
    if (attempt < 4 && is_missing_partition(read.error())) {
      // A changed index explains the missing file, so the query starts over, up to four attempts
      // in all. If the index is the same or cannot be read, the file is missing for another reason
      // and the first error is returned.
      auto now = load_manifest_file(fs, index, entity);
      if (now && *now != manifest) continue;
    }
    return fail(std::move(read.error()));
  }

  Json out = Json::array();
  if (kept.empty()) return out;
  std::unordered_map<std::string_view, std::size_t> position;
  // The views point into `manifest.order`, which no longer changes after the loop. An id listed
  // twice keeps its first position.
  for (std::size_t i = 0; i < manifest.order.size(); ++i) position.emplace(manifest.order[i], i);
  std::vector<std::pair<std::size_t, Json*>> ordered;
  ordered.reserve(kept.size());
  for (auto& [id, row] : kept) {
    auto it = position.find(id);
    if (it == position.end()) return fail(std::string(msg::kScopedManifestOmitted));
    ordered.emplace_back(it->second, &row);
  }
  // `kept` has no order of its own, so the rows are sorted by their place in the manifest: with
  // the order c, a, b and the matches a and c, the positions 1 and 0 give c before a.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, row] : ordered) out.push_back(std::move(*row));
  return out;
}

}  // namespace zdz::store
