// The cloud retry journal on disk: the envelope of retry.json and its digest, the
// byte-exact legacy.json, the one-time migration of the old front end's data through a
// staging folder, and the requests carried out directly against the files.
//
// Lock order: the migration lock (<root>/.locks/replica-migration) before the journal
// lock (<journal folder>/.locks/retry.json); never the other way round.

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_internal.hpp"

namespace zdz::local_store {

namespace {

Failure fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

// The legacy texts are stored two levels deeper than they are read (inside the
// envelope and its payload), so they may nest two levels less than the envelope
// reader allows; a deeper queue would be written once and never read back.
constexpr std::size_t kLegacyMaxDepth = json::kMaxDepth - 2;

// read_json fills only the three members; whether the version is 1 and the digest fits the payload
// is decided in read_journal_envelope.
struct Envelope {
  std::uint32_t version = 0;
  ReplicaImage payload;
  std::string sha256;

  static Result<Envelope> read_json(const json::Source& source) {
    Envelope e;
    json::RecordReader reader(source, "Envelope", {.form = json::Form::kObjectOrArray});
    reader.field("version", e.version).field("payload", e.payload).field("sha256", e.sha256);
    return reader.finish(e);
  }
};

fs::path journal_dir(const fs::path& root) { return root / kJournalFolder; }
fs::path journal_file(const fs::path& root) { return journal_dir(root) / kJournalFile; }
fs::path legacy_file(const fs::path& root) { return journal_dir(root) / kLegacyFile; }

// The one place that lays out the payload, so writer and verifier hash the same bytes. The member
// order is fixed: revision 3 with an empty queue and the map text {} gives
// {"revision":3,"queue":[],"id_map":{}}. The map comes in as text and image.id_map is not looked
// at, so a caller may pass a cached text with an image whose map is empty. That text must be the
// canonical form of the map, because the reader recomputes the digest from the parsed map.
std::string payload_text(const ReplicaImage& image, std::string_view id_map_text) {
  std::string out = "{\"revision\":";
  out += std::to_string(image.revision);
  out += ",\"queue\":";
  Json queue = Json::array();
  for (const Json& entry : image.queue) queue.push_back(entry);
  out += json::write_canonical(queue);
  out += ",\"id_map\":";
  out += id_map_text;
  out += '}';
  return out;
}

// A file the journal keeps must be a file: not a folder, not a link, nothing else a
// read could hang on or be led astray by. A failure to look at it is the system's text.
Result<void> require_own_file(const JournalFileEnv& env, const fs::path& path, std::string_view redirected) {
  // lstat describes a link itself and not its target, so a link to a regular file also fails the
  // S_ISREG test below.
  auto meta = lstat_owned_if_exists(*env.files, path);
  if (!meta) return fail(meta.error());
  if (!S_ISREG(meta->st_mode)) return fail_with(redirected);
  return {};
}

// The same check where every failure, a missing file included, is one sentence.
Result<void> require_own_file_or(const JournalFileEnv& env, const fs::path& path, std::string_view sentence) {
  auto meta = lstat_owned_if_exists(*env.files, path);
  if (!meta || !S_ISREG(meta->st_mode)) return fail_with(sentence);
  return {};
}

Result<std::string> read_whole(const JournalFileEnv& env, const fs::path& path) {
  auto bytes = files::read_file(*env.files, path);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

// The lock is held from the read to the write, so no other holder of it can change the file
// between the revision check and the new revision. That is why the read goes through
// read_retry_journal_at_revision, which takes no lock, and not through read_retry_journal, which
// would ask for the same one again.
Result<ReplicaImage> acknowledge_on_file(const JournalFileEnv& env, const fs::path& file,
                                         const Request& request) {
  auto lock = env.lock_file(file);
  if (!lock) return fail(lock.error());
  auto journal = read_retry_journal_at_revision(env, file, request.expected);
  if (!journal) return journal;
  const Json& id_map = journal->id_map;
  // The queue goes in as a copy, so the journal is still as read if the acknowledgement changes
  // nothing. The lambda refers to the stored map, which is edited only after this call has
  // returned.
  auto change = apply_acknowledgement(journal->queue, request.sent, request.created_id, request.follow_up,
                                      [&id_map](std::string_view local_id, std::string_view remote_id) {
                                        return confirm_cloud_id_in_map(id_map, local_id, remote_id);
                                      });
  if (!change) return fail(change.error());
  // Nothing to change means no write and no new revision: the caller gets the journal at the
  // revision it expected.
  if (!*change) return journal;
  journal->queue = std::move((*change)->queue);
  if ((*change)->mapping) set_id_mapping(journal->id_map, *(*change)->mapping);
  return bump_and_write_journal(env, file, *std::move(journal));
}

// The path for a journal folder that already exists. The caller's old data must still be exactly
// what legacy.json holds; then the journal is read and verified, and only after that is the
// storage identity written.
Result<ReplicaImage> reopen_journal(const JournalFileEnv& env, const fs::path& root, const Legacy& legacy) {
  for (const fs::path& path : {legacy_file(root), journal_file(root)}) {
    if (auto own = require_own_file(env, path, msg::kMissingOrRedirectedData); !own) return fail(own.error());
  }
  auto stored = read_whole(env, legacy_file(root));
  if (!stored) return fail(stored.error());
  // Compares bytes, not values, which works because migration wrote the file with the same
  // serialize_legacy. An absent text and an empty one count as different here: null against "".
  if (*stored != serialize_legacy(legacy)) return fail_with(msg::kLegacyChanged);
  auto journal = read_retry_journal(env, journal_file(root));
  if (!journal) return journal;
  if (auto identity = env.write_storage_identity(journal_dir(root)); !identity) return fail(identity.error());
  return journal;
}

// Everything is built and checked in a staging folder, and one rename then puts it in place. A
// failure before the rename leaves no journal folder from this attempt, so a later "open" can
// start the migration again from the old data.
Result<ReplicaImage> migrate_journal(const JournalFileEnv& env, const fs::path& root, const Legacy& legacy) {
  auto data = read_legacy_retry_data(legacy);
  if (!data) return fail(data.error());

  // A new UUID for each attempt keeps the staging folder of an earlier failed migration from
  // getting in the way of this one.
  const fs::path staging = root / (std::string(kStagingPrefix) + new_uuid_v4_text());
  if (auto made = env.files->mkdir(staging); !made) return fail(made.error());

  const std::string legacy_bytes = serialize_legacy(legacy);
  if (auto written = env.write_staged_verified(staging / kLegacyFile, legacy_bytes); !written) {
    return fail(written.error());
  }
  auto read_back = read_whole(env, staging / kLegacyFile);
  if (!read_back) return fail(read_back.error());
  auto parsed = deserialize_legacy(*read_back);
  if (!parsed) return fail(parsed.error());
  // Compares the parsed values with the caller's data, which shows that the backup can be turned
  // back into what it was made from, beyond the bytes having reached the disk.
  if (*parsed != legacy) return fail_with(msg::kLegacyBackupVerification);

  auto created =
      create_retry_journal(env, staging / kJournalFile, std::move(data->queue), std::move(data->id_map));
  if (!created) return created;
  // The open-time check of the ID map runs here too: a map it refuses would give a
  // journal folder that no later "open" could load. The staging folder stays behind,
  // as after every failed migration, and the data can migrate once corrected.
  if (auto index = merge_retry_id_map(created->id_map); !index) return fail(index.error());

  // kRefuse keeps the rename from replacing a journal folder that is already there.
  if (auto moved = files::durable_rename(*env.files, staging, journal_dir(root), files::Overwrite::kRefuse);
      !moved) {
    return fail(moved.error());
  }
  auto journal = read_retry_journal(env, journal_file(root));
  if (!journal) return journal;
  // Reads the journal once more from its final place and compares it with the image made in
  // staging. The identity is written only after this; a failure here returns an error and leaves
  // the renamed folder where it is.
  if (!replica_image_equals(*journal, *created)) return fail_with(msg::kMigratedVerification);
  if (auto identity = env.write_storage_identity(journal_dir(root)); !identity) return fail(identity.error());
  return journal;
}

// The migration lock covers both the look for the folder and the work that follows, so two
// processes cannot both find it missing and migrate. The journal lock is taken further down,
// inside the branch called, which keeps the lock order.
Result<ReplicaImage> open_journal(const JournalFileEnv& env, const fs::path& root, const Legacy& legacy) {
  auto migration_lock = env.lock_file(root / kMigrationLockName);
  if (!migration_lock) return fail(migration_lock.error());
  auto present = env.check_storage_identity(journal_dir(root));
  if (!present) return fail(present.error());
  return *present ? reopen_journal(env, root, legacy) : migrate_journal(env, root, legacy);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

Result<Legacy> Legacy::read_json(const json::Source& source) {
  Legacy legacy;
  json::RecordReader reader(source, "Legacy", {.form = json::Form::kObjectOrArray});
  reader.optional("queue", legacy.queue).optional("map", legacy.map);
  return reader.finish(legacy);
}

Result<ReplicaImage> ReplicaImage::read_json(const json::Source& source) {
  ReplicaImage image;
  json::RecordReader reader(source, "ReplicaImage", {.form = json::Form::kObjectOrArray});
  reader.field("revision", image.revision).field("queue", image.queue).field("id_map", image.id_map);
  return reader.finish(image);
}

// Returns a view of a literal and not of the argument, so the result stays valid after the
// caller's text is gone.
std::optional<std::string_view> legacy_field_identifier(std::string_view name) {
  if (name == "queue") return std::string_view("queue");
  if (name == "map") return std::string_view("map");
  return std::nullopt;
}

// Each text is stored as a JSON string, not as nested JSON, so its own spacing and member order
// survive. A queue text of [] with no map gives {"queue":"[]","map":null}. Reopening and the
// migration record compare these bytes with the file, so a change of layout here would make
// existing legacy.json files fail.
std::string serialize_legacy(const Legacy& legacy) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? json::write_canonical(Json(*value)) : std::string("null");
  };
  return "{\"queue\":" + text(legacy.queue) + ",\"map\":" + text(legacy.map) + "}";
}

Result<Legacy> deserialize_legacy(std::string_view text) { return json::read_record<Legacy>(text); }

std::string serialize_replica_image(const ReplicaImage& image) {
  return payload_text(image, json::write_canonical(image.id_map));
}

Result<ReplicaImage> deserialize_replica_image(std::string_view text) {
  return json::read_record<ReplicaImage>(text);
}

// The queue is compared in order, so the same entries in another order are not equal. The size
// check comes first because the loop indexes both queues by the length of a.
bool replica_image_equals(const ReplicaImage& a, const ReplicaImage& b) {
  if (a.revision != b.revision || a.queue.size() != b.queue.size()) return false;
  for (std::size_t i = 0; i < a.queue.size(); ++i) {
    if (!json::equal(a.queue[i], b.queue[i])) return false;
  }
  return json::equal(a.id_map, b.id_map);
}

// Covers revision, queue and ID map, but not the envelope's version, which has its own check on
// reading.
std::string retry_payload_digest(const ReplicaImage& image) {
  return crypto::sha256_hex(serialize_replica_image(image));
}

// The digest is made from the very text that is put into the envelope. It is lower in the text
// than the payload and not part of it, so it never has to cover itself.
std::string write_journal_envelope(const ReplicaImage& image, std::string_view id_map_text) {
  const std::string payload = payload_text(image, id_map_text);
  const std::string digest = crypto::sha256_hex(payload);
  std::string out;
  // The fixed text around payload and digest is 23 + 11 + 2 = 36 characters, so a reserve of 40
  // holds the whole envelope without growing.
  out.reserve(payload.size() + digest.size() + 40);
  out += "{\"version\":1,\"payload\":";
  out += payload;
  out += ",\"sha256\":\"";
  out += digest;
  out += "\"}";
  return out;
}

// Run before each write and after each read. The map must be an object of buckets, and each bucket
// an object from a non-empty local ID to a non-empty string: {"b":{"l1":"r1"}} passes,
// {"b":{"l1":""}} does not, and an empty map or bucket is fine. The loop does not compare pairs
// with each other, so one cloud ID under two local IDs is not noticed here.
Result<void> validate_retry_id_map(const ReplicaImage& image) {
  if (auto queue = parse_retry_mutation(image.queue); !queue) return queue;
  if (!image.id_map.is_object()) return fail_with(msg::kIdMapMalformed);
  for (const auto& [bucket_name, bucket] : image.id_map.items()) {
    (void)bucket_name;
    if (!bucket.is_object()) return fail_with(msg::kIdMapBucketMalformed);
    for (const auto& [local_id, remote] : bucket.items()) {
      if (local_id.empty() || !remote.is_string() || remote.get_ref<const std::string&>().empty()) {
        return fail_with(msg::kIdMappingMalformed);
      }
    }
  }
  return {};
}

// An absent queue is read as [] and an absent map as {}. The map is only parsed here; its shape is
// checked by validate_retry_id_map, which the callers reach later.
Result<LegacyRetryData> read_legacy_retry_data(const Legacy& legacy) {
  const json::ParseOptions options{.max_depth = kLegacyMaxDepth};
  auto queue = json::parse(legacy.queue ? std::string_view(*legacy.queue) : std::string_view("[]"), options);
  if (!queue || !queue->is_array()) return fail_with(msg::kUnreadableLegacyQueue);
  LegacyRetryData data;
  data.queue.reserve(queue->size());
  for (Json& entry : *queue) {
    if (!entry.is_object()) return fail_with(msg::kMalformedLegacyItem);
    // Only a missing member is filled in; one that is present stays, whatever its value. The ID is
    // random, so two runs over the same old data give different entries, and migration therefore
    // moves the result of a single run into the journal.
    if (!entry.contains("mutationId")) json::set_sorted_member(entry, "mutationId", Json(new_uuid_v4_text()));
    if (!entry.contains("revision")) json::set_sorted_member(entry, "revision", Json(std::uint64_t{0}));
    data.queue.push_back(std::move(entry));
  }
  auto map = json::parse(legacy.map ? std::string_view(*legacy.map) : std::string_view("{}"), options);
  if (!map) return fail_with(msg::kUnreadableLegacyMap);
  data.id_map = std::move(*map);
  return data;
}

// A missing path comes back as an error like any other failure, so callers need no separate test
// for existence.
files::IoResult<struct stat> lstat_owned_if_exists(files::FileOps& fs, fs::path path) {
  return fs.lstat(path);
}

// ---------------------------------------------------------------------------------------
// Journal files

Result<std::optional<ReplicaImage>> read_journal_envelope(const JournalFileEnv& env, const fs::path& file) {
  auto bytes = files::read_file(*env.files, file);
  if (!bytes) {
    // Only a missing file gives an empty result, which lets create_retry_journal tell "not there
    // yet" from "there but unreadable". Any other read error must stay an error, or a new journal
    // could be written over an existing one.
    if (bytes.error().code == ENOENT) return std::optional<ReplicaImage>();
    return fail(bytes.error());
  }
  auto envelope = json::read_record<Envelope>(*bytes);
  if (!envelope) return fail(envelope.error());
  // The digest does not cover the version, so a changed version would go unnoticed without this
  // test.
  if (envelope->version != 1) return fail_with(msg::kJournalVerification);
  // Over the canonical form, not the bytes: other white space or member order
  // verifies as long as the values are the ones the digest was made of.
  if (retry_payload_digest(envelope->payload) != envelope->sha256)
    return fail_with(msg::kJournalVerification);
  // A matching digest shows that the payload is the one that was hashed, not that its queue and
  // map are well formed.
  if (auto valid = validate_retry_id_map(envelope->payload); !valid) return fail(valid.error());
  return std::optional<ReplicaImage>(std::move(envelope->payload));
}

// Takes the journal lock for the length of the read. Code that already holds it, or that goes on
// to write, uses read_retry_journal_at_revision instead.
Result<ReplicaImage> read_retry_journal(const JournalFileEnv& env, const fs::path& file) {
  auto lock = env.lock_file(file);
  if (!lock) return fail(lock.error());
  auto image = read_journal_envelope(env, file);
  if (!image) return fail(image.error());
  if (!*image) return fail_with(msg::kNotMigrated);
  return std::move(**image);
}

// The caller must hold the journal lock and keep it until its write is done; otherwise the
// revision compared here could be out of date by then. With revision 5 on disk, an expected 4 is a
// conflict, while an expected 5 passes and the following write stores 6.
Result<ReplicaImage> read_retry_journal_at_revision(const JournalFileEnv& env, const fs::path& file,
                                                    std::uint64_t expected) {
  auto image = read_journal_envelope(env, file);
  if (!image) return fail(image.error());
  if (!*image) return fail_with(msg::kNotMigrated);
  if ((*image)->revision != expected) return fail_with(msg::kRevisionConflict);
  return std::move(**image);
}

// Validates before the file is touched, with the same check the reader uses, so an image that
// check refuses leaves the old journal in place.
Result<void> write_retry_journal(const JournalFileEnv& env, const fs::path& file, const ReplicaImage& image) {
  if (auto valid = validate_retry_id_map(image); !valid) return valid;
  return env.write_staged_verified(file, write_journal_envelope(image, json::write_canonical(image.id_map)));
}

Result<ReplicaImage> bump_and_write_journal(const JournalFileEnv& env, const fs::path& file,
                                            ReplicaImage image) {
  // Tested before the increment: an unsigned revision would wrap round to 0, and numbers already
  // used would then match old requests again.
  if (image.revision == std::numeric_limits<std::uint64_t>::max()) return fail_with(msg::kRevisionExhausted);
  image.revision += 1;
  if (auto written = write_retry_journal(env, file, image); !written) return fail(written.error());
  return image;
}

// An existing valid journal wins: it is returned as it stands, and the queue and map passed in are
// dropped. Only a missing file is created, at revision 1.
Result<ReplicaImage> create_retry_journal(const JournalFileEnv& env, const fs::path& file,
                                          std::vector<Json> queue, Json id_map) {
  auto lock = env.lock_file(file);
  if (!lock) return fail(lock.error());
  auto existing = read_journal_envelope(env, file);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);
  ReplicaImage image{1, std::move(queue), std::move(id_map)};
  if (auto written = write_retry_journal(env, file, image); !written) return fail(written.error());
  return image;
}

// Replaces the whole queue and keeps the stored ID map. The new queue is validated in
// write_retry_journal, before anything is written.
Result<ReplicaImage> commit_retry_queue(const JournalFileEnv& env, const fs::path& file,
                                        std::uint64_t expected, std::vector<Json> queue) {
  auto lock = env.lock_file(file);
  if (!lock) return fail(lock.error());
  auto journal = read_retry_journal_at_revision(env, file, expected);
  if (!journal) return journal;
  journal->queue = std::move(queue);
  return bump_and_write_journal(env, file, *std::move(journal));
}

// Replaces queue and map together under one new revision. The map may gain pairs but not lose or
// change one; an equal map skips both passes, and the queue is still written.
Result<ReplicaImage> commit_retry_id_map(const JournalFileEnv& env, const fs::path& file,
                                         std::uint64_t expected, std::vector<Json> queue, Json id_map) {
  auto lock = env.lock_file(file);
  if (!lock) return fail(lock.error());
  auto journal = read_retry_journal_at_revision(env, file, expected);
  if (!journal) return journal;

  if (!json::equal(id_map, journal->id_map)) {
    // Every recorded pair survives unchanged.
    const Json& current = journal->id_map;
    if (!current.is_object()) return fail_with(msg::kMissingIdMap);
    for (const auto& [bucket_name, bucket] : current.items()) {
      if (!bucket.is_object()) return fail_with(msg::kMissingIdBucket);
      const Json& new_bucket = member_or_null(id_map, bucket_name);
      for (const auto& [local_id, remote] : bucket.items()) {
        // A missing bucket or local ID reads as null and so never equals a stored ID. With
        // {"b":{"l1":"r1"}} on disk, both {} and {"b":{"l1":"r2"}} are refused, while adding l2
        // beside l1 passes.
        if (!json::equal(member_or_null(new_bucket, local_id), remote))
          return fail_with(msg::kCannotDiscardCloudId);
      }
    }
    // Every new pair is a confirmed cloud ID, one-to-one with its local ID.
    if (!id_map.is_object()) return fail_with(msg::kInvalidIdMap);
    for (const auto& [bucket_name, bucket] : id_map.items()) {
      if (!bucket.is_object()) return fail_with(msg::kInvalidIdBucket);
      const Json& old_bucket = member_or_null(current, bucket_name);
      for (const auto& [local_id, remote] : bucket.items()) {
        // The first pass has shown that stored pairs are unchanged, so whatever is not skipped
        // here is an addition.
        if (json::equal(remote, member_or_null(old_bucket, local_id))) continue;
        if (!remote.is_string()) return fail_with(msg::kInvalidRemoteId);
        // Asks the new map and not the stored one, so that pairs added in the same commit are also
        // in view of each other.
        if (auto confirmed = confirm_cloud_id_in_map(id_map, local_id, remote.get_ref<const std::string&>());
            !confirmed) {
          return fail(confirmed.error());
        }
      }
    }
  }
  journal->queue = std::move(queue);
  journal->id_map = std::move(id_map);
  return bump_and_write_journal(env, file, *std::move(journal));
}

Result<ReplicaImage> setup_retry_journal(const JournalFileEnv& env, const fs::path& root,
                                         const Request& request) {
  auto root_present = env.check_storage_identity(root);
  if (!root_present) return fail(root_present.error());
  if (!*root_present) return fail_with(msg::kMissingStorageRoot);

  // "open" leaves before the file checks below, because on a first run the journal folder does not
  // exist yet.
  if (request.op == RequestOp::kOpen) return open_journal(env, root, request.legacy);

  auto present = env.check_storage_identity(journal_dir(root));
  if (!present) return fail(present.error());
  if (!*present) return fail_with(msg::kOpenFirst);
  for (const fs::path& path : {root / kInstalledMarker, legacy_file(root), journal_file(root)}) {
    if (auto own = require_own_file_or(env, path, msg::kMissingOrRedirectedReopen); !own)
      return fail(own.error());
  }
  const fs::path file = journal_file(root);
  if (request.op == RequestOp::kSnapshot) return read_retry_journal(env, file);
  if (request.op == RequestOp::kAcknowledge) return acknowledge_on_file(env, file, request);
  // Whatever is neither open, snapshot nor acknowledge is handled as a commit. Without an id_map
  // in the request the stored map stays as it is, which differs from sending an empty map: that
  // would be refused as soon as a pair is recorded.
  if (request.id_map) return commit_retry_id_map(env, file, request.expected, request.queue, *request.id_map);
  return commit_retry_queue(env, file, request.expected, request.queue);
}

// Gathers the old data and the current journal into one record, and changes neither file. The
// migration lock is held throughout, and read_retry_journal takes the journal lock inside it, in
// the required order.
Result<Recovery> read_retry_migration_record(const JournalFileEnv& env, const fs::path& root,
                                             std::string layout, std::string tables) {
  auto migration_lock = env.lock_file(root / kMigrationLockName);
  if (!migration_lock) return fail(migration_lock.error());
  auto present = env.check_storage_identity(journal_dir(root));
  if (!present) return fail(present.error());
  if (!*present) return fail_with(msg::kMissingRetryDirectory);
  for (const fs::path& path : {journal_file(root), legacy_file(root)}) {
    if (auto own = require_own_file(env, path, msg::kMissingRetryData); !own) return fail(own.error());
  }
  auto stored = read_whole(env, legacy_file(root));
  if (!stored) return fail(stored.error());
  auto original = deserialize_legacy(*stored);
  if (!original) return fail(original.error());
  // The backup must be byte for byte what serialize_legacy writes. A file with an added space
  // still parses to the same values, but fails here.
  if (serialize_legacy(*original) != *stored) return fail_with(msg::kLegacyBackupNoncanonical);
  auto data = read_legacy_retry_data(*original);
  if (!data) return fail(data.error());
  // Checks that the old data still has a valid queue and map. The image is thrown away afterwards,
  // and its revision 1 only fills the field, since the validation does not look at it.
  if (auto valid = validate_retry_id_map(ReplicaImage{1, std::move(data->queue), std::move(data->id_map)});
      !valid) {
    return fail(valid.error());
  }
  auto journal = read_retry_journal(env, journal_file(root));
  if (!journal) return fail(journal.error());
  return Recovery{1, std::move(layout), std::move(tables), *std::move(original), *std::move(journal)};
}

}  // namespace zdz::local_store
