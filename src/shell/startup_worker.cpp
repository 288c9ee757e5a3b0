// One check run: proves that the program can save where it must, reads the saved
// library, prepares and verifies the partitioned layout where the store uses it,
// creates the media folders and hands over to the media verification.
//
// Lock order: in the partitioned profile the store stage holds the store's layout lock
// (through `StoreLayoutHold`) and takes the report's lock inside it for progress
// updates. The report's lock is never held across file work or a service call, and
// `active_store_root` (which takes the layout lock itself) is called only after the
// hold has been released.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "store/store_names.hpp"

namespace zdz::shell {

namespace {

std::string path_text(const fs::path& path) { return text::path_to_text_lossy(path); }

void set_detail(StartupState& state, std::string detail) {
  state.update([&](StartupReport& report) { report.detail = std::move(detail); });
}

void set_total(StartupState& state, std::uint64_t total) {
  state.update([&](StartupReport& report) { report.total = total; });
}

// Between files and steps: a run the process has stopped ends here.
Result<void> keep_going(const StartupState& state) {
  if (state.stop_requested()) return fail(std::string(kStartupCheckStopped));
  return {};
}

// Steps 1 to 12; the first failure's sentence.
Result<void> run_check_steps(StartupServices& services, StartupState& state) {
  files::FileOps& fs = services.file_ops();

  auto local = services.local_data_dir();
  if (!local) return fail(std::move(local.error()));
  auto media = services.media_root_dir();
  if (!media) return fail(std::move(media.error()));
  set_detail(state, std::string(kDetailFolderAccess));
  if (auto writable = ensure_writable_folder(fs, *local); !writable) return writable;
  if (auto going = keep_going(state); !going) return going;
  auto data = services.store_data_root();
  if (!data) return fail(std::move(data.error()));
  if (auto writable = ensure_writable_folder(fs, *data / store::kFlatFolderName); !writable) return writable;

  std::uint64_t count = 0;
  const bool partitioned = services.is_replica_profile();
  const std::vector<EntityClassScope> table = services.entity_scope_table();
  std::vector<std::string> classes;
  classes.reserve(table.size());
  for (const auto& entry : table) classes.push_back(entry.name);
  std::sort(classes.begin(), classes.end());

  if (auto going = keep_going(state); !going) return going;
  if (partitioned) {
    if (auto layout = check_storage_layout(services, state, *data, classes, count); !layout) return layout;
    if (auto going = keep_going(state); !going) return going;
    set_detail(state, std::string(kDetailPartitioned));
    auto root = services.active_store_root();
    if (!root) return fail(std::move(root.error()));
    set_total(state, count + table.size());
    for (const auto& entry : table) {
      if (auto going = keep_going(state); !going) return going;
      if (auto probe = startup_entity_probe(services, *root, entry.name, entry.scope); !probe) {
        set_repair_entity(state, entry.name);
        return probe;
      }
      ++count;
      state.update([](StartupReport& report) { report.checked += 1; });
    }
    if (auto going = keep_going(state); !going) return going;
    if (auto verified = verify_partitioned_store(services, *root); !verified) return verified;
  } else {
    auto saved =
        check_saved_data_files(services, state, classes, *data / store::kFlatFolderName, false, count);
    if (!saved) return saved;
  }

  if (auto going = keep_going(state); !going) return going;
  if (auto writable = ensure_writable_folder(fs, *media); !writable) return writable;
  for (std::string_view name : kMediaSubfolders) {
    if (auto made = files::create_folders(fs, *media / name, files::FolderSync::kSkip); !made)
      return fail(made.error());
  }
  if (auto going = keep_going(state); !going) return going;
  if (auto initialized = services.initialize_media_folders(); !initialized) return initialized;
  if (auto going = keep_going(state); !going) return going;
  return verify_media_files(fs, *media, *local, services.app_version(), state, count);
}

}  // namespace

Result<void> ensure_writable_folder(files::FileOps& fs, const fs::path& folder) {
  if (auto made = files::create_folders(fs, folder, files::FolderSync::kSkip); !made) {
    return fail(kCannotCreateFolder, path_text(folder), made.error().message);
  }
  const fs::path probe = folder / sentence(kProbeNamePattern, new_uuid_v4_text());
  auto file = files::create_new(fs, probe);
  if (!file) return fail(kCannotSaveIn, path_text(folder), file.error().message);
  files::IoResult<void> written = files::write_all(fs, file->get(), kProbeContent);
  if (written) written = fs.fsync(file->get());
  if (auto closed = file->close(); written && !closed) written = closed;
  // The probe goes whatever happened; one that stays behind is harmless.
  (void)fs.unlink(probe);
  if (!written) return fail(kCannotSaveIn, path_text(folder), written.error().message);
  return {};
}

Result<void> check_saved_data_files(StartupServices& services, StartupState& state,
                                    const std::vector<std::string>& classes, const fs::path& folder,
                                    bool read_every_class, std::uint64_t& count) {
  files::FileOps& fs = services.file_ops();
  set_total(state, classes.size());
  for (const std::string& entity : classes) {
    if (auto going = keep_going(state); !going) return going;
    const fs::path file = folder / (entity + ".json");
    // Saved shows always have a session file, so its absence must be read (the reader
    // tells a never-written library from one whose session file was lost).
    if (!read_every_class && entity != "GameSession" && !fs.stat(file)) continue;
    set_detail(state, sentence(kDetailCheckingSavedData, entity));
    if (auto rows = services.read_entity_rows(file); !rows) {
      set_repair_entity(state, entity);
      return rows;
    }
    ++count;
    std::uint64_t size = 0;
    if (auto st = fs.stat(file)) size = static_cast<std::uint64_t>(st->st_size);
    state.update([&](StartupReport& report) {
      report.checked += 1;
      report.bytes += size;
    });
  }
  return {};
}

Result<void> check_storage_layout(StartupServices& services, StartupState& state, const fs::path& data_root,
                                  const std::vector<std::string>& classes, std::uint64_t& count) {
  if (auto gate = services.storage_gate(); !gate) return gate;
  auto hold = services.lock_store_layout();
  if (!hold) return fail(std::move(hold.error()));
  if (auto pending = services.refuse_while_exit_pending(data_root); !pending) return pending;
  auto identity = services.check_storage_identity(data_root / store::kPartitionedFolderName);
  if (!identity) return fail(std::move(identity.error()));
  if (*identity) return {};
  if (auto pending = services.refuse_while_archive_pending(data_root); !pending) return pending;
  if ((*hold)->remembers_active_root()) return fail(std::string(kActiveStorageDisappeared));
  const fs::path legacy = data_root / store::kFlatFolderName;
  auto entry = services.lstat_if_exists(legacy);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry || !S_ISDIR((*entry)->st_mode) || S_ISLNK((*entry)->st_mode)) {
    return fail(std::string(kLegacyLibraryMissing));
  }
  return check_saved_data_files(services, state, classes, legacy, true, count);
}

Result<void> verify_partitioned_store(StartupServices& services, const fs::path& root) {
  if (auto layout = services.read_active_layout(root); !layout) return fail(std::move(layout.error()));
  return services.load_partitioned_store(root);
}

void startup_check_worker(StartupServices& services, StartupState& state) {
  auto outcome = run_check_steps(services, state);
  state.update([&](StartupReport& report) {
    if (!outcome) {
      // detail, counters, warnings and the class stay as they were, so the report
      // still names the step or file that was being checked.
      report.phase = StartupPhase::kError;
      report.error = std::move(outcome.error());
      return;
    }
    report.phase = StartupPhase::kReady;
    report.detail = report.warnings.empty() ? std::string(kDetailReady)
                                            : sentence(kDetailReadyWithWarnings, report.warnings.size());
  });
}

}  // namespace zdz::shell
