// Entity repair with recovery copies and receipts, and checkpoints for live saving.
//
// Lock order: the store lock, then the entity file's or index file's lock.

#include "store/entity_repair.hpp"

#include <sys/stat.h>

#include <limits>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/partition_files.hpp"
#include "store/partition_store.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

namespace {

// This class gets two exceptions below: an unreadable candidate does not stop its repair, and it
// can be started afresh in either store form.
constexpr std::string_view kSamplerPad = "SamplerPad";
constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Swaps the last extension, and expects the new one without its dot: "bak" turns a.json into
// a.bak, while ".bak" would give a..bak.
fs::path with_extension(const fs::path& file, std::string_view extension) {
  fs::path out = file;
  out.replace_extension(std::string(".") + std::string(extension));
  return out;
}

// Uses lstat so that a link is judged as itself and refused, even if it points to a regular file.
// A path that cannot be examined also counts as not regular.
bool is_regular_no_follow(files::FileOps& fs, const fs::path& path) {
  auto st = fs.lstat(path);
  return st && S_ISREG(st->st_mode);
}

// A candidate's content: a JSON array whose rows are all objects with a non-empty text id.
std::optional<std::uint64_t> usable_rows(std::string_view bytes) {
  // No value means the candidate is unusable, while 0 is a valid count: "[]" is usable and yields
  // 0. A single bad row rejects the whole candidate, so a partial restore cannot happen.
  auto rows = json::parse(bytes);
  if (!rows || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows)
    if (!partition_row_id(row)) return std::nullopt;
  return rows->size();
}

Json path_or_null(const std::optional<fs::path>& path) {
  return path ? Json(text::path_to_text_lossy(*path)) : Json(nullptr);
}

// Pretty, keys ascending (a generic object).
std::string receipt_text(const std::string& entity, std::string_view operation,
                         const std::optional<fs::path>& file, std::uint64_t rows,
                         const std::optional<fs::path>& source) {
  // A missing source is written as null, which marks a fresh start, but a missing file leaves out
  // the "path" key altogether. The manifest repair passes no file, so its receipts have no such
  // key.
  Json receipt = Json::object();
  receipt["entity"] = entity;
  receipt["operation"] = operation;
  if (file) receipt["path"] = text::path_to_text_lossy(*file);
  receipt["rows"] = rows;
  receipt["source"] = path_or_null(source);
  return json::write_pretty(json::sorted(std::move(receipt)));
}

Result<void> create_new_folder(files::FileOps& fs, const fs::path& dir) {
  if (auto made = fs.mkdir(dir); !made) return fail(made.error());
  return {};
}

// Syncing the folder itself makes the names of newly created files durable, which syncing the
// files alone does not ensure.
Result<void> sync_folder(files::FileOps& fs, const fs::path& dir) {
  if (auto synced = files::fsync_dir(fs, dir); !synced) return fail(synced.error());
  return {};
}

// The partition files of `entity` below `root` (global and every real show folder).
Result<std::vector<fs::path>> entity_partition_files(files::FileOps& fs, const fs::path& root,
                                                     const std::string& entity) {
  std::vector<fs::path> folders{root / kGlobalFolder};
  const fs::path shows = root / kShowsFolder;
  // Without a shows folder only the global folder is searched. Linked show folders are skipped, so
  // the search does not leave the store through them.
  if (fs.lstat(shows)) {
    auto entries = fs.list_dir(shows);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries)
      if (entry.is_dir && !entry.is_symlink) folders.push_back(shows / entry.name);
  }
  std::vector<fs::path> out;
  // The dot belongs to the prefix, so that an entity "Cue" does not pick up the files of
  // "CueList".
  const std::string prefix = entity + ".";
  for (const auto& folder : folders) {
    if (!fs.lstat(folder)) continue;
    auto entries = fs.list_dir(folder);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      // The 5 is the length taken off for the extension. The size test comes first so that the
      // subtraction below cannot wrap: for "Cue" the prefix has 4 characters, and a 45-character
      // name leaves 36, the length of a hyphenated UUID.
      if (entry.is_dir || entry.is_symlink || name.size() <= prefix.size() + 5 || !name.starts_with(prefix) ||
          !name.ends_with(kEntityExtension))
        continue;
      if (!parse_uuid(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 5)))
        continue;
      // The listing flags rule out folders and links only; this check also drops sockets, devices
      // and files that have vanished since the listing.
      if (is_regular_no_follow(fs, folder / name)) out.push_back(folder / name);
    }
  }
  return out;
}

}  // namespace

// The receipt path must be valid UTF-8 here or the call fails, whereas the receipt file itself
// takes a lossy form of its paths. An outcome without a receipt, healthy or noBackup, gives null.
Result<Json> serialize_repair_outcome(const RepairOutcome& outcome) {
  Json receipt = nullptr;
  if (outcome.receipt) {
    if (!text::is_valid_utf8(outcome.receipt->native())) return fail(std::string(kInvalidUtf8Path));
    receipt = outcome.receipt->native();
  }
  Json value = Json::object();
  value["state"] = outcome.state;
  value["rows"] = outcome.rows;
  value["receipt"] = std::move(receipt);
  return value;
}

// Works in a fixed order: check the current file, choose the replacement, preserve the old bytes
// with a receipt, and only then overwrite. A failure before the last step leaves the live file as
// it was.
Result<RepairOutcome> restore_entity_file(files::FileOps& fs, const fs::path& file, bool fresh) {
  auto current = read_file_if_present(fs, file);
  if (!current) return fail(std::move(current.error()));
  // An absent file and one that does not parse both go on to the candidates; only a failed read
  // ends the repair here.
  if (*current) {
    if (auto rows = parse_entity_rows(**current, file))
      return RepairOutcome{"healthy", std::nullopt, rows->size()};
  }
  const std::string stem = file.stem().native();
  if (stem.empty()) return fail(std::string(msg::kMissingEntityName));

  auto candidates = list_recovery_candidates(fs, file);
  if (!candidates) return fail(std::move(candidates.error()));
  std::optional<fs::path> source;
  std::string content;
  std::uint64_t rows = 0;
  for (const auto& candidate : *candidates) {
    auto bytes = read_file_if_present(fs, candidate);
    if (!bytes) {
      // For other classes a read error ends the repair, so a later candidate is not chosen just
      // because an earlier one could not be read.
      if (stem == kSamplerPad) continue;
      return fail(std::move(bytes.error()));
    }
    // The candidate was listed but is gone by now, so the next one is tried.
    if (!*bytes) continue;
    auto count = usable_rows(**bytes);
    if (!count) continue;
    source = candidate;
    content = std::move(**bytes);
    rows = *count;
    break;
  }
  std::string_view operation = "restore";
  if (!source) {
    // A fresh start is the last resort: with `fresh` set and a usable candidate present, the
    // candidate still wins. The row count stays 0 for the "[]" written here.
    if (fresh && stem == kGameSessionClass)
      operation = "freshGameSession";
    else if (fresh && stem == kSamplerPad)
      operation = "freshSamplerPad";
    else
      return RepairOutcome{"noBackup", std::nullopt, 0};
    content = "[]";
  }

  // The recovery folder goes beside the file's folder, so two levels are needed. "Cue.json" fails
  // the first test, "a/Cue.json" the second, and "/Cue.json" the third, because the parent of "/"
  // is "/" again.
  if (!file.has_parent_path() || !file.parent_path().has_parent_path() ||
      file.parent_path().parent_path() == file.parent_path())
    return fail(std::string(msg::kMissingRecoveryDirectory));
  const fs::path recovery_root = file.parent_path().parent_path() / std::string(kRecoveryFolder);
  if (auto made = make_folders(fs, recovery_root); !made) return fail(std::move(made.error()));
  // A new UUID per repair keeps the folders of earlier repairs of the same entity apart.
  const fs::path folder = recovery_root / (stem + "-" + new_uuid_v4_text());
  if (auto made = create_new_folder(fs, folder); !made) return fail(std::move(made.error()));

  // There is nothing to preserve when the file was absent, so original.bin exists only for a file
  // that was present but damaged.
  if (*current) {
    const fs::path original = folder / "original.bin";
    if (auto w = write_and_sync_new_file(fs, original, **current); !w) return fail(std::move(w.error()));
    auto back = files::read_file(fs, original);
    if (!back || *back != **current) return fail(std::string(msg::kRecoveryCopyFailed));
  }
  // The receipt is written before the live file changes. It therefore records what was about to be
  // done, and finding one does not prove that the replacement finished.
  const fs::path receipt = folder / kReceiptFile;
  if (auto w = write_and_sync_new_file(fs, receipt, receipt_text(stem, operation, file, rows, source)); !w)
    return fail(std::move(w.error()));
  // Must come before the overwrite, so that the old bytes and the receipt are durable by the time
  // the live file changes.
  if (auto synced = sync_folder(fs, folder); !synced) return fail(std::move(synced.error()));

  if (auto w = write_staged_verified(fs, file, content); !w) return fail(std::move(w.error()));
  auto restored = files::read_file(fs, file);
  if (!restored || *restored != content) return fail(std::string(msg::kRestoredEntityFailed));
  return RepairOutcome{"repaired", receipt, rows};
}

// Only the index is replaced, so a backup is usable only if the partitions it names still load.
// The steps are lock, health check, choice of backup, copies and receipt, replacement, then a full
// reload.
Result<RepairOutcome> restore_partition_manifest(const StoreEnv& env, const fs::path& root,
                                                 const std::string& entity, EntityScope scope, bool fresh) {
  files::FileOps& fs = *env.files;
  // The name becomes part of file and folder names below, so it is checked before any path is
  // built from it.
  if (!validate_store_identifier(entity)) return fail(std::string(msg::kInvalidPartitionEntity));
  const fs::path index = index_file_path(root, entity);
  auto held = lock_entity_file(env, index);
  if (!held) return fail(std::move(held.error()));

  // Healthy means that the index and its partitions load together. Any load error leads on to the
  // backups instead of being returned.
  if (is_regular_no_follow(fs, index)) {
    if (auto loaded = read_partitioned_entity(env, root, entity, scope))
      return RepairOutcome{"healthy", std::nullopt, loaded->rows.size()};
  }

  std::optional<fs::path> source;
  std::string content;
  std::uint64_t rows = 0;
  // An unreadable or unusable backup is passed over for every entity here, unlike in the
  // single-file repair.
  for (const auto& candidate :
       {with_extension(index, kFirstBackupExtension), with_extension(index, kSecondBackupExtension)}) {
    if (!is_regular_no_follow(fs, candidate)) continue;
    auto bytes = files::read_file(fs, candidate);
    if (!bytes) continue;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_array()) continue;
    auto manifest = read_partition_manifest(*parsed, entity);
    if (!manifest) continue;
    // A well-formed manifest is not enough: it may name partitions that no longer match, and this
    // repair cannot rebuild them.
    auto loaded = load_partitions_for_manifest(fs, root, entity, scope, *manifest);
    if (!loaded) continue;
    source = candidate;
    content = std::move(*bytes);
    rows = loaded->rows.size();
    break;
  }
  std::string_view operation = "restorePartitionManifest";
  if (!source) {
    if (!(fresh && entity == kSamplerPad)) return RepairOutcome{"noBackup", std::nullopt, 0};
    operation = "freshSamplerPad";
    // The index file holds its manifest inside an array, the same form the backups are required to
    // have above.
    Json file = Json::array();
    file.push_back(manifest_to_value(empty_manifest(entity)));
    content = json::write_compact(file);
  }

  // A trailing slash leaves the root without a filename, so one more step up is needed: "/data/v2"
  // and "/data/v2/" both give "/data". A root of "/" or a bare relative name has no usable parent
  // and is refused.
  auto parent = root.has_filename() ? root.parent_path() : root.parent_path().parent_path();
  if (parent.empty() || parent == root) return fail(std::string(msg::kMissingRecoveryParent));
  const fs::path folder = parent / std::string(kRecoveryFolder) / (entity + "-" + new_uuid_v4_text());
  if (auto made = make_folders(fs, folder); !made) return fail(std::move(made.error()));

  std::vector<fs::path> files_to_copy;
  // The damaged index and both backups are kept too, as far as they exist as regular files.
  for (const auto& p :
       {index, with_extension(index, kFirstBackupExtension), with_extension(index, kSecondBackupExtension)})
    if (is_regular_no_follow(fs, p)) files_to_copy.push_back(p);
  auto partitions = entity_partition_files(fs, root, entity);
  if (!partitions) return fail(std::move(partitions.error()));
  files_to_copy.insert(files_to_copy.end(), partitions->begin(), partitions->end());
  for (const auto& from : files_to_copy) {
    // Keeping the path relative to the root separates files of different shows and lets the copies
    // be put back in the same places.
    const fs::path to = folder / from.lexically_relative(root);
    if (!to.has_parent_path()) return fail(std::string(msg::kMissingRecoveryDirectoryDot));
    if (auto made = make_folders(fs, to.parent_path()); !made) return fail(std::move(made.error()));
    auto bytes = files::read_file(fs, from);
    if (!bytes) return fail(bytes.error());
    if (auto w = write_staged_verified(fs, to, *bytes); !w) return fail(std::move(w.error()));
    auto back = files::read_file(fs, to);
    if (!back || *back != *bytes) return fail(std::string(msg::kRecoveryBytesFailed));
  }
  const fs::path receipt = folder / kReceiptFile;
  if (auto w =
          write_staged_verified(fs, receipt, receipt_text(entity, operation, std::nullopt, rows, source));
      !w)
    return fail(std::move(w.error()));

  // The first change to the live store; every copy and the receipt are in place by now.
  if (auto w = write_staged_verified(fs, index, content); !w) return fail(std::move(w.error()));
  auto reread = read_partitioned_entity(env, root, entity, scope);
  if (!reread) return fail(std::move(reread.error()));
  // The reload must find as many rows as the chosen backup did. On a mismatch the new index stays
  // in place, and the copies hold the old one.
  if (reread->rows.size() != rows) return fail(std::string(msg::kPartitionRecoveryCountMismatch));
  return RepairOutcome{"repaired", receipt, rows};
}

// Holds the store lock for the whole repair, so cached rows cannot change under it. After success
// it raises the revision, drops the cache entry and announces a reload; this also happens for
// healthy and noBackup outcomes.
Result<RepairOutcome> repair_entity(EntityStore& store, const std::string& entity, bool fresh,
                                    EventSink& events) {
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());
  if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());

  // Pending rows exist only in memory, and the repair drops the cache entry, so they have to be
  // flushed first. The test follows the wait because a running flush may settle them.
  if (auto it = lock->cache.find(entity); it != lock->cache.end() && it->second.pending)
    return fail(std::string(msg::kFlushBeforeRepair));
  auto scope = classify_entity(store, entity);
  if (!scope) return fail(scope.error());

  // Only a placeholder, since both branches assign it.
  Result<RepairOutcome> outcome = fail(std::string());
  // The single-file repair expects its caller to hold the file lock, so it is taken here. The
  // manifest repair locks the index itself and must not be called with that lock already held.
  if (!is_show_scoped(*scope)) {
    auto path = entity_path(store, entity);
    if (!path) return fail(path.error());
    auto held = lock_entity_file(store.env(), *path);
    if (!held) return fail(held.error());
    outcome = restore_entity_file(store.files(), *path, fresh);
  } else {
    outcome = restore_partition_manifest(store.env(), store.root(), entity, *scope, fresh);
  }
  if (!outcome) return outcome;

  // An entity without an entry starts at 0, so its first reload event carries 1. The limit test
  // keeps the counter from wrapping back to 0, which would make new data look older.
  std::uint64_t& revision = lock->revisions[entity];
  if (revision == std::numeric_limits<std::uint64_t>::max())
    return fail(std::string(msg::kRevisionExhausted));
  ++revision;
  // Unsaved rows cannot be lost here: pending entries were refused above.
  lock->cache.erase(entity);
  EntityChangedEvent event;
  event.entity = entity;
  event.action = "reload";
  event.revision = revision;
  (void)emit_local_entity_changed(events, event);
  return outcome;
}

Result<RepairOutcome> repair_entity_in_legacy_store(const fs::path& flat_folder, const std::string& entity,
                                                    bool fresh, EventSink& events, StoreEnv env) {
  // The store lives only for this call and is built over the flat folder, so the repair uses the
  // same locks and checks as a running store.
  StorePtr store = new_flat_store(flat_folder, std::move(env));
  return repair_entity(*store, entity, fresh, events);
}

// Saves every pending entity and, when going live, also writes a full copy of the store as flat
// files. The live show is recorded only after all of that has succeeded.
Result<StoreHealth> write_checkpoint(EntityStore& store, const std::string& show_id, bool live) {
  {
    // This block ends before the writer pass so that the store lock is released; it is taken again
    // further down.
    auto lock = lock_local_store(store);
    if (!lock) return fail(lock.error());
    if (live) {
      (*lock)->show_opened = true;
      // Asking again for the show that is already live returns the health without another
      // checkpoint.
      if ((*lock)->live_show == show_id) return build_store_health(lock->state());
    }
  }
  auto pass = writer_pass(store, true);
  if (!pass) return fail(pass.error());

  // The state may have changed while the lock was free, so the writer and flush checks are made
  // again, and entries that became pending meanwhile are saved below.
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());
  if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());
  files::FileOps& fs = store.files();

  // Records the failure in the store's state and returns the same sentence. The message is moved
  // last because the recording still needs it.
  auto failed = [&](std::string message) -> Result<StoreHealth> {
    record_flush_failure(lock, message);
    return fail(std::move(message));
  };
  for (auto& [name, entry] : lock->cache) {
    if (!entry.pending) continue;
    auto saved =
        save_entity(store, name, entry.rows, entry.storage, entry.changed_ids, lock->known_game_session_ids);
    if (!saved) return failed(saved.error().message);
    // Marks are cleared entry by entry, so after a failure the entities already saved stay settled
    // and a retry handles only the rest.
    entry.changed_ids.clear();
    entry.pending = false;
  }

  if (live) {
    std::vector<std::pair<std::string, std::string>> files_to_write;
    Json names = Json::array();
    for (const auto& [name, entry] : lock->cache) {
      std::string bytes;
      // A partitioned entity is joined into one flat file from its cached rows. A single-file
      // entity contributes the exact bytes last written.
      if (std::holds_alternative<PartitionState>(entry.storage)) {
        auto serialized = serialize_entity_rows(entry.rows);
        if (!serialized) return failed(serialized.error());
        bytes = std::move(*serialized);
      } else if (const auto& written = std::get<FileState>(entry.storage).last_written) {
        bytes = *written;
      } else {
        continue;  // never on disk: nothing to keep
      }
      // Added only once the bytes are known, so the list of names matches the files written.
      names.push_back(name);
      files_to_write.emplace_back(entity_file_name(name), std::move(bytes));
    }
    const fs::path& root = store.root();
    fs::path parent = root.has_filename() ? root.parent_path() : root.parent_path().parent_path();
    if (parent.empty() || parent == root) return failed(std::string(msg::kMissingCheckpointParent));
    const fs::path checkpoints = parent / std::string(kCheckpointsFolder);
    if (auto made = make_folders(fs, checkpoints); !made) return failed(made.error());
    const fs::path folder = checkpoints / new_uuid_v4_text();
    if (auto made = create_new_folder(fs, folder); !made) return failed(made.error());
    // The entity files go first and the checkpoint file last, so a folder cut short by a failure
    // lacks the checkpoint file.
    for (const auto& [file, bytes] : files_to_write)
      if (auto w = write_staged_verified(fs, folder / file, bytes); !w) return failed(w.error());
    Json checkpoint = Json::object();
    checkpoint["entities"] = std::move(names);
    checkpoint["showId"] = show_id;
    checkpoint["version"] = 1;
    if (auto w = write_staged_verified(fs, folder / kCheckpointFile, json::write_compact(checkpoint)); !w)
      return failed(w.error());
  }

  // Opening a show or a plain flush passes live as false and thereby ends any live state.
  if (live)
    lock->live_show = show_id;
  else
    lock->live_show.reset();
  mark_flush_succeeded(lock);
  return build_store_health(lock.state());
}

// Flushes the store before switching shows. The new show is stored only after the flush succeeds,
// so a failure leaves the previous one in place, though show_opened stays set.
Result<StoreHealth> open_show(EntityStore& store, const std::string& show_id) {
  {
    // The lock ends with this block because write_checkpoint takes the store lock itself.
    auto lock = lock_local_store(store);
    if (!lock) return fail(lock.error());
    (*lock)->show_opened = true;
    if ((*lock)->open_show == show_id && !(*lock)->closing) return build_store_health(lock->state());
    // Opening a show takes back a prepared close: writes are accepted again.
    (*lock)->closing = false;
  }
  auto flushed = write_checkpoint(store, show_id, false);
  if (!flushed) return flushed;
  auto lock = lock_local_store(store);
  if (!lock) return fail(lock.error());
  (*lock)->open_show = show_id;
  return flushed;
}

}  // namespace zdz::store
