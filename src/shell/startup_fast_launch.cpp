// The fast-launch test and the probe of one class of the partitioned store. Both only
// read; neither touches the start-up report.
//
// Lock order: no lock of this module; the services take their own.

#include <sys/stat.h>

#include "shell/startup.hpp"
#include "shell/startup_services.hpp"
#include "store/store_names.hpp"

namespace zdz::shell {

namespace {

// An existing directory, links followed.
bool is_existing_directory(files::FileOps& fs, const fs::path& path) {
  // A failed stat of whatever cause counts as "not a directory"; the error itself is dropped.
  auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

// The tests of a partitioned store, in their order; the first that fails decides.
bool partitioned_store_looks_complete(StartupServices& services, const fs::path& media,
                                      const fs::path& data) {
  files::FileOps& fs = services.file_ops();
  const fs::path root = data / store::kPartitionedFolderName;
  if (!is_existing_directory(fs, media)) return false;
  if (!services.refuse_while_exit_pending(data)) return false;
  if (!services.refuse_while_archive_pending(data)) return false;
  auto marker = services.read_storage_identity(
      data / (std::string(store::kPartitionedFolderName) + std::string(store::kInstalledExtension)));
  // Two ways to fail: the outer result holds a read error, the inner optional is empty when the
  // marker does not exist.
  if (!marker || !*marker) return false;
  auto identity = services.check_storage_identity(root);
  if (!identity || !*identity) return false;
  // Only an error fails here; unlike the root above, an answer of false still passes.
  if (!services.check_storage_identity(root / "replica-v1")) return false;
  auto layout = services.lstat_if_exists(root / store::kLayoutFileName);
  if (!layout || !*layout) return false;
  // The lstat shows a link as itself, so a link under this name is refused even if its target is a
  // regular file.
  if (S_ISDIR((*layout)->st_mode) || S_ISLNK((*layout)->st_mode)) return false;
  if (!is_existing_directory(fs, root / store::kIndexFolder)) return false;
  if (!is_existing_directory(fs, root / store::kGlobalFolder)) return false;
  return static_cast<bool>(startup_entity_probe(services, root, "GameSession", 0));
}

}  // namespace

// Fails only when one of the two roots cannot be resolved; every later problem becomes a plain
// false, its sentence lost.
Result<bool> startup_can_fast_launch(StartupServices& services) {
  auto media = services.media_root_dir();
  if (!media) return fail(std::move(media.error()));
  auto data = services.store_data_root();
  if (!data) return fail(std::move(data.error()));

  if (services.is_replica_profile()) return partitioned_store_looks_complete(services, *media, *data);

  files::FileOps& fs = services.file_ops();
  if (!is_existing_directory(fs, *media)) return false;
  const fs::path library = *data / store::kFlatFolderName;
  if (!is_existing_directory(fs, library)) return true;
  // A missing file reads as no rows, so a library folder without it still gives true unless
  // recovery files exist.
  return static_cast<bool>(services.read_entity_rows(library / store::entity_file_name("GameSession")));
}

// Success means the class could be read; no rows come back. Scope 0 reads the file in the global
// folder, while 1 or 4 goes through the partitioned reader.
Result<void> startup_entity_probe(StartupServices& services, const fs::path& root, const std::string& entity,
                                  std::uint8_t scope) {
  auto layout = services.read_active_layout(root);
  if (!layout) return fail(std::move(layout.error()));
  const bool partitioned = scope != 0;
  // Must precede the read: a missing global file can read as no rows, so the read's success alone
  // does not prove the file is there.
  if (auto listed = services.check_active_entity_file(root, entity, partitioned, layout->initial_entities);
      !listed) {
    return listed;
  }
  if (partitioned) return services.read_partitioned_entity(root, entity);
  return services.read_entity_rows(root / store::kGlobalFolder / store::entity_file_name(entity));
}

}  // namespace zdz::shell
