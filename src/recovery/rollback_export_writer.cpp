// The flat rollback export writer.

#include "recovery/rollback_export_writer.hpp"

#include <string>
#include <vector>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "recovery/messages.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/rollback.hpp"
#include "store/migration.hpp"

namespace zdz::recovery {

namespace {

// A folder renamed in the data folder lasts only once the data folder is synced.
Result<void> sync_folder(files::FileOps& fs, const fs::path& folder) {
  if (auto synced = files::fsync_dir(fs, folder); !synced) return fail(synced.error());
  return {};
}

}  // namespace

Result<void> remove_data_folder_leftovers(files::FileOps& fs, const fs::path& data_folder,
                                          std::chrono::system_clock::time_point before) {
  const auto is_stage_folder = [](std::string_view name) {
    for (std::string_view prefix : {kRollbackStagePrefix, kExitStagePrefix, kRehearsalFolderPrefix}) {
      if (name.starts_with(prefix) && is_canonical_uuid(name.substr(prefix.size()))) return true;
    }
    return false;
  };
  auto removed = files::remove_own_leftovers(
      fs, data_folder,
      [&](std::string_view name, bool is_folder) {
        if (is_folder) return is_stage_folder(name);
        return is_archive_pending_temp_name(name) || files::is_replace_temp_name(name);
      },
      before);
  if (!removed) return fail(removed.error());
  return {};
}

Result<StagedRollbackExport> stage_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                                   const Library& library, const store::ClassTexts& texts) {
  StagedRollbackExport staged;
  staged.id = new_uuid_v4_text();
  staged.stage = data_folder / (std::string(kRollbackStagePrefix) + staged.id);

  // The stage folder has to last only once it carries the export's name: its own sync
  // before the rename makes every name in it last, the data folder's sync after the
  // rename makes both the folder and its name last, and a stage folder lost to a crash
  // before that is one nothing reads. So each file in it is only written and synced
  // (created new: a name already there fails the export), not staged and renamed.
  if (auto made = fs.mkdir(staged.stage); !made) return fail(made.error());

  std::vector<std::string> classes = store::library_classes(library, texts);
  order_entity_classes(classes, true);
  for (const auto& entity : classes) {
    const fs::path file = staged.stage / store::entity_file_name(entity);
    // The text made for the digest is the very bytes the writer would make again.
    auto text = texts.find(entity);
    std::string made;
    if (text == texts.end()) {
      auto serialized = store::serialize_entity_rows(library.at(entity));
      if (!serialized) return fail(std::move(serialized.error()));
      made = std::move(*serialized);
    }
    const std::string_view bytes = text != texts.end() ? std::string_view(text->second.text) : made;
    if (auto written = store::write_and_sync_new_file(fs, file, bytes); !written)
      return fail(std::move(written.error()));
  }
  return staged;
}

Result<fs::path> publish_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                         const StagedRollbackExport& staged, const ScopeTable& scopes,
                                         const Library& library, const store::ClassTexts& texts,
                                         const Recovery& snapshot,
                                         const BeforeExportPublished& before_publish) {
  const fs::path& stage = staged.stage;
  auto inventory = store::flat_store_inventory(fs, stage);
  if (!inventory) return fail(std::move(inventory.error()));
  auto same = store::flat_store_rows_equal(fs, stage, *inventory, scopes, library, texts);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return fail(std::string(kRollbackExportMismatch));

  auto recovery_written = store::write_and_sync_new_file(fs, stage / std::string(kRetryRecoveryFile),
                                                         write_retry_recovery_file(snapshot));
  if (!recovery_written) return fail(std::move(recovery_written.error()));
  if (auto checked = check_retry_recovery_file(fs, stage, snapshot); !checked)
    return fail(std::move(checked.error()));
  if (auto readable = store::check_directory_tree_readable(fs, stage); !readable)
    return fail(std::move(readable.error()));
  if (auto synced = sync_folder(fs, stage); !synced) return fail(std::move(synced.error()));
  if (before_publish) {
    if (auto checked = before_publish(stage); !checked) return fail(std::move(checked.error()));
  }

  const fs::path rollback = data_folder / (std::string(kRollbackFolderPrefix) + staged.id);
  if (auto renamed = fs.rename_noreplace(stage, rollback); !renamed) return fail(renamed.error());
  if (auto synced = sync_folder(fs, data_folder); !synced) return fail(std::move(synced.error()));
  return rollback;
}

Result<fs::path> archive_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                         const ScopeTable& scopes, const Library& library,
                                         const Recovery& snapshot,
                                         const BeforeExportPublished& before_publish,
                                         const store::ClassTexts* texts) {
  const store::ClassTexts own = texts ? store::ClassTexts() : store::class_texts(library);
  const store::ClassTexts& prepared = texts ? *texts : own;
  auto staged = stage_rollback_export(fs, data_folder, library, prepared);
  if (!staged) return fail(std::move(staged.error()));
  return publish_rollback_export(fs, data_folder, *staged, scopes, library, prepared, snapshot,
                                 before_publish);
}

}  // namespace zdz::recovery
