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
#include "local_store/replica.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// What the journal's file code works with

// The largest mutation revision the front end can hold exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxMutationRevision = 9007199254740991ULL;

// ---------------------------------------------------------------------------------------
// Records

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
// Lower-case hexadecimal SHA-256 of the canonical payload text.
std::string retry_payload_digest(const ReplicaImage& image);

// The bytes of retry.json for the image's revision and queue and an ID map already
// written as compact text: {"version":1,"payload":P,"sha256":"H"}. Never fails.
std::string write_journal_envelope(const ReplicaImage& image, std::string_view id_map_text);

// The path's own metadata (a final link is not followed). A missing path is the
// system's "not found" error (code ENOENT), not an absent result.
files::IoResult<struct stat> lstat_owned_if_exists(files::FileOps& fs, fs::path path);

// ---------------------------------------------------------------------------------------
// Journal files

// None when the file does not exist, else the verified image: version 1, a digest of
// the canonical payload equal to "sha256" byte for byte, a valid queue and ID map.
Result<std::optional<ReplicaImage>> read_journal_envelope(const JournalFileEnv& env, const fs::path& file);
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
