// The archive transaction driver: finishes the transaction that the pending file
// describes, re-deriving and re-checking all of it from what is on disk on every run, and
// writing only what is not yet in its final state. There is no progress record: the live
// collections, each in its before or its after state, are the progress.
//
// Runs on its caller's thread while no store writer can write (the store opening, or the
// show maintenance under the stopped writer); takes no lock of its own.

#include <sys/stat.h>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "recovery/messages.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

namespace {

// Finishes a pending archive or restore by recomputing its result and moving the live store to it.
// The before library is read from the flat rollback export, the after library is derived from it
// again, and both must match the digests in the pending file before a collection is replaced.
// Changed classes are then written in an order that keeps a show's rows attached to its session,
// the store is read back, and receipts are written. Removing the pending file is the last step, so
// an interrupted run starts again from the top and passes over collections already in their after
// state. The loaders at the end supply complete libraries, with an empty collection for a class
// that has no stored rows.
Failure failure(std::string_view sentence) { return fail(std::string(sentence)); }

// The export folder and the rows read from it stay together because the retry checks need both:
// the rows for the snapshot, the folder for the recovery file.
struct Rollback {
  fs::path folder;
  Library before;
};

// The flat rollback export the transaction names, read as the before library.
Result<Rollback> read_rollback(files::FileOps& fs, const fs::path& data, const std::string& name,
                               const ScopeTable& scopes) {
  // The length test comes first so that a name shorter than the prefix is refused outright.
  if (name.size() < kRollbackFolderPrefix.size() ||
      name.compare(0, kRollbackFolderPrefix.size(), kRollbackFolderPrefix) != 0)
    return failure(kInvalidRollbackLocation);
  // What follows the prefix must parse as a transaction id before the name is joined to the data
  // folder, so a name with further path parts does not get that far.
  if (auto id = parse_transaction_id(std::string_view(name).substr(kRollbackFolderPrefix.size())); !id)
    return fail(std::move(id.error()));
  Rollback out{data / name, {}};
  if (auto checked = check_archive_folder(fs, out.folder); !checked) return fail(std::move(checked.error()));
  auto rows = store::read_flat_library(fs, out.folder, scopes);
  if (!rows) return fail(std::move(rows.error()));
  out.before = std::move(*rows);
  return out;
}

Result<void> check_layout(files::FileOps& fs, const fs::path& root, const std::string& expected) {
  // The fingerprint recorded at planning time ties the transaction to one store layout; if the
  // layout has changed since, the planned writes no longer apply.
  auto fingerprint = store::active_layout_fingerprint_of(fs, root);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  if (*fingerprint != expected) return failure(kUnsupportedArchiveTransaction);
  return {};
}

// The retry state must be the one the transaction was planned with, fully synced.
Result<void> check_retry_state(const store::StoreEnv& env, const fs::path& root, const Rollback& rollback,
                               const std::string& recovery) {
  // Taken from the live store but against the before rows, so the snapshot can still match once
  // part of the change has been written.
  auto snapshot = take_recovery_snapshot(env, root, rollback.before);
  if (!snapshot) return fail(std::move(snapshot.error()));
  // Queued changes are tested before the digest, so they get their own sentence and not the
  // general one about a changed retry state.
  if (auto synced = refuse_unsynced_maintenance(snapshot->journal.queue.size()); !synced) return synced;
  if (recovery_snapshot_digest(*snapshot) != recovery) return failure(kRetryStateChanged);
  // The live state matches the plan by now; this last check holds the copy saved in the export to
  // the same snapshot.
  return check_retry_recovery_file(*env.files, rollback.folder, *snapshot);
}

// A transaction recorded before the retry journal existed must not meet one now.
Result<void> check_pre_journal(files::FileOps& fs, const fs::path& root, const Rollback& rollback) {
  auto journal = store::check_storage_identity(fs, root / std::string(local_store::kJournalFolder));
  if (!journal) return fail(std::move(journal.error()));
  if (*journal) return failure(kPreJournalArchive);
  // Looked up without following links, so even a dangling link under this name counts as present
  // and is refused.
  auto file = store::lstat_if_exists(fs, rollback.folder / std::string(kRetryRecoveryFile));
  if (!file) return fail(std::move(file.error()));
  if (*file) return failure(kPreJournalArchive);
  return {};
}

// GameSession is always the one global file, whatever the table says of it.
Result<void> write_collection(const store::StoreEnv& env, const fs::path& root, const ScopeTable& scopes,
                              const std::string& entity, const Json& rows) {
  // A class missing from the table is written as global too, so a stored class unknown to the
  // table still has a place to go.
  auto scope = scopes.find(entity);
  store::EntityScope code = scope == scopes.end() || entity == store::kGameSessionClass
                                ? store::EntityScope::global
                                : scope->second;
  return store::replace_class_rows(env, root, entity, code, rows);
}

// Brings every listed class of the live store to its after rows, in the given order,
// skipping those already there; refuses before writing anything when a live collection
// is in neither state.
Result<void> apply_change(const store::StoreEnv& env, const fs::path& root, const ScopeTable& scopes,
                          const Library& before, const Library& after,
                          const std::vector<std::string>& classes) {
  auto live = load_store_library(env, root, scopes);
  if (!live) return fail(std::move(live.error()));
  // Equal class sets are a precondition of before.at(entity) below, which throws for a missing
  // key.
  if (!same_entity_classes(*live, before)) return failure(kUnexpectedArchiveEdit);
  // Goes through the whole live store, not just the listed classes, so an edit to a class the
  // transaction does not touch also stops it.
  for (const auto& [entity, rows] : *live) {
    auto planned = after.find(entity);
    // With rows [a, b] before and [a] after, a live [a, b] is still to be written and a live [a]
    // is done; a live [b] matches neither and is refused, since replacing it would lose an edit.
    bool as_before = json::equal(rows, before.at(entity));
    bool as_after = planned != after.end() && json::equal(rows, planned->second);
    if (!as_before && !as_after) return failure(kUnexpectedArchiveEdit);
  }
  for (const auto& entity : classes) {
    auto planned = after.find(entity);
    if (planned == after.end()) return failure(kMissingPlannedCollection);
    // This comparison is what lets a repeated run resume: classes written before the interruption
    // are left alone.
    if (json::equal(live->at(entity), planned->second)) continue;
    if (auto written = write_collection(env, root, scopes, entity, planned->second); !written) return written;
  }
  // Read from disk again and compared as a whole, which also catches a class that differs between
  // before and after but was left out of the list.
  auto reread = load_store_library(env, root, scopes);
  if (!reread) return fail(std::move(reread.error()));
  if (!libraries_equal(*reread, after)) return failure(kArchiveReadbackMismatch);
  return {};
}

Result<void> write_receipt(files::FileOps& fs, const fs::path& folder, const Intent& receipt) {
  const fs::path path = folder / std::string(kCompletedReceiptFile);
  if (auto written = write_archive_intent(fs, path, receipt); !written) return written;
  // An unreadable receipt and a different one give the same refusal, and the pending file then
  // stays for another run.
  auto back = read_archive_intent(fs, path);
  if (!back || !receipts_match(*back, receipt)) return failure(kArchiveReceiptMismatch);
  return {};
}

Result<void> finish(files::FileOps& fs, const fs::path& data) {
  if (auto removed = fs.unlink(data / std::string(kArchivePendingFile)); !removed)
    return fail(removed.error());
  // The removal is durable once the folder is synced. If a power loss brought the pending file
  // back, the next run would find the after state and just repeat the receipts.
  if (auto synced = files::fsync_dir(fs, data); !synced) return fail(synced.error());
  return {};
}

Result<void> run_single(const store::StoreEnv& env, const fs::path& root, const fs::path& data,
                        const ScopeTable& scopes, const Intent& intent) {
  files::FileOps& fs = *env.files;
  if (auto checked = check_archive_folder(fs, root); !checked) return checked;
  // Checked before the version is used below to choose the retry check and the form of the
  // fingerprint.
  if (!intent_version_rule_holds(intent)) return failure(kUnsupportedArchiveTransaction);
  if (auto layout = check_layout(fs, root, intent.layout); !layout) return layout;
  auto folder = archive_folder_path(data, intent.id);
  if (!folder) return fail(std::move(folder.error()));
  if (auto checked = check_archive_folder(fs, *folder); !checked) return checked;
  auto image = read_archive_image(fs, *folder / std::string(kShowImageFile));
  if (!image) return fail(std::move(image.error()));
  // The flag and the source must agree: restoring without a source and archiving with one are both
  // refused.
  if (intent.restoring != intent.restore_from.has_value()) return failure(kRestoreLineage);

  // Stays empty when a show is being archived; later it decides whether the source folder gets a
  // restored receipt.
  std::optional<fs::path> source;
  if (intent.restore_from) {
    auto source_folder = archive_folder_path(data, *intent.restore_from);
    if (!source_folder) return fail(std::move(source_folder.error()));
    source = *source_folder;
    auto source_receipt = read_archive_intent(fs, *source / std::string(kCompletedReceiptFile));
    if (!source_receipt) return fail(std::move(source_receipt.error()));
    // A completed version 3 transaction is not accepted as the source of a restore.
    if (source_receipt->version == 3) return failure(kOriginalArchiveChanged);
    auto source_image = check_archive_receipts(fs, data, *intent.restore_from, intent);
    if (!source_image) return fail(std::move(source_image.error()));
    // The transaction keeps its own copy of the image, and a restore goes ahead if that copy still
    // equals the one in the source archive.
    if (!archive_image_equals(*source_image, *image)) return failure(kOriginalArchiveChanged);
  }

  auto rollback = read_rollback(fs, data, intent.rollback, scopes);
  if (!rollback) return fail(std::move(rollback.error()));
  // Version 1 predates the retry journal and so has no retry state to compare; for it the
  // journal's absence is what must hold.
  if (intent.version == 1) {
    if (auto checked = check_pre_journal(fs, root, *rollback); !checked) return checked;
  } else if (auto checked = check_retry_state(env, root, *rollback, *intent.recovery); !checked) {
    return checked;
  }

  // Used in both directions: the flag decides whether the image's rows are put into the before
  // library or taken out, and the result is the target of the writes.
  auto after = check_restore_ownership(rollback->before, scopes, *image, intent.restoring);
  if (!after) return fail(std::move(after.error()));
  // Three digests pin the image, the start and the result. A mismatch in one of them means that
  // the files on disk no longer give the planned change.
  if (show_fingerprint(*image, intent.version == 3) != intent.archive ||
      library_digest(rollback->before) != intent.before || library_digest(*after) != intent.after)
    return failure(kArchivePlanChanged);

  // A show's rows always hang on an existing GameSession row: it goes last when the
  // show leaves and first when it comes back.
  auto classes = list_entity_classes(image->records);
  order_entity_classes(classes, intent.restoring);
  if (auto applied = apply_change(env, root, scopes, rollback->before, *after, classes); !applied)
    return applied;

  // Written after the live store has been verified, so a completed receipt does not appear for a
  // change that failed midway.
  if (auto receipt = write_receipt(fs, *folder, intent); !receipt) return receipt;
  if (source) {
    auto marker = check_restored_receipt(fs, *source);
    if (!marker) return fail(std::move(marker.error()));
    // A marker already there stays as it is: it is either this transaction's own,
    // written by an earlier run, or the refusal below.
    if (!*marker) {
      if (auto written = write_archive_intent(fs, *source / std::string(kRestoredReceiptFile), intent);
          !written)
        return written;
    }
    // Read back whether or not it was just written, so a marker left by another transaction meets
    // the same comparison.
    auto back = check_restored_receipt(fs, *source);
    if (!back) return fail(std::move(back.error()));
    if (!receipts_match(*back, intent)) return failure(kRestoredReceiptMismatch);
  }
  return finish(fs, data);
}

Result<void> run_bulk(const store::StoreEnv& env, const fs::path& root, const fs::path& data,
                      const ScopeTable& scopes, const GroupIntent& group) {
  files::FileOps& fs = *env.files;
  if (auto checked = check_archive_folder(fs, root); !checked) return checked;
  if (auto id = parse_transaction_id(group.id); !id) return fail(std::move(id.error()));
  // A group without members would have nothing to archive and is refused along with an unknown
  // bulk value.
  if (group.bulk != 1 || group.archives.empty()) return failure(kUnsupportedArchiveTransaction);
  if (auto layout = check_layout(fs, root, group.layout); !layout) return layout;
  auto rollback = read_rollback(fs, data, group.rollback, scopes);
  if (!rollback) return fail(std::move(rollback.error()));
  if (auto checked = check_retry_state(env, root, *rollback, group.recovery); !checked) return checked;

  // Keeps the group's order, because the planned images are matched to the members by index below.
  std::vector<std::string> show_ids;
  for (const auto& member : group.archives) show_ids.push_back(member.show_id);
  // The plan is made afresh from the export; the digests that follow show whether it is still the
  // one recorded.
  auto planned = plan_show_archives(rollback->before, scopes, show_ids);
  if (!planned) return fail(std::move(planned.error()));
  if (library_digest(rollback->before) != group.before || library_digest(planned->remaining) != group.after)
    return failure(kArchivePlanChanged);

  std::vector<fs::path> folders;
  // The whole group is checked before the first live write, so a damaged image in the last folder
  // stops the change while the store is untouched.
  for (std::size_t i = 0; i < group.archives.size(); ++i) {
    const Archive& image = planned->images[i];
    if (auto checked = check_archivable_image(image, scopes); !checked) return checked;
    auto folder = archive_folder_path(data, group.archives[i].id);
    if (!folder) return fail(std::move(folder.error()));
    if (auto checked = check_archive_folder(fs, *folder); !checked) return checked;
    auto stored = read_archive_image(fs, *folder / std::string(kShowImageFile));
    if (!stored) return fail(std::move(stored.error()));
    // The image is compared twice: with the file in the archive folder, and by fingerprint with
    // the group's record, so neither can drift from the plan unnoticed.
    if (!archive_image_equals(*stored, image) || show_fingerprint(image, false) != group.archives[i].archive)
      return failure(kArchivePlanChanged);
    folders.push_back(std::move(*folder));
  }

  // The union of both sides, so a class present in just one of them is seen as changed.
  std::set<std::string> names;
  for (const auto& [entity, rows] : rollback->before) names.insert(entity);
  for (const auto& [entity, rows] : planned->remaining) names.insert(entity);
  std::vector<std::string> classes;
  for (const auto& entity : names) {
    auto was = rollback->before.find(entity);
    auto will = planned->remaining.find(entity);
    // If GameSession goes from [s1, s2] to [s2] it is listed; a class with equal rows on both
    // sides is left out and not rewritten.
    if (was == rollback->before.end() || will == planned->remaining.end() ||
        !json::equal(was->second, will->second))
      classes.push_back(entity);
  }
  // Sessions go last, so an interruption leaves a session without some of its rows and not rows
  // without their session.
  order_entity_classes_session_last(classes);
  if (auto applied = apply_change(env, root, scopes, rollback->before, planned->remaining, classes); !applied)
    return applied;

  for (std::size_t i = 0; i < group.archives.size(); ++i) {
    // The receipt has the form of a single version 2 archive, so a later restore can name this
    // folder as its source. The before and after digests are the group's; the id and the
    // fingerprint belong to the one show.
    Intent receipt{2,     group.archives[i].id, group.rollback, group.recovery, group.layout,
                   false, std::nullopt,         group.before,   group.after,    group.archives[i].archive};
    if (auto written = write_receipt(fs, folders[i], receipt); !written) return written;
  }
  return finish(fs, data);
}

}  // namespace

Result<Library> load_store_library(const store::StoreEnv& env, const fs::path& store_root,
                                   const ScopeTable& scopes) {
  auto loaded = store::load_partitioned_store(env, store_root, scopes);
  if (!loaded) return fail(std::move(loaded.error()));
  Library library = std::move(*loaded);
  // try_emplace leaves loaded rows alone and adds [] for a table class that has none. A class
  // without a stored collection thus equals an empty one in the comparisons above.
  for (const auto& [entity, scope] : scopes) library.try_emplace(entity, Json::array());
  return library;
}

Result<LibraryText> load_store_library_text(const store::StoreEnv& env, const fs::path& store_root,
                                            const ScopeTable& scopes) {
  auto loaded = store::load_partitioned_store_texts(env, store_root, scopes);
  if (!loaded) return fail(std::move(loaded.error()));
  LibraryText library;
  // A part that arrives as text is passed on without parsing; one that arrives as rows is kept as
  // rows and turned into text below.
  for (auto& [entity, part] : *loaded) {
    if (part.text) {
      library.texts.emplace(entity, store::ClassText{std::move(*part.text), true});
    } else {
      library.rows.emplace(entity, std::move(part.rows));
    }
  }
  for (const auto& [entity, scope] : scopes) {
    // Both maps are searched, or a class held as rows would get an empty text here that the later
    // merge would not replace.
    if (!library.texts.count(entity) && !library.rows.count(entity))
      library.texts.emplace(entity, store::ClassText{json::write_canonical(Json::array()), true});
  }
  store::ClassTexts made = store::class_texts(library.rows, env.parallel);
  // merge moves over the classes that texts lacks and leaves existing entries as they are; the
  // rows map keeps its contents as well.
  library.texts.merge(made);
  return library;
}

Result<void> run_archive_transaction(const store::StoreEnv& env, const fs::path& store_root,
                                     const ScopeTable& scopes) {
  files::FileOps& fs = *env.files;
  // The pending file lies beside the store folder and not in it, so a store path without a parent
  // cannot be handled.
  auto data = store::parent_folder(store_root);
  if (!data) return failure(kMissingStoreParent);
  auto pending = store::archive_transaction_pending(fs, *data);
  if (!pending) return fail(std::move(pending.error()));
  // The usual case: with nothing pending the call succeeds before reading a transaction or the
  // store, so it can run at each opening.
  if (!*pending) return {};
  auto transaction = read_pending_transaction(fs, *data / std::string(kArchivePendingFile));
  if (!transaction) return fail(std::move(transaction.error()));
  // The pending file holds one of two forms; what is not a group is a single intent.
  if (auto* group = std::get_if<GroupIntent>(&*transaction))
    return run_bulk(env, store_root, *data, scopes, *group);
  return run_single(env, store_root, *data, scopes, std::get<Intent>(*transaction));
}

}  // namespace zdz::recovery
