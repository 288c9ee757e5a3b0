#pragma once
// The active layout of the partitioned store: `<local-first-v2>/layout.json`, which says
// that the partitioned store is live, names the byte-verified flat-store backup beside
// the flat store and lists the entity classes that the migration carried over; and its
// fingerprint, which binds archives and archive transactions to one layout.
//
// Plain functions over paths and values; no state, any thread. Errors are whole
// sentences (messages.hpp), or the JSON reader's complaint unchanged.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "store/store.hpp"
#include "store/store_names.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// The largest layout file read.
inline constexpr std::uint64_t kMaxLayoutBytes = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kActiveLayoutVersion = 2;
inline constexpr std::string_view kActiveLayoutState = "active";

struct ActiveLayout {
  std::uint32_t version = kActiveLayoutVersion;
  std::string state{kActiveLayoutState};
  // A folder name beside the flat store, "local-first-before-split-<uuid>".
  std::string backup_folder;
  // Class names, ascending by bytes; the file may list one twice, the set holds it once.
  std::set<std::string> initial_entities;

  // All four fields; the set compares as a set.
  friend bool operator==(const ActiveLayout&, const ActiveLayout&) = default;

  // The read form: an object with all four keys (a key given twice is refused, unknown
  // keys are skipped); complaints name "struct ActiveLayout". No value rule is checked
  // here; `read_active_layout` checks them.
  static Result<ActiveLayout> read_json(const json::Source& source);
  // The members in declared order.
  Json to_json() const;
};

// The written form: two-space pretty JSON, the keys in declared order, the names one per
// line (an empty set as `[]`), no line end after the closing brace.
Result<std::string> serialize_active_layout(const ActiveLayout& layout);

// Reads and checks `R/layout.json`: any failure to read the file (also a link, anything
// but a regular file, or one over kMaxLayoutBytes) gives "Partitioned
// storage has no valid activation marker."; a document of the wrong shape gives the
// reader's complaint; a version other than 2, a state other than "active" or a backup
// folder that is not the prefix followed by a UUID (any of the four text forms) gives
// "Invalid active storage marker.".
Result<ActiveLayout> read_active_layout(files::FileOps& fs, const fs::path& store_root);

// Feeds the fingerprint text of `layout` into `sink`, which may already hold other bytes:
// `{"version":2,"state":"active","backup_folder":"…","initial_entities":["…"]}`, no
// whitespace, the names in ascending byte order, strings escaped by the canonical writer.
Result<void> serialize_layout_fingerprint_fields(const ActiveLayout& layout, crypto::Sha256& sink);

// The lower-case hexadecimal SHA-256 of the fingerprint text (64 characters).
Result<std::string> active_layout_fingerprint(const ActiveLayout& layout);

}  // namespace zdz::store
