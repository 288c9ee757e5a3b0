#pragma once
// What the rest of the program uses of the cloud retry journal: its records (the old
// front end's data, the journal's image, the retry recovery record a rollback export
// stores), the journal's file helpers over the store's own, the reads recovery and
// rollback check a library with, and the replica gate, held around every change of the
// library so that no journal request runs in between.
//
// Errors are whole sentences, the system's text of a failed file call, or the JSON
// reader's complaint. The file functions block on disk and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
class AppBuilder;
class CommandCall;
}  // namespace zdz::desktop

namespace zdz::local_store {

namespace fs = std::filesystem;

class LocalStoreState;
class ReplicaJournalState;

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

// True for a text that may be a cloud ID: non-empty, without leading or trailing
// Unicode white space, beginning neither with "local:" nor with "lan:".
bool is_remote_id(std::string_view text);

// Equal revisions, equal queues element by element, equal ID maps.
bool replica_image_equals(const ReplicaImage& a, const ReplicaImage& b);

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

// Under the file's lock; a missing file is "Cloud retry journal is not migrated.".
Result<ReplicaImage> read_retry_journal(const JournalFileEnv& env, const fs::path& file);

// Carries out one request against the files under the storage root R and answers the
// journal after it. "open" holds the migration lock throughout.
Result<ReplicaImage> setup_retry_journal(const JournalFileEnv& env, const fs::path& root,
                                         const Request& request);

// The record a rollback export stores: legacy.json, verified canonical, and retry.json,
// read under the migration lock.
Result<Recovery> read_retry_migration_record(const JournalFileEnv& env, const fs::path& root,
                                             std::string layout, std::string tables);

// The journal's file helpers over the store's own: the staged, read-back durable
// replace, the per-file locks of `env` (5 seconds, polled every 20 ms), and the
// storage identity of a migrated folder, all on `env`'s file seam.
JournalFileEnv journal_file_env(const store::StoreEnv& env);

// ---------------------------------------------------------------------------------------
// The replica gate

// Registers the journal's service state over the program's store service with the
// application being built.
void manage_replica_journal(desktop::AppBuilder& builder, std::shared_ptr<LocalStoreState> store);

// The journal's service state of the application a command came from; the call's
// sentence for a state not registered.
Result<std::shared_ptr<ReplicaJournalState>> replica_journal_of(const desktop::CommandCall& call);

// Runs `work` holding the replica gate of `journal`; "Replica gate failed." when the gate
// is poisoned (then `work` does not run). Any thread but the main one; blocks while a
// journal request or another holder has the gate.
Result<Json> with_replica_gate(ReplicaJournalState& journal, const std::function<Result<Json>()>& work);
// The same with the application's journal state; "The service state ReplicaJournalState
// is not registered." when it has none.
Result<void> with_replica_gate(desktop::App& app, const std::function<void()>& work);

}  // namespace zdz::local_store
