#pragma once
// Show archives: the files of an archive transaction and their digests, the recovery
// snapshot of the cloud retry state, the in-memory cut and restore of whole shows, the
// resumable transaction driver that the store opening runs, and the catalogue of the
// archives beside the store.
//
// The data folder D is the parent of the partitioned store folder R (`local-first-v2`):
//   D/local-first-archive-pending.json     the pending transaction (Intent or GroupIntent)
//   D/local-first-archive-<id>/            show.json, later completed.json, restored.json
//   D/local-first-rollback-<id>/           <Class>.json per class, cloud-retry.recovery
//
// Every file here is canonical JSON (json::write_canonical: compact, rows with members in
// byte order, records in declared order) without a final line end, written through the
// store's verified staged write. Digests are the lower-case hexadecimal SHA-256 of the
// same bytes, streamed into the hash and never built whole in memory.
//
// Plain functions; no state, no locks of their own, any thread (callers run them on the
// blocking pool under their own guards). Errors are whole sentences (messages.hpp), the
// store's and the journal's sentences unchanged, the system's text, or the JSON reader's
// complaint.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "local_store/replica.hpp"
#include "store/migration.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

namespace fs = std::filesystem;

// Class name -> rows (a JSON array), classes ascending by bytes.
using Library = std::map<std::string, Json>;
// Class name -> scope code (0 global, any other code per show).
using ScopeTable = std::map<std::string, store::EntityScope>;

inline constexpr std::string_view kArchivePendingFile = store::kArchivePendingFile;
inline constexpr std::string_view kArchiveFolderPrefix = "local-first-archive-";
inline constexpr std::string_view kRollbackFolderPrefix = "local-first-rollback-";
inline constexpr std::string_view kShowImageFile = "show.json";
inline constexpr std::string_view kCompletedReceiptFile = "completed.json";
inline constexpr std::string_view kRestoredReceiptFile = "restored.json";
inline constexpr std::string_view kRetryRecoveryFile = "cloud-retry.recovery";
inline constexpr std::string_view kDeletedShowTag = "deleted-local-show";

// True for the staged temporary a write of the pending transaction record goes through:
// "local-first-archive-pending.json.<uuid>.tmp". A crash mid-write leaves one; the record
// itself is never written anywhere but under its own name.
bool is_archive_pending_temp_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// Records

// The archive image of one show (`show.json`). Unknown keys are skipped when read.
struct Archive {
  std::uint32_t version = 1;
  std::string show_id;
  Library records;

  static Result<Archive> read_json(const json::Source& source);
  Json to_json() const;
};

// One single-show transaction: the pending file, `completed.json` and `restored.json`.
// Version 1: no `recovery` (read only); 2: archive or restore; 3: delete.
struct Intent {
  std::uint32_t version = 2;
  std::string id;
  std::string rollback;
  std::optional<std::string> recovery;
  std::string layout;
  bool restoring = false;
  std::optional<std::string> restore_from;
  std::string before;
  std::string after;
  std::string archive;

  // Every key required but the two optional ones (null reads as absent); unknown keys
  // and repeated keys are refused.
  static Result<Intent> read_json(const json::Source& source);
  Json to_json() const;
};

// Version 1 without `recovery`, 2 with it, 3 with it and neither `restoring` nor
// `restore_from`; no other version.
bool intent_version_rule_holds(const Intent& intent);

// One show of a bulk archive.
struct GroupShow {
  std::string id;
  std::string show_id;
  std::string archive;

  static Result<GroupShow> read_json(const json::Source& source);
  Json to_json() const;
};

// The pending file of a bulk archive: any object with a member `bulk`.
struct GroupIntent {
  std::uint32_t bulk = 1;
  std::string id;
  std::string rollback;
  std::string recovery;
  std::string layout;
  std::string before;
  std::string after;
  std::vector<GroupShow> archives;

  static Result<GroupIntent> read_json(const json::Source& source);
  Json to_json() const;
};

// ---------------------------------------------------------------------------------------
// Ids and folders

// The text itself when it is a UUID in canonical lower-case hyphenated form (any
// version); "Invalid transaction ID." otherwise.
Result<std::string> parse_transaction_id(std::string_view text);

// D/local-first-archive-<id>, or "Invalid transaction ID.".
Result<fs::path> archive_folder_path(const fs::path& data_folder, std::string_view id);

// The folder itself (links not followed) must be a directory: "Missing or redirected
// archive directory." for anything else; the system's text when its metadata cannot be
// read (a missing folder included).
Result<void> check_archive_folder(files::FileOps& fs, const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Readers and writers

// A record file: "Expected regular archive file." for a folder, a link or another
// special file (never opened); the system's text; the reader's complaint. An intent
// file over 4 MiB is refused unread with the same sentence.
Result<Archive> read_archive_image(files::FileOps& fs, const fs::path& path);
Result<Intent> read_archive_intent(files::FileOps& fs, const fs::path& path);

// The pending file as JSON: the first form when the top level is an object with a
// member `bulk`, the second otherwise. A file over 4 MiB is refused unread with
// "Invalid pending transaction file.".
using PendingTransaction = std::variant<GroupIntent, Intent>;
Result<PendingTransaction> read_pending_transaction(files::FileOps& fs, const fs::path& path);

// `restored.json` of an archive folder: absent when there is none; "Invalid restored
// archive receipt." for a folder, a link or another special file.
Result<std::optional<Intent>> check_restored_receipt(files::FileOps& fs, const fs::path& folder);

// The image of a completed archive (or delete) of folder `id`, after the checks of its
// receipt ("Invalid archive receipt.") and of its restore marker: a `restored.json`
// passes only when it holds the receipt of `restoring` ("This archive was already
// restored; select the newer archive instead.").
Result<Archive> check_archive_receipts(files::FileOps& fs, const fs::path& data_folder, std::string_view id,
                                       const std::optional<Intent>& restoring);

// The canonical bytes of each record.
std::string archive_image_bytes(const Archive& image);
std::string archive_intent_bytes(const Intent& intent);
std::string group_intent_bytes(const GroupIntent& intent);

Result<void> write_archive_image(files::FileOps& fs, const fs::path& path, const Archive& image);
Result<void> write_archive_intent(files::FileOps& fs, const fs::path& path, const Intent& intent);
Result<void> write_group_intent(files::FileOps& fs, const fs::path& path, const GroupIntent& intent);

// ---------------------------------------------------------------------------------------
// Digests and comparisons

// SHA-256 of `{"<class>":[rows],...}`; the empty library gives the digest of `{}`.
std::string library_digest(const Library& library);
// The same digest, with the canonical text of each class's rows taken from `texts`
// (the `store::class_texts` of `library`, with the classes given by text alone)
// wherever it is there.
std::string library_digest(const Library& library, const store::ClassTexts& texts);
// SHA-256 of show.json's bytes; the deleted form hashes `["deleted-local-show",<image>]`.
std::string show_fingerprint(const Archive& image, bool deleted);
// SHA-256 of the Intent's file bytes.
std::string archive_intent_receipt(const Intent& intent);
// False when `first` is absent; else whether both receipts are equal.
bool receipts_match(const std::optional<Intent>& first, const Intent& second);
// Equal version, show id and records (same classes, rows equal in order).
bool archive_image_equals(const Archive& a, const Archive& b);
// False when `first` is absent; else equal length and rows equal position by position.
bool same_rows(const Json* first, const Json& second);
// Same class names, and per class the same rows in order.
bool libraries_equal(const Library& a, const Library& b);
bool same_entity_classes(const Library& a, const Library& b);
std::vector<std::string> list_entity_classes(const Library& library);
// Stable: "GameSession" to the front when `session_first`, else to the end.
void order_entity_classes(std::vector<std::string>& classes, bool session_first);
void order_entity_classes_session_last(std::vector<std::string>& classes);

// ---------------------------------------------------------------------------------------
// Recovery snapshot (`cloud-retry.recovery`)

using Recovery = local_store::Recovery;

// The active layout's fingerprint, the library's digest and the migrated retry data
// with the journal, read under the `replica-migration` lock.
Result<Recovery> take_recovery_snapshot(const store::StoreEnv& env, const fs::path& store_root,
                                        const Library& library);
// "Finish syncing before local show maintenance or downgrade." unless `queued` is 0.
Result<void> refuse_unsynced_maintenance(std::size_t queued);
// The canonical bytes: version, layout, tables, original {queue, map}, journal
// {revision, queue, id_map}.
std::string write_retry_recovery_file(const Recovery& snapshot);
std::string recovery_snapshot_digest(const Recovery& snapshot);
// Exactly the five top-level keys (each once); unknown keys inside `original` and
// `journal` are skipped.
Result<Recovery> parse_retry_recovery(std::string_view text);
// Equal on parsed values (the JSON values of the journal by value equality).
bool recovery_equals(const Recovery& a, const Recovery& b);
// The folder's `cloud-retry.recovery` must read as `expected`: "Missing or redirected
// retry recovery file." for a folder, link or special file; "Retry recovery file does
// not match the journal and flat export." on any difference.
Result<void> check_retry_recovery_file(files::FileOps& fs, const fs::path& folder, const Recovery& expected);

// ---------------------------------------------------------------------------------------
// Show images (pure; the library passed in is never changed)

struct ArchivedShow {
  Library remaining;
  Archive image;
};
struct PlannedArchives {
  Library remaining;
  std::vector<Archive> images;  // in the order of the chosen ids
};

Result<void> protected_show_rule(const Json& game_session_row);
Result<void> check_archive_image(const Archive& image, const ScopeTable& scopes);
Result<void> check_archivable_image(const Archive& image, const ScopeTable& scopes);
Result<std::set<std::string>> collect_record_ids(const Json& rows);
Json remove_rows_by_id(const Json& rows, const std::set<std::string>& ids);
Result<ArchivedShow> archive_show(const Library& library, const ScopeTable& scopes, std::string_view show_id);
Result<Library> restore_show_into_library(const Library& library, const ScopeTable& scopes,
                                          const Archive& image);
Result<Library> check_restore_ownership(const Library& library, const ScopeTable& scopes,
                                        const Archive& image, bool restoring);
Result<PlannedArchives> plan_show_archives(const Library& library, const ScopeTable& scopes,
                                           const std::vector<std::string>& show_ids);

// ---------------------------------------------------------------------------------------
// The library and the transaction driver

// The whole library of the partitioned store R: every class of the table, a class
// without a file with no rows.
Result<Library> load_store_library(const store::StoreEnv& env, const fs::path& store_root,
                                   const ScopeTable& scopes);

// The same library as texts where it can be (`store::load_partitioned_store_texts`):
// `texts` holds the canonical text of every class (where the writer takes its rows),
// `rows` only the classes whose text does not stand for them. The same checks and
// sentences as `load_store_library`.
struct LibraryText {
  Library rows;
  store::ClassTexts texts;
};
Result<LibraryText> load_store_library_text(const store::StoreEnv& env, const fs::path& store_root,
                                            const ScopeTable& scopes);

// Finishes the transaction pending beside R, writing only what is not yet in its final
// state, and removes the pending file; success at once when none is pending. On an
// error nothing is rolled back and the pending file stays. Run while no store writer
// can write.
Result<void> run_archive_transaction(const store::StoreEnv& env, const fs::path& store_root,
                                     const ScopeTable& scopes);

// ---------------------------------------------------------------------------------------
// The catalogue

struct ArchiveEntry {
  std::string archive_id;
  std::string show_id;
  std::optional<std::string> title;
  std::map<std::string, std::vector<std::string>> ids;
  bool deleted = false;
};
struct ArchiveCatalogue {
  std::vector<ArchiveEntry> entries;                       // by archive id
  std::map<std::string, std::vector<std::string>> fields;  // class -> show fields
};

// The current archives beside R: only reads; any inconsistency fails it whole.
Result<ArchiveCatalogue> archive_catalogue(files::FileOps& fs, const fs::path& store_root,
                                           const ScopeTable& scopes);

}  // namespace zdz::recovery
