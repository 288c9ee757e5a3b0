#pragma once
// The cloud retry journal: the queue of saves that still have to reach the online
// service and the ID map that pairs local record IDs with the cloud IDs the service
// confirmed, kept in one verified file (<root>/replica-v1/retry.json) and, while the
// front end has it open, in memory.
//
// Two ways in:
//  - `setup_retry_journal` carries out one request directly against the files under a
//    storage root: "open" migrates the old front end's data (`Legacy`) once, through a
//    staging folder, or re-opens and verifies what an earlier migration made; the
//    other requests read or rewrite retry.json under its lock. It keeps no state.
//  - `handle_journal_request` serves the live command: "open" goes through
//    `setup_retry_journal`, every other request works on the open `RetryJournal` and
//    rewrites the file whole when it changes.
//
// JSON values are generic values: every object keeps its members in ascending byte
// order of their names, so a value read and written again comes out sorted. Values
// handed in from outside are sorted on the way in (`Request::read_json`).
//
// Errors are whole sentences (messages.hpp), the system's text of a failed file
// call, or the JSON reader's complaint. Every function blocks on disk and may run on
// any thread; callers serialise the live journal behind the replica gate, and the file
// locks exclude other threads and processes (migration lock before journal lock).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// What the journal's file code works with

// An opaque hold of a file lock; the lock ends when the last copy is dropped.
using HeldLock = std::shared_ptr<void>;

// The file seam and the store's helpers the journal builds on. All five must be set.
struct JournalFileEnv {
  files::FileOps* files = &files::real_file_ops();
  // The store's durable replace: staged temporary, flush, read-back, atomic rename.
  std::function<Result<void>(const fs::path& target, std::string_view bytes)> write_staged_verified;
  // The store's per-file lock: an exclusive hold of <folder of file>/.locks/<name>,
  // waited for at most 5 seconds; "Cannot lock {}: {}" otherwise.
  std::function<Result<HeldLock>(const fs::path& file)> lock_file;
  // The storage identity of a migrated folder: present (true or false), or the error.
  std::function<Result<bool>(const fs::path& folder)> check_storage_identity;
  // Writes (or only verifies) the identity pair of an existing folder.
  std::function<Result<void>(const fs::path& folder)> write_storage_identity;
};

// Names under a storage root R.
inline constexpr std::string_view kJournalFolder = "replica-v1";
inline constexpr std::string_view kJournalFile = "retry.json";
inline constexpr std::string_view kLegacyFile = "legacy.json";
inline constexpr std::string_view kInstalledMarker = "replica-v1.installed";
inline constexpr std::string_view kMigrationLockName = "replica-migration";
inline constexpr std::string_view kStagingPrefix = "replica-staging-";

// The largest mutation revision the front end can hold exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxMutationRevision = 9007199254740991ULL;

// ---------------------------------------------------------------------------------------
// Records

// The old front end's retry data as the page hands it over: the queue and the ID map,
// each as JSON text, or absent.
struct Legacy {
  std::optional<std::string> queue;
  std::optional<std::string> map;

  // An object ("queue", "map"; each a string or null, null and missing meaning absent,
  // other members skipped, a repeated key refused) or an array of the two.
  static Result<Legacy> read_json(const json::Source& source);
  friend bool operator==(const Legacy&, const Legacy&) = default;
};

// The journal's content.
struct ReplicaImage {
  std::uint64_t revision = 0;
  std::vector<Json> queue;  // the queued mutations, in the front end's order
  Json id_map = Json::object();

  // An object or an array (revision, queue, id_map); all three required.
  static Result<ReplicaImage> read_json(const json::Source& source);
};

// The retry recovery record a rollback export stores.
struct Recovery {
  std::uint32_t version = 1;
  std::string layout;
  std::string tables;
  Legacy original;
  ReplicaImage journal;
};

// ---------------------------------------------------------------------------------------
// Requests and the reply

enum class RequestOp { kOpen, kSnapshot, kCommit, kAcknowledge };

// One request of the journal command; which members count depends on `op`.
struct Request {
  RequestOp op = RequestOp::kSnapshot;
  Legacy legacy;                          // "open"
  std::uint64_t expected = 0;             // "commit", "acknowledge"
  std::vector<Json> queue;                // "commit"
  std::optional<Json> id_map;             // "commit"; null reads as absent
  Json sent;                              // "acknowledge": the mutation as sent
  std::optional<std::string> created_id;  // "acknowledge"; null reads as absent
  std::optional<Json> follow_up;          // "acknowledge"; null reads as absent

  // An object whose "op" names the operation, exactly. "open", "commit" and
  // "acknowledge" refuse members they do not name; "snapshot" ignores them. The
  // reader's complaints: "missing field `op`", the unknown-variant sentence,
  // "unknown field ...", "missing field ...", "invalid type: ...". Every JSON value
  // taken over is sorted.
  static Result<Request> read_json(const json::Source& source);
  static Result<Request> read_json(const Json& value);
};

// ---------------------------------------------------------------------------------------
// Queue and ID map rules

// Nothing when every entry of the queue is a valid retry mutation: a non-empty string
// "mutationId" unique in the queue, a "revision" from 0 to 2^53 - 1, an "op" of
// "create", "update" or "delete", a non-empty string "entity" and a non-empty string
// "localId" (create) or "id" (update, delete). The first failure otherwise.
Result<void> parse_retry_mutation(const std::vector<Json>& queue);

// Both directions of every pair of the ID map, over all buckets.
struct IdIndex {
  std::unordered_map<std::string, std::string> by_local;
  std::unordered_map<std::string, std::string> by_remote;
};

// True for a text that may be a cloud ID: non-empty, without leading or trailing
// Unicode white space, beginning neither with "local:" nor with "lan:".
bool is_remote_id(std::string_view text);

// Nothing when (local, remote) may join the index: a non-empty local ID, a remote ID
// that passes `is_remote_id`, and neither already paired with another. The same pair
// again passes.
Result<void> check_id_mapping(const IdIndex& index, std::string_view local_id, std::string_view remote_id);

// The index of a whole ID map, checking that it is an object of object buckets of
// non-empty string values whose pairs are one-to-one across all buckets.
Result<IdIndex> merge_retry_id_map(const Json& id_map);

// ---------------------------------------------------------------------------------------
// The file format

// Legacy's written form, the exact bytes of legacy.json: {"queue":…,"map":…}.
std::string serialize_legacy(const Legacy& legacy);
Result<Legacy> deserialize_legacy(std::string_view text);

// "queue" and "map" for those member names; none for any other.
std::optional<std::string_view> legacy_field_identifier(std::string_view name);

// The canonical payload text {"revision":N,"queue":…,"id_map":…}.
std::string serialize_replica_image(const ReplicaImage& image);
Result<ReplicaImage> deserialize_replica_image(std::string_view text);
// Equal revisions, equal queues element by element, equal ID maps.
bool replica_image_equals(const ReplicaImage& a, const ReplicaImage& b);
// Lower-case hexadecimal SHA-256 of the canonical payload text.
std::string retry_payload_digest(const ReplicaImage& image);

// The bytes of retry.json for the image's revision and queue and an ID map already
// written as compact text: {"version":1,"payload":P,"sha256":"H"}. Never fails.
std::string write_journal_envelope(const ReplicaImage& image, std::string_view id_map_text);

// Nothing when the queue passes `parse_retry_mutation` and the ID map is an object of
// object buckets of non-empty names and non-empty string values.
Result<void> validate_retry_id_map(const ReplicaImage& image);

// The queue (objects, each given a fresh "mutationId" and a "revision" of 0 where it
// has none) and the ID map value that the legacy texts hold; neither validated further.
struct LegacyRetryData {
  std::vector<Json> queue;
  Json id_map;
};
Result<LegacyRetryData> read_legacy_retry_data(const Legacy& legacy);

// The path's own metadata (a final link is not followed). A missing path is the
// system's "not found" error (code ENOENT), not an absent result.
files::IoResult<struct stat> lstat_owned_if_exists(files::FileOps& fs, fs::path path);

// ---------------------------------------------------------------------------------------
// Journal files

// None when the file does not exist, else the verified image: version 1, a digest of
// the canonical payload equal to "sha256" byte for byte, a valid queue and ID map.
Result<std::optional<ReplicaImage>> read_journal_envelope(const JournalFileEnv& env, const fs::path& file);
// Under the file's lock; a missing file is "Cloud retry journal is not migrated.".
Result<ReplicaImage> read_retry_journal(const JournalFileEnv& env, const fs::path& file);
// The caller holds the lock; another revision than `expected` is the conflict sentence.
Result<ReplicaImage> read_retry_journal_at_revision(const JournalFileEnv& env, const fs::path& file,
                                                    std::uint64_t expected);
// Validates, then replaces the file whole through the durable replace.
Result<void> write_retry_journal(const JournalFileEnv& env, const fs::path& file, const ReplicaImage& image);
// Revision + 1 and written; the caller holds the lock. The image as written.
Result<ReplicaImage> bump_and_write_journal(const JournalFileEnv& env, const fs::path& file,
                                            ReplicaImage image);
// Under the file's lock: an existing journal unchanged, else a new one of revision 1.
Result<ReplicaImage> create_retry_journal(const JournalFileEnv& env, const fs::path& file,
                                          std::vector<Json> queue, Json id_map);
Result<ReplicaImage> commit_retry_queue(const JournalFileEnv& env, const fs::path& file,
                                        std::uint64_t expected, std::vector<Json> queue);
Result<ReplicaImage> commit_retry_id_map(const JournalFileEnv& env, const fs::path& file,
                                         std::uint64_t expected, std::vector<Json> queue, Json id_map);
// Nothing when the cloud ID may stand for the local ID in a map that has no index.
Result<void> confirm_cloud_id_in_map(const Json& id_map, std::string_view local_id,
                                     std::string_view cloud_id);

// Carries out one request against the files under the storage root R and answers the
// journal after it. "open" holds the migration lock throughout.
Result<ReplicaImage> setup_retry_journal(const JournalFileEnv& env, const fs::path& root,
                                         const Request& request);

// The record a rollback export stores: legacy.json, verified canonical, and retry.json,
// read under the migration lock.
Result<Recovery> read_retry_migration_record(const JournalFileEnv& env, const fs::path& root,
                                             std::string layout, std::string tables);

// ---------------------------------------------------------------------------------------
// The open journal

struct RetryJournal {
  std::vector<Json> queue;
  Json id_map = Json::object();
  std::uint64_t revision = 0;
  std::string id_map_text;            // compact text of id_map, kept so it is not written again
  IdIndex id_index;                   // always matches id_map
  std::uint64_t id_map_revision = 0;  // the revision at which id_map last changed
  std::uint64_t file_bytes = 0;       // size of retry.json as last written
};

// The replica slot: empty while no journal is open.
using ReplicaSlot = std::optional<RetryJournal>;

// The reply to every successful request: "revision", "queue", "fileBytes",
// "idMapRevision" and "id_map", in this order; "id_map" is left out when
// `known_map_revision` equals the journal's ID map revision.
Json journal_reply(const RetryJournal& journal, std::optional<std::uint64_t> known_map_revision);

// One request against the slot, for a store rooted at `store_root`; the reply or the
// error sentence. Every failure but a revision conflict empties the slot, so that
// only a fresh "open", which verifies the file again, gives access afterwards. The
// caller holds the replica gate for the whole call.
Result<Json> handle_journal_request(const JournalFileEnv& env, ReplicaSlot& slot, const fs::path& store_root,
                                    const Request& request, std::optional<std::uint64_t> known_map_revision);

}  // namespace zdz::local_store
