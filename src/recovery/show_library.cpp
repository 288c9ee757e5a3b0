// The owner's whole library and the bulk archive of every show not marked to keep.

#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "recovery/show_management.hpp"
#include "recovery/show_management_internal.hpp"

namespace zdz::recovery {

namespace {

// Lists the shows of one owner that may be archived, then archives the unkept ones as a single
// transaction. The caller passes the list from list_show_library back as `reviewed`, and
// archive_all_shows_over builds it again and goes on only if both are equal. It plans the cut in
// memory, writes the rollback export and one image per show, and last the pending record that
// run_archive_transaction carries out.
Failure failure(std::string_view sentence) { return fail(std::string(sentence)); }

// A missing member, a null or a number gives `otherwise`; an empty string is a string and is
// answered as it is.
std::string text_member(const Json& row, const char* key, std::string_view otherwise) {
  auto value = row.find(key);
  if (value != row.end() && value->is_string()) return value->get<std::string>();
  return std::string(otherwise);
}

}  // namespace

Result<ShowLibrary> list_show_library(const store::StoreEnv& env, const fs::path& store_root,
                                      const ScopeTable& scopes, std::string_view owner) {
  files::FileOps& fs = *env.files;
  // Only its refusals matter here: a library whose archives do not add up is not listed.
  if (auto catalogue = archive_catalogue(fs, store_root, scopes); !catalogue)
    return fail(std::move(catalogue.error()));
  if (auto synced = refuse_unsynced_journal(env, store_root); !synced) return fail(std::move(synced.error()));
  // Trimming serves this test alone; rows are matched against the owner as given.
  if (text::trim_white_space(owner).empty()) return failure(kSignInFirst);
  auto rows = read_game_sessions(fs, store_root);
  if (!rows) return fail(std::move(rows.error()));

  ShowLibrary out;
  for (const auto& row : *rows) {
    // Of five rows, one of another owner, one protected and one with an id refused below give
    // staying = 3 and two listed shows.
    if (!row_belongs_to(row, owner) || is_protected_show(row)) {
      ++out.staying;
      continue;
    }
    // A row whose id cannot be read fails the whole listing, while a readable id that is no valid
    // logical show id only counts as staying.
    auto id = store::migration_record_id(row);
    if (!id) return fail(std::move(id.error()));
    if (!store::validate_logical_show_id(*id)) {
      ++out.staying;
      continue;
    }
    out.shows.push_back(LibraryShow{std::move(*id), text_member(row, "title", kUntitledShow),
                                    text_member(row, "status", ""), text_member(row, "updated_date", ""),
                                    show_row_fingerprint(row)});
  }
  return out;
}

Result<std::uint64_t> archive_all_shows(const store::StoreEnv& env, const fs::path& store_root,
                                        std::string_view owner, const std::vector<LibraryShow>& reviewed,
                                        const std::vector<std::string>& keep) {
  return archive_all_shows_over(env, store_root, local_store::entity_scope_table(), owner, reviewed, keep);
}

Result<std::uint64_t> archive_all_shows_over(const store::StoreEnv& env, const fs::path& store_root,
                                             const ScopeTable& scopes, std::string_view owner,
                                             const std::vector<LibraryShow>& reviewed,
                                             const std::vector<std::string>& keep) {
  files::FileOps& fs = *env.files;
  auto current = list_show_library(env, store_root, scopes, owner);
  if (!current) return fail(std::move(current.error()));
  // The comparison covers order as well as content, so an added, removed, moved or edited show
  // stops the archive before anything is written.
  if (reviewed != current->shows) return failure(kShowsChanged);
  // The set merges repeated ids in `keep`.
  const std::set<std::string> kept(keep.begin(), keep.end());
  for (const auto& id : kept) {
    bool listed =
        std::any_of(reviewed.begin(), reviewed.end(), [&](const LibraryShow& s) { return s.show_id == id; });
    // An id to keep that is not listed is refused and not ignored, because the choice was then
    // made on another list.
    if (!listed) return failure(kShowsChanged);
  }
  std::vector<std::string> chosen;
  // With A, B and C reviewed and B kept, A and C are chosen in that order and the answer is 2.
  for (const auto& show : reviewed)
    if (!kept.count(show.show_id)) chosen.push_back(show.show_id);
  if (chosen.empty()) return failure(kEveryShowKept);

  auto folders = check_transaction_folders(fs, store_root);
  if (!folders) return fail(std::move(folders.error()));
  auto catalogue = archive_catalogue(fs, folders->store, scopes);
  if (!catalogue) return fail(std::move(catalogue.error()));
  const std::set<std::string> chosen_ids(chosen.begin(), chosen.end());
  // A show that a current archive already holds must not get a second image.
  for (const auto& entry : catalogue->entries)
    if (chosen_ids.count(entry.show_id)) return failure(kChosenShowAlreadyArchived);

  // The plan, the export and the digests below all use this one load, so they describe the same
  // library.
  auto loaded = load_synced_library(env, folders->store, scopes);
  if (!loaded) return fail(std::move(loaded.error()));
  auto planned = plan_show_archives(loaded->library, scopes, chosen);
  if (!planned) return fail(std::move(planned.error()));
  // All images are checked before the first write: a refusal of the last show leaves no export and
  // no archive folder.
  for (const auto& image : planned->images)
    if (auto checked = check_archivable_image(image, scopes); !checked)
      return fail(std::move(checked.error()));

  // Written from the library with the chosen shows still in it.
  auto rollback = archive_rollback_export(fs, folders->data, scopes, loaded->library, loaded->snapshot);
  if (!rollback) return fail(std::move(rollback.error()));
  GroupIntent group;
  for (const auto& image : planned->images) {
    // Each show has an archive id and folder of its own; `false` takes the digest of the plain
    // image, not of the deleted form.
    GroupShow member{new_uuid_v4_text(), image.show_id, show_fingerprint(image, false)};
    auto folder = create_archive_folder(fs, folders->data, member.id);
    if (!folder) return fail(std::move(folder.error()));
    if (auto written = write_archive_image(fs, *folder / std::string(kShowImageFile), image); !written)
      return fail(std::move(written.error()));
    group.archives.push_back(std::move(member));
  }
  group.id = new_uuid_v4_text();
  auto name = rollback_folder_name(*rollback);
  if (!name) return fail(std::move(name.error()));
  // The record keeps the folder's name, not its path.
  group.rollback = std::move(*name);
  group.recovery = recovery_snapshot_digest(loaded->snapshot);
  auto layout = store::active_layout_fingerprint_of(fs, folders->store);
  if (!layout) return fail(std::move(layout.error()));
  group.layout = std::move(*layout);
  // The two digests fix both ends of the change: the library with the chosen shows and without
  // them.
  group.before = library_digest(loaded->library);
  group.after = library_digest(planned->remaining);

  // The record comes after every file it refers to. An error before this leaves folders that no
  // transaction names; an error after it leaves the transaction pending, to be finished by a later
  // run of the driver.
  if (auto written = write_group_intent(fs, folders->data / std::string(kArchivePendingFile), group);
      !written)
    return fail(std::move(written.error()));
  if (auto finished = run_archive_transaction(env, folders->store, scopes); !finished)
    return fail(std::move(finished.error()));
  return chosen.size();
}

}  // namespace zdz::recovery
