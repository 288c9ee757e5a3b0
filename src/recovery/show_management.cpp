// Show management: the choices list and the single-show action, and what the library
// listing shares with them (the records, the owner rule, the fingerprint, the checks
// before a transaction is planned).

#include "recovery/show_management.hpp"

#include <utility>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "recovery/show_management_internal.hpp"
#include "store/migration.hpp"

namespace zdz::recovery {

namespace {

// Builds the list of shows an owner can act on and carries out one archive, delete or restore from
// it. Live rows and archived rows pass through the same filter, `show_summary`, and the action
// repeats that listing and wants an exact match before it plans anything. Planning then goes from
// checks to files: folders, catalogue, library and snapshot, image, rollback export, archive
// folder, and last the pending file that `run_archive_transaction` works from. That order must
// stay, because a failure before the pending file leaves no transaction behind. The helpers in the
// middle keep no state and return errors as values.
Failure failure(std::string_view sentence) { return fail(std::string(sentence)); }

// Both records share these options. The exact length keeps the array forms apart: a `Choice` needs
// four values and a `LibraryShow` five, so one is not read as the other.
constexpr json::RecordOptions kExactRecord{.form = json::Form::kObjectOrArray,
                                           .unknown_keys = json::UnknownKeys::kRefuse,
                                           .array_length = json::ArrayLength::kExact};

// A missing title and one that is not a string both get the placeholder, while an empty string is
// kept. The result is part of the `Choice` and so of the later comparison.
std::string title_of(const Json& row) {
  auto title = row.find("title");
  if (title != row.end() && title->is_string()) return title->get<std::string>();
  return std::string(kUntitledShow);
}

// The row's show, none when it is not the owner's completed, unprotected show.
Result<std::optional<Choice>> show_summary(const Json& row, std::string_view owner,
                                           const std::optional<std::string>& archive_id) {
  // The skips come before the id is read. A broken id in a row of another owner or an unfinished
  // show therefore does not fail the listing; in a row that passes them it does.
  if (!row_belongs_to(row, owner)) return std::nullopt;
  auto status = row.find("status");
  // The type is tested first because `get_ref` throws when the value is not a string.
  if (status == row.end() || !status->is_string() || status->get_ref<const std::string&>() != "completed")
    return std::nullopt;
  if (is_protected_show(row)) return std::nullopt;
  auto id = store::migration_record_id(row);
  if (!id) return fail(std::move(id.error()));
  return Choice{std::move(*id), title_of(row), archive_id, show_row_fingerprint(row)};
}

// Both flags false means archive. `match_operation` never sets both.
struct Operation {
  bool restoring = false;
  bool deleting = false;
};

// The word must fit the kind of selection: "delete" with an `archive_id` is refused, and so is
// "restore" without one. Callers rely on this when they dereference `archive_id` for a restore.
Result<Operation> match_operation(std::string_view operation, const Choice& selection) {
  const bool archived = selection.archive_id.has_value();
  if (operation == "archive" && !archived) return Operation{false, false};
  if (operation == "delete" && !archived) return Operation{false, true};
  if (operation == "restore" && archived) return Operation{true, false};
  return failure(kInvalidMaintenanceAction);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

Result<Choice> Choice::read_json(const json::Source& source) {
  Choice c;
  json::RecordReader reader(source, "Choice", kExactRecord);
  // The order of these calls is also the order of the array form, so swapping two of them changes
  // what an array of four values means.
  reader.field("show_id", c.show_id)
      .field("title", c.title)
      .optional("archive_id", c.archive_id)
      .field("fingerprint", c.fingerprint);
  return reader.finish(c);
}

Json Choice::to_json() const {
  return json::RecordWriter()
      .field("show_id", show_id)
      .field("title", title)
      .field("archive_id", archive_id)
      .field("fingerprint", fingerprint)
      .done();
}

Result<LibraryShow> LibraryShow::read_json(const json::Source& source) {
  LibraryShow s;
  json::RecordReader reader(source, "LibraryShow", kExactRecord);
  // As with `Choice`, the order of the calls fixes the array form; it has to match `to_json` and
  // the header.
  reader.field("show_id", s.show_id)
      .field("title", s.title)
      .field("status", s.status)
      .field("updated", s.updated)
      .field("fingerprint", s.fingerprint);
  return reader.finish(s);
}

Json LibraryShow::to_json() const {
  return json::RecordWriter()
      .field("show_id", show_id)
      .field("title", title)
      .field("status", status)
      .field("updated", updated)
      .field("fingerprint", fingerprint)
      .done();
}

Json ShowLibrary::to_json() const {
  // An explicit array makes an empty library come out as [] and not as null.
  Json list = Json::array();
  for (const auto& show : shows) list.push_back(show.to_json());
  return json::RecordWriter().field("shows", list).field("staying", staying).done();
}

// ---------------------------------------------------------------------------------------
// Shared rules

std::string show_row_fingerprint(const Json& row) {
  crypto::Sha256 sha;
  // The text goes into the hash piece by piece, so the row's full text is not built up in memory
  // here.
  json::write_canonical_to(row, [&sha](std::string_view bytes) { sha.update(bytes); });
  return sha.finish_hex();
}

bool row_belongs_to(const Json& row, std::string_view owner) {
  // A blank owner matches nothing, not even a row whose stored owner is the same blank text.
  // Trimming serves this test only: "u1 " with a trailing space does not match a row of "u1".
  if (!row.is_object() || text::trim_white_space(owner).empty()) return false;
  auto value = row.find("owner_user_id");
  // Only a missing key falls back. A row with a null `owner_user_id` and "u1" in `created_by_id`
  // does not belong to "u1".
  if (value == row.end()) value = row.find("created_by_id");
  return value != row.end() && value->is_string() && value->get_ref<const std::string&>() == owner;
}

bool is_protected_show(const Json& row) {
  // Only the protection itself skips a row: a row without an id is the listing's error.
  auto rule = protected_show_rule(row);
  // Another error from the rule answers false, so the row stays in play and `show_summary` goes on
  // to read its id.
  return !rule && rule.error() == kProtectedShow;
}

Result<void> refuse_unsynced_journal(const store::StoreEnv& env, const fs::path& store_root) {
  const fs::path file =
      store_root / std::string(local_store::kJournalFolder) / std::string(local_store::kJournalFile);
  // The journal's reader takes its file lock, which makes the journal's folder; a
  // listing must not leave that behind for the journal's opening to find half made.
  auto present = store::lstat_if_exists(*env.files, file);
  if (!present) return fail(std::move(present.error()));
  // A missing journal is an error and not an empty queue, since nothing would then show whether
  // changes still wait.
  if (!*present) return fail(std::string(kNotMigrated));
  auto journal = local_store::read_retry_journal(local_store::journal_file_env(env), file);
  if (!journal) return fail(std::move(journal.error()));
  if (!journal->queue.empty()) return failure(kFinishSyncingChanges);
  return {};
}

Result<Json> read_game_sessions(files::FileOps& fs, const fs::path& store_root) {
  return store::read_entity_rows(
      fs, store_root / store::kGlobalFolder / store::entity_file_name(store::kGameSessionClass));
}

// Derives the folders from the parent of `store_root`, so the last part of the path passed in does
// not matter. Callers go on with the returned `store` and `data`, not with their own argument.
Result<TransactionFolders> check_transaction_folders(files::FileOps& fs, const fs::path& store_root) {
  auto data = store::parent_folder(store_root);
  if (!data) return failure(kMissingStoreParent);
  TransactionFolders out;
  out.flat = *data / std::string(local_store::kFlatStoreFolder);
  auto again = store::parent_folder(out.flat);
  if (!again) return failure(kMissingStoreParent);
  out.data = *again;
  out.store = out.data / std::string(local_store::kPartitionedStoreFolder);
  // Refuses first while an earlier transaction is unfinished. There is one pending file name per
  // data folder, so a second plan would collide with the first.
  if (auto pending = store::refuse_while_archive_pending(fs, out.data); !pending)
    return fail(std::move(pending.error()));
  if (auto checked = check_archive_folder(fs, out.store); !checked) return fail(std::move(checked.error()));
  if (auto backup = store::verify_flat_backup(fs, out.flat, out.store); !backup)
    return fail(std::move(backup.error()));
  return out;
}

Result<SyncedLibrary> load_synced_library(const store::StoreEnv& env, const fs::path& store,
                                          const ScopeTable& scopes) {
  auto library = load_store_library(env, store, scopes);
  if (!library) return fail(std::move(library.error()));
  // The snapshot is taken against the library just loaded, and the two travel on together so that
  // export and digests describe the same state.
  auto taken = take_recovery_snapshot(env, store, *library);
  if (!taken) return fail(std::move(taken.error()));
  // Counts the queue in the snapshot and not in a fresh read, so the check covers the same journal
  // that the intent's recovery digest is taken from.
  if (auto synced = refuse_unsynced_maintenance(taken->journal.queue.size()); !synced)
    return fail(std::move(synced.error()));
  return SyncedLibrary{std::move(*library), std::move(*taken)};
}

Result<fs::path> create_archive_folder(files::FileOps& fs, const fs::path& data, std::string_view id) {
  auto folder = archive_folder_path(data, id);
  if (!folder) return fail(std::move(folder.error()));
  if (auto made = fs.mkdir(*folder); !made) return fail(made.error());
  // Syncing the parent puts the new folder's entry on disk before a pending file can refer to it.
  if (auto synced = files::fsync_dir(fs, data); !synced) return fail(synced.error());
  return folder;
}

Result<std::string> rollback_folder_name(const fs::path& rollback) {
  std::string name = rollback.filename().string();
  // The name is stored as text in the intent, so it has to be valid UTF-8. A path ending in a
  // slash has an empty `filename()` and is refused too.
  if (name.empty() || !text::is_valid_utf8(name)) return failure(kInvalidRollbackFolder);
  return name;
}

// ---------------------------------------------------------------------------------------
// The choices and the single action

Result<std::vector<Choice>> list_show_choices(const store::StoreEnv& env, const fs::path& store_root,
                                              const ScopeTable& scopes, std::string_view owner) {
  files::FileOps& fs = *env.files;
  auto data = store::parent_folder(store_root);
  if (!data) return failure(kMissingStoreParent);
  auto catalogue = archive_catalogue(fs, store_root, scopes);
  if (!catalogue) return fail(std::move(catalogue.error()));
  // Comes before the rows are read, so no choices are offered while changes still wait to be
  // synced.
  if (auto synced = refuse_unsynced_journal(env, store_root); !synced) return fail(std::move(synced.error()));
  auto rows = read_game_sessions(fs, store_root);
  if (!rows) return fail(std::move(rows.error()));

  std::vector<Choice> out;
  for (const auto& row : *rows) {
    // No archive id marks the choice as live, which later decides the operations it allows.
    auto choice = show_summary(row, owner, std::nullopt);
    if (!choice) return fail(std::move(choice.error()));
    // The first dereference opens the Result, the second the optional inside it; an empty optional
    // is a row to skip, not an error.
    if (*choice) out.push_back(std::move(**choice));
  }
  for (const auto& entry : catalogue->entries) {
    if (entry.deleted) continue;
    // One archive that fails its check fails the whole listing; it is not quietly left out.
    auto image = check_archive_receipts(fs, *data, entry.archive_id, std::nullopt);
    if (!image) return fail(std::move(image.error()));
    // Needs an image with at least one row of this class: `at` throws without the key and `front`
    // requires a list that is not empty. `row` points into `image` and ends with this pass of the
    // loop.
    const Json& row = image->records.at(std::string(store::kGameSessionClass)).front();
    // Archived rows pass the same owner and status filter, so another owner's archive does not
    // show up.
    auto choice = show_summary(row, owner, entry.archive_id);
    if (!choice) return fail(std::move(choice.error()));
    if (*choice) out.push_back(std::move(**choice));
  }
  return out;
}

Result<std::string> archive_maintenance_action(const store::StoreEnv& env, const fs::path& store_root,
                                               std::string_view owner, const Choice& selection,
                                               std::string_view operation) {
  return archive_maintenance_action_over(env, store_root, local_store::entity_scope_table(), owner, selection,
                                         operation);
}

Result<std::string> archive_maintenance_action_over(const store::StoreEnv& env, const fs::path& store_root,
                                                    const ScopeTable& scopes, std::string_view owner,
                                                    const Choice& selection, std::string_view operation) {
  files::FileOps& fs = *env.files;
  auto choices = list_show_choices(env, store_root, scopes, owner);
  if (!choices) return fail(std::move(choices.error()));
  // Compares all four fields, so a changed title or fingerprint is enough to refuse. A show that
  // the owner cannot see fails the same way, as it is not in the list.
  if (std::find(choices->begin(), choices->end(), selection) == choices->end())
    return failure(kShowOrAccountChanged);
  auto op = match_operation(operation, selection);
  if (!op) return fail(std::move(op.error()));

  auto folders = check_transaction_folders(fs, store_root);
  if (!folders) return fail(std::move(folders.error()));
  // Read again from `folders->store`, now that the folders are checked and no transaction is
  // pending.
  auto catalogue = archive_catalogue(fs, folders->store, scopes);
  if (!catalogue) return fail(std::move(catalogue.error()));
  if (op->restoring) {
    bool current = std::any_of(
        catalogue->entries.begin(), catalogue->entries.end(),
        [&](const ArchiveEntry& e) { return e.archive_id == *selection.archive_id && !e.deleted; });
    if (!current) return failure(kSelectCurrentArchive);
  } else if (std::any_of(catalogue->entries.begin(), catalogue->entries.end(),
                         [&](const ArchiveEntry& e) { return e.show_id == selection.show_id; })) {
    // The search does not look at `deleted`, so a show id with a deletion in the catalogue is
    // refused as well as an archived one.
    return failure(kShowAlreadyArchived);
  }

  auto loaded = load_synced_library(env, folders->store, scopes);
  if (!loaded) return fail(std::move(loaded.error()));
  // Points into `loaded`, as `snapshot` does, so `loaded` has to stay alive and unmoved until the
  // digests are taken.
  const Library* library = &loaded->library;
  const Recovery& snapshot = loaded->snapshot;
  Archive image;
  if (op->restoring) {
    // A restore takes its image from the archive folder, while the other two operations cut it out
    // of the live library.
    auto archived = check_archive_receipts(fs, folders->data, *selection.archive_id, std::nullopt);
    if (!archived) return fail(std::move(archived.error()));
    image = std::move(*archived);
  } else {
    auto cut = archive_show(*library, scopes, selection.show_id);
    if (!cut) return fail(std::move(cut.error()));
    image = std::move(cut->image);
  }
  // Works out the library as it will stand afterwards, while nothing has been written yet; its
  // digest becomes `intent.after`.
  auto after = check_restore_ownership(*library, scopes, image, op->restoring);
  if (!after) return fail(std::move(after.error()));

  // The first write of the action. It exports the library and snapshot as they are before the
  // change.
  auto rollback = archive_rollback_export(fs, folders->data, scopes, *library, snapshot);
  if (!rollback) return fail(std::move(rollback.error()));
  Intent intent;
  // One id serves as the name source for the archive folder, the intent's id and the value
  // returned.
  intent.id = new_uuid_v4_text();
  auto folder = create_archive_folder(fs, folders->data, intent.id);
  if (!folder) return fail(std::move(folder.error()));
  if (auto written = write_archive_image(fs, *folder / std::string(kShowImageFile), image); !written)
    return fail(std::move(written.error()));

  // A delete is written as version 3, an archive or a restore as 2.
  intent.version = op->deleting ? 3 : 2;
  intent.recovery = recovery_snapshot_digest(snapshot);
  auto layout = store::active_layout_fingerprint_of(fs, folders->store);
  if (!layout) return fail(std::move(layout.error()));
  intent.layout = std::move(*layout);
  auto name = rollback_folder_name(*rollback);
  if (!name) return fail(std::move(name.error()));
  intent.rollback = std::move(*name);
  intent.restoring = op->restoring;
  if (op->restoring) intent.restore_from = selection.archive_id;
  // `before` and `after` are digests of the whole library on either side of the change, while
  // `archive` covers only the image.
  intent.before = library_digest(*library);
  intent.after = library_digest(*after);
  intent.archive = show_fingerprint(image, op->deleting);

  // The turning point: the image and the rollback export must already be in place, because from
  // here the transaction can be picked up from disk.
  if (auto written = write_archive_intent(fs, folders->data / std::string(kArchivePendingFile), intent);
      !written)
    return fail(std::move(written.error()));
  // A failure here does not withdraw the pending file, so `check_transaction_folders` can refuse
  // the next action until the transaction is finished.
  if (auto finished = run_archive_transaction(env, folders->store, scopes); !finished)
    return fail(std::move(finished.error()));
  return intent.id;
}

}  // namespace zdz::recovery
