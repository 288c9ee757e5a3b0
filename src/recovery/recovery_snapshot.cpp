// The recovery snapshot: what an archive transaction or a rollback export must find
// unchanged of the layout, the library and the cloud retry state, and its file.

#include <sys/stat.h>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "local_store/replica.hpp"
#include "recovery/archive_canonical.hpp"
#include "recovery/messages.hpp"
#include "recovery/show_archives.hpp"

namespace zdz::recovery {

namespace {

// Parsed under its own rules: the five top-level keys, each once, nothing else.
struct RecoveryFile {
  Recovery value;
  static Result<RecoveryFile> read_json(const json::Source& source) {
    RecoveryFile r;
    json::RecordReader reader(source, "Recovery", {.unknown_keys = json::UnknownKeys::kRefuse});
    reader.field("version", r.value.version)
        .field("layout", r.value.layout)
        .field("tables", r.value.tables)
        .field("original", r.value.original)
        .field("journal", r.value.journal);
    return reader.finish(r);
  }
};

}  // namespace

Result<Recovery> take_recovery_snapshot(const store::StoreEnv& env, const fs::path& store_root,
                                        const Library& library) {
  // The layout fingerprint comes from the files under store_root, but the library digest below
  // comes from the caller's `library`. The caller must therefore pass the library that belongs to
  // this store, or the snapshot describes a mixture.
  auto fingerprint = store::active_layout_fingerprint_of(*env.files, store_root);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  return local_store::read_retry_migration_record(local_store::journal_file_env(env), store_root,
                                                  std::move(*fingerprint), library_digest(library));
}

Result<void> refuse_unsynced_maintenance(std::size_t queued) {
  // A single queued change is enough to refuse; the count is the caller's, nothing is read here.
  if (queued != 0) return fail(std::string(kFinishSyncingFirst));
  return {};
}

std::string write_retry_recovery_file(const Recovery& snapshot) {
  // The same emitter call serves the file text here and the digest below, so a change to the
  // canonical form affects both.
  return canonical::to_text([&](canonical::Emitter& out) { out.recovery(snapshot); });
}

std::string recovery_snapshot_digest(const Recovery& snapshot) {
  return canonical::to_digest([&](canonical::Emitter& out) { out.recovery(snapshot); });
}

Result<Recovery> parse_retry_recovery(std::string_view text) {
  // Only the shape is judged here. Whether the version, layout and digests are the right ones
  // shows when check_retry_recovery_file compares the result with an expected snapshot.
  auto file = json::read_record<RecoveryFile>(text);
  if (!file) return fail(std::move(file.error()));
  return std::move(file->value);
}

bool recovery_equals(const Recovery& a, const Recovery& b) {
  // The five fields are the ones RecoveryFile reads. A field added to Recovery has to be added
  // here too, or a difference in it goes unnoticed. The journal is compared through the replica's
  // own equality.
  return a.version == b.version && a.layout == b.layout && a.tables == b.tables && a.original == b.original &&
         local_store::replica_image_equals(a.journal, b.journal);
}

Result<void> check_retry_recovery_file(files::FileOps& fs, const fs::path& folder, const Recovery& expected) {
  const fs::path path = folder / std::string(kRetryRecoveryFile);
  auto meta = fs.lstat(path);
  if (!meta) return fail(meta.error());
  // One test refuses links, folders, FIFOs and devices alike, before the file is opened.
  if (!S_ISREG(meta->st_mode)) return fail(std::string(kRedirectedRetryRecoveryFile));
  auto bytes = files::read_file(fs, path);
  if (!bytes) return fail(bytes.error());
  auto parsed = parse_retry_recovery(*bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  // Compared as parsed values, not as bytes, so other spacing in the file is accepted here, unlike
  // in the selection file.
  if (!recovery_equals(*parsed, expected)) return fail(std::string(kRetryRecoveryMismatch));
  return {};
}

}  // namespace zdz::recovery
