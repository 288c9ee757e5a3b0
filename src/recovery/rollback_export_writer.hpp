#pragma once
// The flat rollback export: a complete flat copy of the library beside the store that an
// older build reads as its own `local-first`, with the cloud retry state it must take
// over (`cloud-retry.recovery`). The show maintenance writes one before every archive
// transaction, and the rollback export command writes one for a downgrade.
//
// The copy is built in D/local-first-recovery-stage-<uuid>, read back and compared with
// the library and the snapshot, and only then renamed to D/local-first-rollback-<uuid>:
// a folder of that name is always complete. A failed export leaves its stage folder
// behind (nothing ever reads those); the next start removes it.
//
// Plain functions, no lock of their own; the caller holds the store lock so the library
// cannot change under the export. Any thread; blocks on disk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

inline constexpr std::string_view kRollbackStagePrefix = "local-first-recovery-stage-";

// The last check before the stage folder becomes the export (the rollback export of a
// downgrade compares the installation identity once more here); its error ends the
// export with the stage folder left behind.
using BeforeExportPublished = std::function<Result<void>(const fs::path& stage_folder)>;

// Writes the export of `library` (every class, GameSession first) and `snapshot` into a
// new folder of `data_folder` and answers its path. Errors: the system's text of a
// folder create or sync, a file write or the rename, the flat reader's sentences,
// "Rollback flat export failed exact verification." when the rows read back differ, the
// retry recovery file's sentences, and `before_publish`'s error. `texts`, when given, are
// the `store::class_texts` of `library`, with the classes given by text alone.
Result<fs::path> archive_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                         const ScopeTable& scopes, const Library& library,
                                         const Recovery& snapshot,
                                         const BeforeExportPublished& before_publish = {},
                                         const store::ClassTexts* texts = nullptr);

// The two halves of `archive_rollback_export` (`texts` as there, but always given), for
// an export that writes its files while it still makes its snapshot: the stage folder
// with every class file, then the checks and the publishing rename. A stage never
// published is left behind like any failed export's.
struct StagedRollbackExport {
  std::string id;
  fs::path stage;
};
Result<StagedRollbackExport> stage_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                                   const Library& library, const store::ClassTexts& texts);
Result<fs::path> publish_rollback_export(files::FileOps& fs, const fs::path& data_folder,
                                         const StagedRollbackExport& staged, const ScopeTable& scopes,
                                         const Library& library, const store::ClassTexts& texts,
                                         const Recovery& snapshot,
                                         const BeforeExportPublished& before_publish = {});

// At start: removes what a failed or killed run left staged in `data_folder`, when it
// was last changed before `before`: the stage folders of rollback exports
// ("local-first-recovery-stage-<uuid>"), of exit copies ("local-first-exit-stage-<uuid>")
// and of rehearsals ("rollback-check-<uuid>") with all they hold, the pending transaction record's staged
// temporary, and the temporaries of replaced files. Only those names, never a link; the finished exports,
// exit copies, profiles and archives stay. Best effort: the first failure is answered.
Result<void> remove_data_folder_leftovers(files::FileOps& fs, const fs::path& data_folder,
                                          std::chrono::system_clock::time_point before);

}  // namespace zdz::recovery
