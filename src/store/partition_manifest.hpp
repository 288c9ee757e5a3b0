#pragma once
// The index file of a per-show entity and what it names: partitions (`Part`), their
// keys (`PartKey`), the manifest record (`Manifest`), the path rules of index and
// partition files, and how a row's id and show are found.
//
// Layout below the partitioned store root (`local-first-v2`):
//   global/<Entity>.json               a global entity (scope 0), one file
//   global/<Entity>.<generation>.json  the global partition of a per-show entity
//   index/<Entity>.json                the index file of a per-show entity (+ backups)
//   shows/s-<hex>/<Entity>.<generation>.json   the partition of one show
//
// Plain functions over values and paths; no state, any thread. Errors are whole
// sentences (messages.hpp) or the JSON reader's complaint unchanged.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kManifestId = "manifest";
inline constexpr std::uint32_t kManifestVersion = 2;

// A partition within the store: its show (none for the global partition) and its class.
// Ordered by show first (none before any show, shows by bytes), then by class.
struct PartKey {
  std::optional<std::string> show_id;
  std::string entity;

  friend bool operator==(const PartKey&, const PartKey&) = default;
  friend bool operator<(const PartKey& a, const PartKey& b) {
    if (a.show_id != b.show_id) return a.show_id < b.show_id;
    return a.entity < b.entity;
  }
};

// A part's key as the membership holds it: one shared copy for all the rows of a part,
// not one a row.
class SharedPartKey {
 public:
  explicit SharedPartKey(PartKey key) : key_(std::make_shared<const PartKey>(std::move(key))) {}
  const PartKey& get() const { return *key_; }
  operator const PartKey&() const { return *key_; }
  friend bool operator==(const SharedPartKey& a, const SharedPartKey& b) {
    return a.key_ == b.key_ || *a.key_ == *b.key_;
  }
  friend bool operator==(const SharedPartKey& a, const PartKey& b) { return *a.key_ == b; }

 private:
  std::shared_ptr<const PartKey> key_;
};

// Committed row id -> the part that holds the row.
using RowMembership = std::unordered_map<std::string, SharedPartKey>;

// One entry of an index file.
struct Part {
  std::optional<std::string> show_id;  // none: the global partition
  std::string generation;              // canonical UUID text; names the file
  std::string sha256;                  // of the whole partition file, lower-case hex
  std::vector<std::string> ids;        // the row ids of the file, in file order

  friend bool operator==(const Part&, const Part&) = default;

  // An object (unknown keys skipped, a missing `show_id` read as null, a repeated key
  // keeps its last value) or an array of exactly the four values in declared order.
  static Result<Part> read_json(const json::Source& source);
  // The members in declared order, `show_id` null for the global partition.
  Json to_json() const;
};

// The record of an index file.
struct Manifest {
  std::string id{kManifestId};
  std::uint32_t version = kManifestVersion;
  std::string entity;
  std::vector<Part> parts;         // ascending by key when this program wrote them
  std::vector<std::string> order;  // every row id exactly once, in row order

  friend bool operator==(const Manifest&, const Manifest&) = default;

  // As `Part`: an object or an array of exactly the five values.
  static Result<Manifest> read_json(const json::Source& source);
  Json to_json() const;
};

PartKey part_key(const Part& part, const std::string& entity);

// root/index/<Entity>.json; no validation.
fs::path index_file_path(const fs::path& root, std::string_view entity);

// root/global/<Entity>.<generation>.json, or root/shows/s-<hex>/<Entity>.<generation>.json
// for a part with a show. "Invalid partition manifest path." unless the entity is a store
// identifier, the show a logical show id and the generation a UUID in canonical text.
Result<fs::path> partition_file_path(const fs::path& root, std::string_view entity, const Part& part);

// The row's `id`: a string of at least one byte in an object; else "Invalid partition
// row id.".
Result<std::string> partition_row_id(const Json& row);
// The same id as a view into the row.
Result<std::string_view> partition_row_id_view(const Json& row);
// The ids of all rows in order, or the first row's error.
Result<std::vector<std::string>> partition_row_ids(const Json& rows);

// The show a row names in `field`: none when the row is no object, lacks the member or
// holds null or ""; a logical show id otherwise. Any other value: "Invalid show
// identifier in {field}.".
Result<std::optional<std::string>> row_show_field(const Json& row, std::string_view field);

// The row's partition key by the class's scope code (see `EntityScope`). A row whose
// show field is missing, null or empty belongs to the global partition. Scope 3 with two
// different shows: "Conflicting show identifiers; no migration planned.".
Result<PartKey> row_show_id(const std::string& entity, EntityScope scope, const Json& row);

// `row_show_id`'s choice by scope, over `field(name)`, which reads one show field as
// `row_show_field` does.
template <class Field>
Result<PartKey> show_key_by_scope(const std::string& entity, EntityScope scope, const Field& field) {
  PartKey key{std::nullopt, entity};
  switch (scope) {
    case EntityScope::global:
      return key;
    case EntityScope::session: {
      auto show = field("session_id");
      if (!show) return fail(std::move(show.error()));
      key.show_id = std::move(*show);
      return key;
    }
    case EntityScope::both_agree: {
      auto game = field("game_session_id");
      if (!game) return fail(std::move(game.error()));
      auto session = field("session_id");
      if (!session) return fail(std::move(session.error()));
      if (*game && *session && **game != **session) return fail(std::string(msg::kConflictingShowIds));
      key.show_id = *game ? std::move(*game) : std::move(*session);
      return key;
    }
    case EntityScope::game_else_session: {
      auto game = field("game_session_id");
      if (!game) return fail(std::move(game.error()));
      if (*game) {
        key.show_id = std::move(*game);
        return key;
      }
      auto session = field("session_id");
      if (!session) return fail(std::move(session.error()));
      key.show_id = std::move(*session);
      return key;
    }
    default: {
      auto show = field("game_session_id");
      if (!show) return fail(std::move(show.error()));
      key.show_id = std::move(*show);
      return key;
    }
  }
}

// The members `row_show_id` reads. Rows of one show mostly stand together: a row whose
// members hold the same texts as those of the row before has that row's key, without
// its show id being read, checked and copied again.
struct RowShowMembers {
  bool comparable = false;  // an object whose show members are absent, null or text
  const Json* game = nullptr;
  const Json* session = nullptr;

  static RowShowMembers of(const Json& row);
  // Both comparable, and each member absent (or null) in both or the same text in both.
  bool same_as(const RowShowMembers& other) const;
};

// {"manifest", 2, entity, no parts, no order}.
Manifest empty_manifest(const std::string& entity);

// The bytes of an index file: a compact one-element array, keys in declared order
// (id, version, entity, parts, order; show_id, generation, sha256, ids), parts in the
// order the manifest holds them.
// With `spans`, also where each part's text lies within the bytes, in manifest order.
struct IndexSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};
Result<std::string> serialize_partition_index(const Manifest& manifest,
                                              std::vector<IndexSpan>* spans = nullptr);
// One part's text as the index file holds it (the object between the parts' commas).
void append_partition_part(std::string& out, const Part& part);
// One row id's text as the index file's lists hold it.
void append_partition_id(std::string& out, const std::string& id);

// The manifest as a generic value, its keys in byte order (entity, id, order, parts,
// version; generation, ids, sha256, show_id).
Json manifest_to_value(Manifest manifest);

// The manifest of an index file's rows: exactly one row ("Invalid partition manifest
// record count."), read as a `Manifest` (the reader's complaint), with id "manifest",
// version 2 and the requested entity ("Wrong partition manifest identity.").
Result<Manifest> read_partition_manifest(const Json& rows, const std::string& entity);

// The manifest of index-file bytes that are exactly what `serialize_partition_index`
// writes of it, every text in them plain printable ASCII, naming `entity` with this
// build's id and version: `read_partition_manifest` reads that very manifest from them.
// None for any other bytes, which that reader then reads and judges.
std::optional<Manifest> read_written_partition_index(std::string_view bytes, const std::string& entity);

// The manifest of the index file at `path`; the empty manifest when the file does not
// exist and nothing points to damage. Errors of the entity-file reader, then those of
// `read_partition_manifest` (an existing "[]" is refused by the record count).
Result<Manifest> load_manifest_file(files::FileOps& fs, const fs::path& path, const std::string& entity);

// The parts of a manifest by key.
std::map<PartKey, Part> parts_by_key(const Manifest& manifest);
// The parts of `manifest`, in its order, whose key lies in `first` or `second`.
std::vector<Part> select_parts_by_keys(const Manifest& manifest, const std::set<PartKey>& first,
                                       const std::set<PartKey>& second);
// Each listed row id to its part's key; a later listing of an id replaces an earlier one.
RowMembership row_membership(const Manifest& manifest);

}  // namespace zdz::store
