// The exit export: the proof that one flat rollback export still is the live library
// with its cloud retry state and installation, its receipt, and the rollback intent that
// records that receipt once a recovery begins.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica.hpp"
#include "recovery/archive_canonical.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"
#include "store/migration.hpp"

namespace zdz::recovery {

namespace {

const std::string kPartitioned{local_store::kPartitionedStoreFolder};

// An empty optional answers false in both helpers, so callers treat a missing entry like one of
// the wrong type and need no separate test before reading the mode.
bool is_folder(const std::optional<struct stat>& meta) { return meta && S_ISDIR(meta->st_mode); }
bool is_file(const std::optional<struct stat>& meta) { return meta && S_ISREG(meta->st_mode); }

// Keys of an object in ascending byte order, whatever order the value keeps them in.
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  // Sorting fixes which of several bad entries check_legacy_mapping meets first, so the same data
  // gives the same refusal each time.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A value that is no object and a key that is absent both give nullptr. The pointer leads into
// `object`, so it is good only while that value lives unchanged.
const Json* member_of(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Three outcomes: an empty optional for ENOENT, the metadata for a regular file or folder, and a
// failure for anything else. EACCES, for example, is a failure and not "missing", so a caller
// never takes an unreadable path for an absent one.
Result<std::optional<struct stat>> lstat_refusing_redirect(files::FileOps& fs, const fs::path& path) {
  auto meta = fs.lstat(path);
  if (!meta) {
    if (meta.error().code == ENOENT) return std::optional<struct stat>();
    return fail(meta.error());
  }
  // A link is never followed, and a FIFO, socket or device is never opened: a read of
  // one could block the command for good.
  if (!S_ISREG(meta->st_mode) && !S_ISDIR(meta->st_mode)) return fail(std::string(kRedirectedRollbackInput));
  return std::optional<struct stat>(*meta);
}

Result<std::string> read_small_regular_file(files::FileOps& fs, const fs::path& path, std::uint64_t max_bytes,
                                            std::string_view refused) {
  auto meta = lstat_refusing_redirect(fs, path);
  if (!meta) return fail(std::move(meta.error()));
  // is_file must come first: it is false for an empty optional, which keeps st_size from being
  // read out of nothing. A file of exactly max_bytes still passes.
  if (!is_file(*meta) || static_cast<std::uint64_t>((*meta)->st_size) > max_bytes)
    return fail(std::string(refused));
  // Bounded again: the file may have grown since it was looked at.
  auto bytes = files::read_file(fs, path, max_bytes);
  // A file that outgrew the limit after the lstat gets the same refusal as one that was too large
  // from the start; other read errors keep their own text.
  if (!bytes) {
    if (bytes.error().code == EFBIG) return fail(std::string(refused));
    return fail(bytes.error());
  }
  return std::move(*bytes);
}

// Returns the data folder, the parent of `store_folder`, once the flat store, the partitioned
// store, its layout file and the backup folder are all found to be real entries of the right type.
// Callers build their later paths on that result.
Result<fs::path> check_recovery_inputs(files::FileOps& fs, const fs::path& store_folder) {
  auto data = store::parent_folder(store_folder);
  if (!data) return fail(std::string(kMissingLibraryParent));
  const fs::path partitioned = *data / kPartitioned;
  for (const fs::path* folder : {&store_folder, &partitioned}) {
    auto meta = lstat_refusing_redirect(fs, *folder);
    if (!meta) return fail(std::move(meta.error()));
    if (!is_folder(*meta)) return fail(std::string(kMissingRecoveryInput));
  }
  // The layout file is looked at before read_active_layout opens it, so a link or a FIFO under
  // that name is refused unopened.
  auto marker = lstat_refusing_redirect(fs, partitioned / std::string(store::kLayoutFileName));
  if (!marker) return fail(std::move(marker.error()));
  if (!is_file(*marker)) return fail(std::string(kMissingRecoveryInput));
  auto layout = store::read_active_layout(fs, partitioned);
  if (!layout) return fail(std::move(layout.error()));
  // The backup's name is known only from the layout just read, which is why this check comes last.
  auto backup = lstat_refusing_redirect(fs, *data / layout->backup_folder);
  if (!backup) return fail(std::move(backup.error()));
  if (!is_folder(*backup)) return fail(std::string(kMissingOriginalBackup));
  return *data;
}

Result<std::string> read_installation_receipt(files::FileOps& fs, const fs::path& file) {
  auto meta = lstat_refusing_redirect(fs, file);
  if (!meta) return fail(std::move(meta.error()));
  if (!is_file(*meta)) return fail(std::string(kRedirectedInstallationReceipt));
  auto identity = store::read_storage_identity(fs, file);
  if (!identity) return fail(std::move(identity.error()));
  // Reached only for a regular file in which read_storage_identity found no identity; an absent
  // file has already stopped at is_file.
  if (!*identity) return fail(std::string(kMissingInstallationReceipt));
  return std::move(**identity);
}

// The identity is kept twice, in a file beside the folder and in one inside it, and both must
// agree. A folder swapped for another without its neighbouring file therefore shows up as a
// mismatch.
Result<std::string> read_installation_identity(files::FileOps& fs, const fs::path& folder) {
  auto meta = lstat_refusing_redirect(fs, folder);
  if (!meta) return fail(std::move(meta.error()));
  if (!is_folder(*meta)) return fail(std::string(kMissingRollbackStore));
  fs::path beside = folder;
  // `+=` extends the last path component without a separator: folder `data/x` with suffix `.s`
  // gives `data/x.s`, where `/` would have pointed inside the folder.
  beside += std::string(kInstalledSuffix);
  auto outer = read_installation_receipt(fs, beside);
  if (!outer) return outer;
  auto inner = read_installation_receipt(fs, folder / std::string(kInstallationIdFile));
  if (!inner) return inner;
  if (*outer != *inner) return fail(std::string(kInstallationMismatch));
  return outer;
}

// Hashes a JSON array of four parts, namely the tag, the layout fields, the partitioned store's
// identity and the journal's identity, all read afresh from disk. Two equal results mean that none
// of these changed between the calls; the library's rows are not covered and need their own
// digest.
Result<std::string> exit_layout_fingerprint(files::FileOps& fs, const fs::path& store_folder) {
  auto data = check_recovery_inputs(fs, store_folder);
  if (!data) return fail(std::move(data.error()));
  const fs::path partitioned = *data / kPartitioned;
  auto layout = store::read_active_layout(fs, partitioned);
  if (!layout) return fail(std::move(layout.error()));
  auto store_identity = read_installation_identity(fs, partitioned);
  if (!store_identity) return store_identity;
  auto journal_identity =
      read_installation_identity(fs, partitioned / std::string(local_store::kJournalFolder));
  if (!journal_identity) return journal_identity;

  crypto::Sha256 sha;
  // The strings are JSON encoded and separated by commas, so part boundaries count: identities
  // "ab" and "c" hash differently from "a" and "bc". A change to the order, the separators or the
  // tag gives an unchanged installation a new fingerprint.
  sha.update("[");
  sha.update(json::write_compact(Json(std::string(kExitLayoutTag))));
  sha.update(",");
  if (auto fields = store::serialize_layout_fingerprint_fields(*layout, sha); !fields) {
    return fail(std::move(fields.error()));
  }
  sha.update(",");
  sha.update(json::write_compact(Json(*store_identity)));
  sha.update(",");
  sha.update(json::write_compact(Json(*journal_identity)));
  sha.update("]");
  return sha.finish_hex();
}

// Works the fingerprint out again and compares it with one taken earlier, so it proves something
// only when called after the work it is meant to cover. A folder that has since vanished fails
// with its own error rather than as a changed installation.
Result<void> check_exit_layout_unchanged(files::FileOps& fs, const fs::path& store_folder,
                                         std::string_view fingerprint) {
  auto now = exit_layout_fingerprint(fs, store_folder);
  if (!now) return fail(std::move(now.error()));
  if (*now != fingerprint) return fail(std::string(kInstallationChanged));
  return {};
}

// A single catalogue entry is enough to refuse, and a catalogue that cannot be read refuses too,
// so success means it was read and found empty.
Result<void> refuse_archives_for_rollback(files::FileOps& fs, const fs::path& partitioned_root,
                                          const ScopeTable& scopes) {
  auto catalogue = archive_catalogue(fs, partitioned_root, scopes);
  if (!catalogue) return fail(std::move(catalogue.error()));
  if (!catalogue->entries.empty()) return fail(std::string(kArchivesBlockRollback));
  return {};
}

// The digest covers the export's id as well as the snapshot, so two exports of the same library
// under different ids have different receipts. The intent stores this value and load_exit_export
// compares against it.
std::string exit_export_receipt(std::string_view id, const Recovery& snapshot) {
  return canonical::to_digest([&](canonical::Emitter& out) {
    out.raw("[");
    out.string(id);
    out.raw(",");
    out.recovery(snapshot);
    out.raw("]");
  });
}

// Works in two passes: first each entry of the old map must be unchanged in the journal's map,
// then the journal's whole map must be one to one. Only then is the pair built, with the old retry
// data as `original` and the journal's map as `target`.
Result<LegacyMapping> check_legacy_mapping(const Recovery& snapshot) {
  const local_store::ReplicaImage& journal = snapshot.journal;
  if (auto synced = refuse_unsynced_maintenance(journal.queue.size()); !synced)
    return fail(std::move(synced.error()));
  if (auto valid = local_store::validate_retry_id_map(journal); !valid) return fail(std::move(valid.error()));
  auto old = local_store::read_legacy_retry_data(snapshot.original);
  if (!old) return fail(std::move(old.error()));
  if (!old->id_map.is_object()) return fail(std::string(kInvalidLegacyMapping));

  // Every identity the old front end had confirmed must still be the journal's.
  for (const auto& bucket : sorted_keys(old->id_map)) {
    const Json& entries = old->id_map.at(bucket);
    if (!entries.is_object()) return fail(std::string(kInvalidLegacyBucket));
    // A bucket the journal lacks gives nullptr here. That fails only if the old bucket has
    // entries; an empty old bucket passes, as the inner loop has nothing to compare.
    const Json* journal_bucket = member_of(journal.id_map, bucket);
    for (const auto& local : sorted_keys(entries)) {
      const Json* current = journal_bucket ? member_of(*journal_bucket, local) : nullptr;
      // An absent identity is compared as JSON null. If the old map has l1 paired with r1 and the
      // journal has no l1, null differs from "r1" and the check refuses; entries found only in the
      // journal are not looked at in this pass.
      if (!json::equal(current ? *current : Json(nullptr), entries.at(local))) {
        return fail(std::string(kMigratedRecordChanged));
      }
    }
  }

  // And the map the recovered browser storage receives must pair one to one.
  if (!journal.id_map.is_object()) return fail(std::string(kMissingMapping));
  // Both maps span all buckets, so an id must pair the same way everywhere. With l1 to r1 in one
  // bucket, l1 to r1 in another passes, l1 to r2 fails in by_local, and l2 to r1 fails in
  // by_remote.
  std::map<std::string, std::string> by_local;
  std::map<std::string, std::string> by_remote;
  for (const auto& bucket : sorted_keys(journal.id_map)) {
    const Json& entries = journal.id_map.at(bucket);
    if (!entries.is_object()) return fail(std::string(kMissingIdBucket));
    for (const auto& local : sorted_keys(entries)) {
      const Json& remote_value = entries.at(local);
      if (!remote_value.is_string()) return fail(std::string(kInvalidRemoteId));
      const std::string remote = remote_value.get<std::string>();
      if (!local_store::is_remote_id(remote)) return fail(std::string(kAmbiguousMapping));
      // emplace keeps an existing pair and returns it, so a repeat is refused only when the other
      // side differs.
      auto [l, new_local] = by_local.emplace(local, remote);
      if (!new_local && l->second != remote) return fail(std::string(kAmbiguousMapping));
      auto [r, new_remote] = by_remote.emplace(remote, local);
      if (!new_remote && r->second != local) return fail(std::string(kAmbiguousMapping));
    }
  }
  LegacyMapping out;
  out.original = snapshot.original;
  // The queue is written as an empty list, not copied, which relies on the queue size check at the
  // top of this function having let the journal through.
  out.target.queue = "[]";
  out.target.map = json::write_compact(journal.id_map);
  return out;
}

// The complete set of names an export may hold: one file for each class of the library plus the
// retry recovery file. export_for_rollback demands equality, so an extra file refuses the export
// just as a missing one does.
std::set<std::string> expected_export_files(const Library& library, const store::ClassTexts& texts) {
  std::set<std::string> names{std::string(kRetryRecoveryFile)};
  for (const auto& entity : store::library_classes(library, texts))
    names.insert(store::entity_file_name(entity));
  return names;
}

// Proves the export against the library as it is now: the installation, backup and archives first,
// then the snapshot, then the folder's names and rows. The fingerprint is taken before these reads
// and checked again after them, so the comparisons all speak of one installation.
Result<ExitExport> export_for_rollback(const store::StoreEnv& env, const fs::path& store_folder,
                                       const ScopeTable& scopes, std::string_view id, ExportTables tables) {
  files::FileOps& fs = *env.files;
  // The id becomes part of a folder name, so it must be a canonical UUID before any path is built;
  // that form has no room for a separator or "..".
  if (!is_canonical_uuid(id)) return fail(std::string(kInvalidExportIdentity));
  auto data = store::parent_folder(store_folder);
  if (!data) return fail(std::string(kMissingDataParent));
  const fs::path folder = *data / (std::string(kRollbackFolderPrefix) + std::string(id));
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test. A missing export
  // returns the plain file error.
  auto meta = fs.lstat(folder);
  if (!meta) return fail(meta.error());
  if (!S_ISDIR(meta->st_mode)) return fail(std::string(kRedirectedRecoveryExport));

  auto fingerprint = exit_layout_fingerprint(fs, store_folder);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  const fs::path partitioned = *data / kPartitioned;
  if (auto backup = store::verify_flat_backup(fs, store_folder, partitioned); !backup) {
    return fail(std::move(backup.error()));
  }
  if (auto archives = refuse_archives_for_rollback(fs, partitioned, scopes); !archives) {
    return fail(std::move(archives.error()));
  }
  // Each class's text, read once, gives the digest and the comparison with the
  // export's files.
  auto library = load_store_library_text(env, partitioned, scopes);
  if (!library) return fail(std::move(library.error()));
  // A reference into `library`, which must stay alive as long as it is used. The move near the end
  // takes only the rows and leaves the texts in place.
  const store::ClassTexts& texts = library->texts;
  // The snapshot comes from the live journal and is tied to the fingerprint and the digest of the
  // library just loaded; the next check compares it with the copy inside the export folder.
  auto snapshot = local_store::read_retry_migration_record(
      local_store::journal_file_env(env), partitioned, *fingerprint, library_digest(library->rows, texts));
  if (!snapshot) return fail(std::move(snapshot.error()));
  if (auto matches = check_retry_recovery_file(fs, folder, *snapshot); !matches)
    return fail(std::move(matches.error()));

  auto inventory = store::flat_store_inventory(fs, folder);
  if (!inventory) return fail(std::move(inventory.error()));
  const std::set<std::string> listed(inventory->begin(), inventory->end());
  // The size test catches names the set would hide: an inventory of a, a, b has three entries but
  // a set of two.
  if (listed.size() != inventory->size() || listed != expected_export_files(library->rows, texts)) {
    return fail(std::string(kExportNoLongerMatches));
  }
  // Matching names say nothing of the contents, so the rows are compared as well. A failed result
  // means the comparison could not be made, while false means it was made and found a difference.
  auto same = store::flat_store_rows_equal(fs, folder, *inventory, scopes, library->rows, texts);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return fail(std::string(kExportNoLongerMatches));

  if (auto same = check_exit_layout_unchanged(fs, store_folder, *fingerprint); !same)
    return fail(std::move(same.error()));
  ExitExport out;
  out.id = std::string(id);
  out.receipt = exit_export_receipt(id, *snapshot);
  auto mapping = check_legacy_mapping(*snapshot);
  if (!mapping) return fail(std::move(mapping.error()));
  out.original = std::move(mapping->original);
  out.target = std::move(mapping->target);
  // The tables are built only for callers that ask. This gives the rows away, so it has to stay
  // behind every other use of library->rows.
  if (tables == ExportTables::kept) {
    auto rows = store::library_rows(std::move(library->rows), texts);
    if (!rows) return fail(std::move(rows.error()));
    out.tables = std::move(*rows);
  }
  return out;
}

// The reader accepts an object or an array but refuses unknown keys. The array form still does not
// get through read_rollback_intent, which compares the bytes with the object that
// rollback_intent_bytes writes.
Result<RollbackIntent> RollbackIntent::read_json(const json::Source& source) {
  RollbackIntent r;
  json::RecordReader reader(source, "Intent",
                            {.form = json::Form::kObjectOrArray, .unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("version", r.version).field("id", r.id).field("receipt", r.receipt);
  return reader.finish(r);
}

// This text is both what gets written and what read_rollback_intent holds the file against, byte
// for byte. Changing a key or the layout makes an intent already on disk unacceptable.
std::string rollback_intent_bytes(const RollbackIntent& intent) {
  Json out = Json::object();
  out["version"] = static_cast<unsigned>(intent.version);
  out["id"] = intent.id;
  out["receipt"] = intent.receipt;
  return json::write_compact(out);
}

Result<RollbackIntent> read_rollback_intent(files::FileOps& fs, const fs::path& data_folder) {
  auto bytes = read_small_regular_file(fs, data_folder / std::string(kExitPendingFile),
                                       kMaxRollbackIntentBytes, kInvalidRollbackIntent);
  if (!bytes) return fail(std::move(bytes.error()));
  auto intent = json::read_record<RollbackIntent>(*bytes);
  if (!intent) return fail(std::string(kDamagedRollbackIntent));
  if (intent->version != 1) return fail(std::string(kUnexpectedRollbackIntent));
  // Parsing is looser than writing, so the record is written again and compared: one added space
  // or a trailing newline refuses the file even when all three fields read correctly.
  if (rollback_intent_bytes(*intent) != *bytes) return fail(std::string(kUnexpectedRollbackIntent));
  return intent;
}

// Nothing is taken from the intent but its id and receipt: the id picks the export folder, and the
// export is then proved afresh against the live library.
Result<ExitExport> load_exit_export(const store::StoreEnv& env, const fs::path& store_folder,
                                    const ScopeTable& scopes, ExportTables tables) {
  auto data = check_recovery_inputs(*env.files, store_folder);
  if (!data) return fail(std::move(data.error()));
  auto intent = read_rollback_intent(*env.files, *data);
  if (!intent) return fail(std::move(intent.error()));
  auto exported = export_for_rollback(env, store_folder, scopes, intent->id, tables);
  if (!exported) return exported;
  // The id is the intent's own on both sides, so a different receipt points to a snapshot other
  // than the one recorded at the start.
  if (exported->receipt != intent->receipt) return fail(std::string(kExportChangedAfterBegin));
  return exported;
}

// The export is proved before the intent is written, so a refused export leaves no intent behind.
// The tables are dropped because the plan does not need them.
Result<RecoveryPlan> write_rollback_intent(const store::StoreEnv& env, const fs::path& store_folder,
                                           const ScopeTable& scopes, std::string_view id,
                                           const Observation& observed, const fs::path& data_folder) {
  auto exported = export_for_rollback(env, store_folder, scopes, id, ExportTables::dropped);
  if (!exported) return fail(std::move(exported.error()));
  RecoveryPlan plan = exported->plan();
  // The retry data observed by the caller must equal the original pair held in the snapshot, or
  // the plan would start from a state that is no longer there.
  if (observed.pair != plan.original) return fail(std::string(kLegacyRetryChanged));
  // The version keeps the type's default, and the read-back below accepts only 1, so the two must
  // change together.
  RollbackIntent intent;
  intent.id = plan.id;
  intent.receipt = plan.receipt;
  // Checked right before the write, after the long proof, so that an intent already pending is
  // refused and not replaced.
  if (auto pending = store::refuse_while_exit_pending(*env.files, data_folder); !pending) {
    return fail(std::move(pending.error()));
  }
  const fs::path path = data_folder / std::string(kExitPendingFile);
  if (auto written = store::write_staged_verified(*env.files, path, rollback_intent_bytes(intent));
      !written) {
    return fail(std::move(written.error()));
  }
  // Read back through the same strict reader load_exit_export uses, so an intent that a later load
  // could not accept is found out now.
  auto back = read_rollback_intent(*env.files, data_folder);
  if (!back) return fail(std::move(back.error()));
  if (back->version != intent.version || back->id != intent.id || back->receipt != intent.receipt) {
    return fail(std::string(kIntentReadbackFailed));
  }
  return plan;
}

}  // namespace zdz::recovery
