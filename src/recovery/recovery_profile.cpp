// The recovery profile's preparation and verification against the exit export, and the
// ready marker that publishes a complete profile.
//
// No lock of its own: the caller holds the broker lock. What guards against a library
// that changes meanwhile is the exit export's receipt, computed again before the stage
// folder is published, after the exit copy's check, before the ready marker is linked
// and at the end of each verification.

#include "recovery/recovery_profile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/migration.hpp"

namespace zdz::recovery {

namespace {

// The same folder name serves twice: for the store under the root and for the flat store inside a
// profile.
const std::string kFlat{local_store::kFlatStoreFolder};

fs::path store_folder_of(const fs::path& root) { return root / kFlat; }

// Runs the hook in place and waits for it, so whatever it changes on disk is there before the next
// step looks. An empty hook is skipped, since calling an empty std::function would throw.
void at(const ProfileHook& hook, ProfileStep step) {
  if (hook) hook(step);
}

// The receipt of the exit export computed afresh must still be `receipt`, else
// `changed`; the export's own failures pass.
Result<void> check_receipt_unchanged(const store::StoreEnv& env, const fs::path& store_folder,
                                     const ScopeTable& scopes, const std::string& receipt,
                                     std::string_view changed) {
  // The export is loaded from the store again because a remembered receipt could not show a
  // change. Just its receipt is read here, so the tables are not asked for.
  auto again = load_exit_export(env, store_folder, scopes, ExportTables::dropped);
  if (!again) return fail(std::move(again.error()));
  if (again->receipt != receipt) return fail(std::string(changed));
  return {};
}

// One entity file per table of the export, each the compact JSON of its rows.
Result<void> write_tables(files::FileOps& fs, const fs::path& folder, const Library& tables) {
  // The folder must exist already. The first failure ends the loop and leaves the files written so
  // far, so callers must not publish the folder after an error.
  for (const auto& [entity, rows] : tables) {
    auto bytes = store::serialize_entity_rows(rows);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto written = store::write_staged_verified(fs, folder / store::entity_file_name(entity), *bytes);
        !written)
      return written;
  }
  return {};
}

// A new folder that must not exist yet, lasting once made.
Result<void> make_new_folder(files::FileOps& fs, const fs::path& folder) {
  // mkdir refuses a name that is taken, so contents left by someone else are never adopted.
  // Syncing the parent makes the new entry itself survive a crash; if that sync fails, the folder
  // stays behind and the caller gets the error.
  if (auto made = fs.mkdir(folder); !made) return fail(made.error());
  if (auto synced = files::fsync_parent(fs, folder); !synced) return fail(synced.error());
  return {};
}

// Steps 6.1 to 6.6 of the preparation: a new stage folder with the export's tables,
// checked, and renamed to the exit copy's name once nothing changed meanwhile.
Result<void> build_exit_copy(const store::StoreEnv& env, const fs::path& store_folder,
                             const ScopeTable& scopes, const fs::path& library, const ExitExport& first,
                             const ProfileHook& hook) {
  files::FileOps& fs = *env.files;
  const fs::path copy = exit_copy_path(library, first);
  // A fresh UUID for each attempt keeps a stage folder left by a failed run from blocking this
  // one.
  const fs::path stage = library / (std::string(kExitStagePrefix) + new_uuid_v4_text());
  if (auto made = make_new_folder(fs, stage); !made) return made;
  if (auto written = write_tables(fs, stage, first.tables); !written) return written;
  // The files are compared with the tables in memory before the folder gets its final name,
  // because the later steps take an existing exit copy as a candidate for reuse.
  if (auto exact = rollback_copy_exact(fs, stage, first.tables); !exact) return exact;
  if (auto readable = store::check_directory_tree_readable(fs, stage); !readable) return readable;
  at(hook, ProfileStep::kStageWritten);
  // The caller found no copy before the stage was written. One that exists now was made by
  // somebody else in the meantime, so the preparation stops instead of choosing between them.
  auto now = lstat_refusing_redirect(fs, copy);
  if (!now) return fail(std::move(now.error()));
  if (*now) return fail(std::string(kChangedDuringPreparation));
  // This stands directly before the rename, so the long writing and checking above lies inside the
  // span it covers. Moved earlier, it would let a library change during that work reach the
  // published copy.
  if (auto same =
          check_receipt_unchanged(env, store_folder, scopes, first.receipt, kChangedDuringPreparation);
      !same) {
    return same;
  }
  // The look at the name above cannot rule out a copy that appears just afterwards. Refusing to
  // overwrite closes that gap, and such a collision is reported as a change during preparation
  // rather than as a system error.
  if (auto moved = files::durable_rename(fs, stage, copy, files::Overwrite::kRefuse); !moved) {
    // Another copy took the name since it was looked at.
    if (moved.error().code == EEXIST || moved.error().code == ENOTEMPTY) {
      return fail(std::string(kChangedDuringPreparation));
    }
    return fail(moved.error());
  }
  return {};
}

// Steps 9.1 to 9.7 of the preparation: a new profile with the export's tables and its
// binding, checked, then published by the ready marker in one link.
Result<void> build_profile(const store::StoreEnv& env, const fs::path& store_folder, const ScopeTable& scopes,
                           const fs::path& library, const ExitExport& second, const ProfileHook& hook) {
  files::FileOps& fs = *env.files;
  const fs::path copy = exit_copy_path(library, second);
  // The exit copy is compared with the second export before a profile is begun, so a mismatch
  // leaves no unfinished profile folder behind.
  if (auto exact = rollback_copy_exact(fs, copy, second.tables); !exact) return exact;
  // One UUID names the folder and goes into the binding. For a UUID U the folder is
  // `local-first-profile-U` and the binding's folder field is U, which is how verification gets
  // from the marker to the profile.
  const std::string uuid = new_uuid_v4_text();
  const fs::path profile = library / (std::string(kProfileFolderPrefix) + uuid);
  const fs::path flat = profile / kFlat;
  if (auto made = make_new_folder(fs, profile); !made) return made;
  if (auto made = make_new_folder(fs, flat); !made) return made;
  if (auto written = write_tables(fs, flat, second.tables); !written) return written;
  const fs::path binding = profile / std::string(kBindingFile);
  // The binding holds the receipt of the export whose tables were just written, so the marker
  // linked to it later vouches for exactly those tables.
  if (auto written =
          store::write_staged_verified(fs, binding, binding_bytes(Binding{1, second.receipt, uuid}));
      !written) {
    return written;
  }
  if (auto readable = store::check_directory_tree_readable(fs, profile); !readable) return readable;
  // Both the new flat store and the exit copy are compared again after the last write, so the
  // marker is linked only when the two still agree with the same export.
  if (auto exact = rollback_copy_exact(fs, flat, second.tables); !exact) return exact;
  if (auto exact = rollback_copy_exact(fs, copy, second.tables); !exact) return exact;
  at(hook, ProfileStep::kProfileWritten);
  if (auto same = check_receipt_unchanged(env, store_folder, scopes, second.receipt, kChangedDuringStaging);
      !same) {
    return same;
  }
  // One link makes the marker appear whole or not at all; a profile without it is never used.
  const fs::path marker = ready_marker_path(library, second);
  // The binding must be complete before this point, since the marker is another name for the same
  // file. A hard link also fails when the marker name is taken, so an earlier publication is not
  // replaced.
  if (auto linked = fs.link(binding, marker); !linked) return fail(linked.error());
  // The marker's directory entry lasts only once the library folder is synced. If this sync fails
  // the marker may exist all the same; the next preparation then finds it and goes on to verify
  // that profile instead of building another.
  if (auto synced = files::fsync_dir(fs, library); !synced) return fail(synced.error());
  return {};
}

}  // namespace

Result<Binding> Binding::read_json(const json::Source& source) {
  Binding r;
  json::RecordReader reader(source, "Binding",
                            {.form = json::Form::kObjectOrArray, .unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("version", r.version).field("receipt", r.receipt).field("folder", r.folder);
  return reader.finish(r);
}

std::string binding_bytes(const Binding& binding) {
  // The order of the fields is part of the format. Verification writes a parsed binding out again
  // and compares the bytes, so another order would make it reject markers already on disk.
  return json::write_compact(json::RecordWriter()
                                 .field("version", static_cast<unsigned>(binding.version))
                                 .field("receipt", binding.receipt)
                                 .field("folder", binding.folder)
                                 .done());
}

fs::path exit_copy_path(const fs::path& library_folder, const ExitExport& exported) {
  return library_folder / (std::string(kExitCopyPrefix) + exported.id);
}

fs::path ready_marker_path(const fs::path& library_folder, const ExitExport& exported) {
  return library_folder / (std::string(kReadyMarkerPrefix) + exported.id + std::string(kReadyMarkerSuffix));
}

Result<RecoveryPlan> load_recovery_plan(const store::StoreEnv& env, const fs::path& root) {
  const auto scopes = local_store::entity_scope_table();
  auto exported = load_exit_export(env, store_folder_of(root), scopes, ExportTables::dropped);
  if (!exported) return fail(std::move(exported.error()));
  auto selection = read_recovery_selection(*env.files, root);
  if (!selection) return fail(std::move(selection.error()));
  // The outer result tells whether the selection could be read, the inner optional whether there
  // is one. Both must be tested before the fields are used.
  if (!*selection) return fail(std::string(kMissingRecoverySelection));
  // Id and receipt must both match: the same export id with a different receipt counts as a
  // changed source.
  if ((*selection)->id != exported->id || (*selection)->receipt != exported->receipt) {
    return fail(std::string(kRecoverySourceChanged));
  }
  return exported->plan();
}

Result<void> check_recovery_observations(const ExitExport& exported, const Observation& original,
                                         const Observation& target, bool cleared) {
  const bool original_ok = !original.marker && original.pair == exported.original;
  // With receipt `r1` and `cleared` false, a target marker `r1` passes, while none or `r2` fails.
  // With `cleared` true only a target without a marker passes, so a leftover `r1` is refused too.
  const bool marker_ok = cleared ? !target.marker : (target.marker && *target.marker == exported.receipt);
  const bool target_ok = target.pair == exported.target;
  if (!original_ok || !marker_ok || !target_ok) return fail(std::string(kRecoveryProfilesChanged));
  return {};
}

Result<fs::path> verify_profile_binding(const store::StoreEnv& env, const fs::path& store_folder,
                                        const ScopeTable& scopes, const Observation& original,
                                        const Observation& target, bool cleared, const ProfileHook& hook) {
  files::FileOps& fs = *env.files;
  // Loaded with its tables, unlike the loads that serve a receipt check, because the comparisons
  // below need the rows.
  auto exported = load_exit_export(env, store_folder, scopes);
  if (!exported) return fail(std::move(exported.error()));
  if (auto seen = check_recovery_observations(*exported, original, target, cleared); !seen)
    return fail(seen.error());
  auto library = check_recovery_inputs(fs, store_folder);
  if (!library) return fail(std::move(library.error()));

  auto marker_bytes = read_small_regular_file(fs, ready_marker_path(*library, *exported), kMaxBindingBytes,
                                              kMissingProfileReceipt);
  if (!marker_bytes) return fail(std::move(marker_bytes.error()));
  // A marker that does not parse gets its own sentence; one that parses but belongs to another
  // export or has an odd form falls to the next test.
  auto binding = json::read_record<Binding>(*marker_bytes);
  if (!binding) return fail(std::string(kInvalidProfileReceipt));
  // The folder must be a canonical UUID before it becomes part of a path. The last condition
  // writes the parsed binding out again, so a marker in the array form or with extra spaces is
  // refused here although the reader accepts it.
  if (binding->version != 1 || binding->receipt != exported->receipt || !is_canonical_uuid(binding->folder) ||
      binding_bytes(*binding) != *marker_bytes) {
    return fail(std::string(kMismatchedProfileReceipt));
  }

  const fs::path profile = *library / (std::string(kProfileFolderPrefix) + binding->folder);
  const std::string unexpected(kUnexpectedProfileContents);
  auto profile_meta = lstat_refusing_redirect(fs, profile);
  // A failed look, a missing entry and something other than a directory all end in the same
  // sentence; the underlying error is not passed on.
  if (!profile_meta || !*profile_meta || !S_ISDIR((*profile_meta)->st_mode)) return fail(unexpected);
  auto profile_binding =
      read_small_regular_file(fs, profile / std::string(kBindingFile), kMaxBindingBytes, unexpected);
  // Contents are compared, not file identity, so an equal separate file in place of the hard link
  // would pass.
  if (!profile_binding || *profile_binding != *marker_bytes) return fail(unexpected);
  auto entries = fs.list_dir(profile);
  // The binding was just read and the flat store is compared below, so a count of two leaves no
  // room for a further entry.
  if (!entries || entries->size() != 2) return fail(unexpected);

  if (auto exact = rollback_copy_exact(fs, exit_copy_path(*library, *exported), exported->tables); !exact) {
    return fail(std::move(exact.error()));
  }
  if (auto exact = rollback_copy_exact(fs, profile / kFlat, exported->tables); !exact) {
    return fail(std::move(exact.error()));
  }
  at(hook, ProfileStep::kProfileVerified);
  // The comparisons above take time and rest on the export loaded at the start. Checking the
  // receipt last shows that the library still matches that export when the profile is handed back.
  if (auto same =
          check_receipt_unchanged(env, store_folder, scopes, exported->receipt, kChangedDuringVerification);
      !same) {
    return fail(std::move(same.error()));
  }
  return profile;
}

Result<std::string> recovery_profile_staging(const store::StoreEnv& env, RecoveryBroker& broker,
                                             const Observation& original, const Observation& target,
                                             const ProfileHook& hook) {
  files::FileOps& fs = *env.files;
  auto read = read_recovery_selection(fs, broker.root);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail(std::string(kMissingSelection));
  Selection selection = std::move(**read);
  // A selection that has moved past `preparing` is refused before anything is written, so a
  // finished preparation cannot be run over again.
  if (selection.phase != kPreparingPhase) return fail(std::string(kPreparationFinished));
  // The plan itself is not kept. The call is made for its check that the selection's id and
  // receipt still belong to the current export.
  if (auto plan = load_recovery_plan(env, broker.root); !plan) return fail(std::move(plan.error()));

  const fs::path store_folder = store_folder_of(broker.root);
  const auto scopes = local_store::entity_scope_table();
  auto first = load_exit_export(env, store_folder, scopes);
  if (!first) return fail(std::move(first.error()));
  // The target is checked before the first folder is made, so a browser in the wrong state leaves
  // nothing on disk. The original observation is checked later, against the second export.
  if (!target.marker || *target.marker != first->receipt || target.pair != first->target) {
    return fail(std::string(kTargetStateMismatch));
  }

  auto library = check_recovery_inputs(fs, store_folder);
  if (!library) return fail(std::move(library.error()));
  const fs::path copy = exit_copy_path(*library, *first);
  auto copy_meta = lstat_refusing_redirect(fs, copy);
  if (!copy_meta) return fail(std::move(copy_meta.error()));
  // An existing copy, for instance from a run that stopped after publishing it, is not rebuilt. It
  // gets no credit for being there: the comparison that follows applies to a reused copy and to a
  // new one alike.
  if (!*copy_meta) {
    if (auto built = build_exit_copy(env, store_folder, scopes, *library, *first, hook); !built) {
      return fail(std::move(built.error()));
    }
  }
  if (auto exact = rollback_copy_exact(fs, copy, first->tables); !exact)
    return fail(std::move(exact.error()));
  at(hook, ProfileStep::kExitCopyChecked);
  if (auto same = check_receipt_unchanged(env, store_folder, scopes, first->receipt, kChangedDuringReadback);
      !same) {
    return fail(std::move(same.error()));
  }
  // Releases the rows before the export is loaded again, so two full sets of tables are not held
  // at once. The `copy` path was worked out earlier, and the first export is not used after this.
  first->tables.clear();

  // The profile is built from a new load instead of the first export, and the observations are
  // held against it, so both halves of the work start from the library as it stands.
  auto second = load_exit_export(env, store_folder, scopes);
  if (!second) return fail(std::move(second.error()));
  if (auto seen = check_recovery_observations(*second, original, target, false); !seen)
    return fail(seen.error());

  // The recovery inputs are checked again because building the exit copy may have taken a while;
  // the library folder used from here on comes from this later check.
  library = check_recovery_inputs(fs, store_folder);
  if (!library) return fail(std::move(library.error()));
  auto marker_meta = lstat_refusing_redirect(fs, ready_marker_path(*library, *second));
  if (!marker_meta) return fail(std::move(marker_meta.error()));
  // A marker means an earlier run completed a profile for this export. It is then verified below
  // instead of being joined by a second one.
  if (!*marker_meta) {
    if (auto built = build_profile(env, store_folder, scopes, *library, *second, hook); !built) {
      return fail(std::move(built.error()));
    }
  }
  second->tables.clear();

  // Runs for a new and for a reused profile and loads the export itself, which is why the second
  // one's tables could be dropped. `cleared` is false because the target must still carry its
  // marker at this stage.
  auto profile = verify_profile_binding(env, store_folder, scopes, original, target, false, hook);
  if (!profile) return fail(std::move(profile.error()));
  const std::string name = profile->filename().string();
  if (!text::is_valid_utf8(name)) return fail(std::string(kInvalidRecoveryProfile));
  // A repeated preparation must arrive at the folder recorded before. If the selection names
  // `local-first-profile-A` and the marker leads to `local-first-profile-B`, the run stops and the
  // selection stays as it was.
  if (selection.folder && *selection.folder != name) return fail(std::string(kRecoverySelectionChanged));
  selection.folder = name;
  if (auto written = write_recovery_selection(fs, broker.root, selection); !written) {
    return fail(std::move(written.error()));
  }
  // Taken after the selection names the profile: a failure here leaves the folder recorded,
  // and the next start takes the same lock from the selection.
  if (!broker.profile_lock) {
    auto lock = local_store::acquire_instance_lock(fs, *profile / kFlat);
    if (!lock) return fail(std::move(lock.error()));
    broker.profile_lock.emplace(std::move(*lock));
  }
  // The phase is still `preparing` at this point; moving it on is left to `verify_recovery`.
  return selection.receipt;
}

Result<std::string> verify_recovery(const store::StoreEnv& env, RecoveryBroker& broker,
                                    const Observation& original, const Observation& target, bool cleared,
                                    const ProfileHook& hook) {
  files::FileOps& fs = *env.files;
  auto read = read_recovery_selection(fs, broker.root);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail(std::string(kMissingSelection));
  Selection selection = std::move(**read);
  // `prepared` is allowed as well as `preparing` because the step to `flat` needs a second
  // verification. Once the phase is `flat`, further calls end here.
  if (selection.phase != kPreparingPhase && selection.phase != kPreparedPhase) {
    return fail(std::string(kVerificationClosed));
  }
  if (auto plan = load_recovery_plan(env, broker.root); !plan) return fail(std::move(plan.error()));
  auto profile = verify_profile_binding(env, store_folder_of(broker.root), local_store::entity_scope_table(),
                                        original, target, cleared, hook);
  if (!profile) return fail(std::move(profile.error()));
  // The profile proved through the marker must also be the one the selection recorded. A selection
  // without a folder is refused, so the preparation has to get as far as writing it before this
  // can succeed.
  if (!selection.folder || *selection.folder != profile->filename().string()) {
    return fail(std::string(kWrongRecoveryProfile));
  }
  // For example, process P1 turns `preparing` into `prepared` and records P1. Another cleared call
  // from P1 writes `prepared` again, while one from process P2 finds a different recorded process
  // and writes `flat`.
  if (cleared) {
    // `prepared` becomes `flat` only in a later run than the one that prepared it: the
    // check has then been repeated after a restart, on the browser storage as it lasted.
    if (selection.phase == kPreparingPhase ||
        (selection.phase == kPreparedPhase && selection.prepared_process == broker.process)) {
      selection.phase = std::string(kPreparedPhase);
      // Written together with the phase, since the next cleared call compares this value to tell a
      // repeat in the same run from a later run.
      selection.prepared_process = broker.process;
    } else {
      selection.phase = std::string(kFlatMode);
    }
    // The new phase counts only once it is stored. If the write fails the caller gets the error
    // and no receipt.
    if (auto written = write_recovery_selection(fs, broker.root, selection); !written) {
      return fail(std::move(written.error()));
    }
  }
  return selection.receipt;
}

}  // namespace zdz::recovery
