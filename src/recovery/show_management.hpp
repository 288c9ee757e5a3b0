#pragma once
// Show management: the owner's shows and archives that can be archived, deleted or
// restored one at a time, the owner's whole library for the bulk archive, and the two
// transactions behind them.
//
// Destructive actions apply only to what the producer reviewed: the front end sends the
// listed records back unchanged, and the action lists again and refuses any difference
// ("... Review the library again."). Each listed show carries the fingerprint of its
// GameSession row as stored, so any change to that row is a difference.
//
// Plain functions without state or locks of their own. The callers (the show library
// commands) hold the replica gate and the store lock, and for the two transactions have
// stopped the store writer; these read and write the files directly, never through the
// writer. Any thread; blocks on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

// One show the owner may act on: a show of the live library (no `archive_id`) or an
// archived one. Read from an object with exactly these keys (an unknown or repeated key
// is refused; `archive_id` may be absent or null) or from an array of all four values in
// this order; written in this order with a live show's `archive_id` as null.
struct Choice {
  std::string show_id;
  std::string title;
  std::optional<std::string> archive_id;
  std::string fingerprint;

  static Result<Choice> read_json(const json::Source& source);
  Json to_json() const;
  bool operator==(const Choice&) const = default;
};

// One show of the owner's library, whatever its status; the same reading rules, five
// required strings.
struct LibraryShow {
  std::string show_id;
  std::string title;
  std::string status;
  std::string updated;
  std::string fingerprint;

  static Result<LibraryShow> read_json(const json::Source& source);
  Json to_json() const;
  bool operator==(const LibraryShow&) const = default;
};

struct ShowLibrary {
  std::vector<LibraryShow> shows;  // in the order of the GameSession file
  std::uint64_t staying = 0;       // the GameSession rows not listed
  // {"shows":[...],"staying":n}
  Json to_json() const;
};

// SHA-256 (lower-case hex) of the row's canonical JSON, every key included.
std::string show_row_fingerprint(const Json& row);

// Whether the GameSession row belongs to `owner`: its `owner_user_id` when that key is
// present (whatever its type), else its `created_by_id`, is a string equal byte for byte
// to `owner`, and `owner` holds something besides Unicode white space.
bool row_belongs_to(const Json& row, std::string_view owner);

// The owner's completed, unprotected shows of the GameSession file in file order, then
// the owner's current archives (not deletions) in catalogue order. Errors: "Missing
// store parent.", the catalogue's, the retry journal's ("Cloud retry journal is not
// migrated."), "Finish syncing changes before managing local shows." while changes wait
// in it, the GameSession file's, and "Missing or invalid record id; no migration
// planned." for a listed show without an id.
Result<std::vector<Choice>> list_show_choices(const store::StoreEnv& env, const fs::path& store_root,
                                              const ScopeTable& scopes, std::string_view owner);

// The owner's shows of every status with a valid show id, unprotected, in file order;
// every other row counts as staying. The same errors, and "Sign in before managing
// local shows." for a blank owner.
Result<ShowLibrary> list_show_library(const store::StoreEnv& env, const fs::path& store_root,
                                      const ScopeTable& scopes, std::string_view owner);

// Archives ("archive"), deletes ("delete") or restores ("restore") the one show the
// selection names, after listing again; writes the rollback export, the archive folder
// and the pending file, and runs the transaction to its end. The new transaction id.
// A failure before the pending file leaves the store as it was; one after it leaves the
// transaction for the next opening of the store.
Result<std::string> archive_maintenance_action(const store::StoreEnv& env, const fs::path& store_root,
                                               std::string_view owner, const Choice& selection,
                                               std::string_view operation);

// Archives every reviewed show not in `keep` in one transaction, after listing the
// library again; the number of shows archived.
Result<std::uint64_t> archive_all_shows(const store::StoreEnv& env, const fs::path& store_root,
                                        std::string_view owner, const std::vector<LibraryShow>& reviewed,
                                        const std::vector<std::string>& keep);

}  // namespace zdz::recovery
