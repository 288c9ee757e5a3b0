// The catalogue of current show archives beside the store: archived shows not restored
// since. It only reads, and any inconsistency of the archive history fails it whole.

#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "recovery/messages.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

namespace {

// Builds the list of archives that still stand for their show, in two passes over the data folder.
// The first pass collects a receipt from each completed archive folder and notes which archive a
// restore points back to. The second pass sets every receipt against that map and against the
// marker in the original's folder, so a restore and its original must vouch for each other before
// the original is dropped. What remains has its image checked and becomes an entry.
Failure failure(std::string_view sentence) { return fail(std::string(sentence)); }

// The pending file and what a crash while it was being written leaves beside it. Read
// as an archive folder name either would block the catalogue for good, so exactly these
// names are passed over.
bool is_pending_file_leftover(std::string_view name) {
  return name == kArchivePendingFile || is_archive_pending_temp_name(name);
}

// The receipt rules of a `completed.json` as the catalogue reads it.
bool catalogue_receipt_valid(const Intent& receipt, std::string_view archive_id) {
  // The flag and the id must agree: `restoring` without `restore_from`, or the reverse, is
  // refused, so later code may test either one.
  return receipt.id == archive_id && intent_version_rule_holds(receipt) &&
         receipt.restoring == receipt.restore_from.has_value();
}

// Names the row fields that tie a row of a class to its show. An empty answer means rows of that
// scope name no show, and the class is then left out of `catalogue.fields`.
std::vector<std::string> show_fields(store::EntityScope scope) {
  switch (scope) {
    case store::EntityScope::global:
    case store::EntityScope::flat:
      return {};
    case store::EntityScope::session:
      return {"session_id"};
    case store::EntityScope::both_agree:
    case store::EntityScope::game_else_session:
      return {"game_session_id", "session_id"};
    default:
      return {"game_session_id"};
  }
}

}  // namespace

bool is_archive_pending_temp_name(std::string_view name) {
  const std::string prefix = std::string(kArchivePendingFile) + ".";
  constexpr std::string_view suffix = ".tmp";
  // The exact length is settled first, with 36 for the UUID text and 4 for ".tmp", so the cuts
  // below stay within the name and cannot overlap.
  if (name.size() != prefix.size() + 36 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  return is_canonical_uuid(name.substr(prefix.size(), 36));
}

// Entries come out ordered by archive id, because `receipts` is a sorted map. A failure at any
// step returns no partial catalogue.
Result<ArchiveCatalogue> archive_catalogue(files::FileOps& fs, const fs::path& store_root,
                                           const ScopeTable& scopes) {
  auto data = store::parent_folder(store_root);
  if (!data) return failure(kMissingStoreParent);
  if (auto pending = store::refuse_while_archive_pending(fs, *data); !pending)
    return fail(std::move(pending.error()));

  auto listing = fs.list_dir(*data);
  if (!listing) return fail(listing.error());
  std::map<std::string, Intent> receipts;
  std::map<std::string, std::string> restores;  // original archive id -> restoring archive id
  for (const auto& entry : *listing) {
    const std::string& name = entry.name;
    if (!text::is_valid_utf8(name) || name.size() < kArchiveFolderPrefix.size() ||
        name.compare(0, kArchiveFolderPrefix.size(), kArchiveFolderPrefix) != 0)
      continue;
    // This must come before the id is cut out, since a name with the prefix whose remainder is no
    // canonical UUID fails the whole catalogue just below.
    if (is_pending_file_leftover(name)) continue;
    const std::string archive_id = name.substr(kArchiveFolderPrefix.size());
    auto folder = archive_folder_path(*data, archive_id);
    if (!folder) return fail(std::move(folder.error()));
    if (auto checked = check_archive_folder(fs, *folder); !checked) return fail(std::move(checked.error()));

    const fs::path completed = *folder / std::string(kCompletedReceiptFile);
    auto meta = fs.lstat(completed);
    if (!meta) {
      // Only a plain absence counts as "not completed"; any other error is reported, so an
      // unreadable receipt never passes for a missing one.
      if (meta.error().code != ENOENT) return fail(meta.error());
      auto marker = check_restored_receipt(fs, *folder);
      if (!marker) return fail(std::move(marker.error()));
      if (*marker) return failure(kMissingOriginalReceipt);
      continue;  // planned, never completed
    }
    auto receipt = read_archive_intent(fs, completed);
    if (!receipt) return fail(std::move(receipt.error()));
    if (!catalogue_receipt_valid(*receipt, archive_id)) return failure(kInvalidCatalogueReceipt);
    if (receipt->restore_from) {
      // Only the form of the id is checked here; whether that archive exists is settled in the
      // second pass, once all receipts are known.
      if (auto id = parse_transaction_id(*receipt->restore_from); !id) return fail(std::move(id.error()));
      // The map is keyed by the original, so a second restore of the same archive makes `emplace`
      // fail.
      if (!restores.emplace(*receipt->restore_from, archive_id).second) return failure(kMultipleRestores);
    }
    receipts.emplace(archive_id, std::move(*receipt));
  }

  ArchiveCatalogue catalogue;
  // Returning here means a store with no completed archives is never asked for its layout
  // fingerprint.
  if (receipts.empty()) return catalogue;
  auto fingerprint = store::active_layout_fingerprint_of(fs, store_root);
  if (!fingerprint) return fail(std::move(fingerprint.error()));

  std::set<std::string> seen_shows;
  for (const auto& [archive_id, receipt] : receipts) {
    if (receipt.layout != *fingerprint) return failure(kArchiveOtherLayout);
    if (receipt.restore_from) {
      auto original = receipts.find(*receipt.restore_from);
      // A restore must point at a completed receipt that is no restore itself, is not version 3,
      // and carries the same archive digest.
      if (original == receipts.end() || original->second.restoring || original->second.version == 3 ||
          original->second.archive != receipt.archive)
        return failure(kRestoreWithoutOriginal);
      continue;
    }
    auto folder = archive_folder_path(*data, archive_id);
    if (!folder) return fail(std::move(folder.error()));
    auto marker = check_restored_receipt(fs, *folder);
    if (!marker) return fail(std::move(marker.error()));
    auto consumer = restores.find(archive_id);
    // With restore B of archive A, the marker in A's folder must have the same digest as B's own
    // receipt. `receipts.at` finds B because the first pass stores both map entries in the same
    // round.
    if (*marker && consumer != restores.end()) {
      if (archive_intent_receipt(**marker) != archive_intent_receipt(receipts.at(consumer->second)))
        return failure(kRestoreHistoryDisagrees);
      continue;  // restored since: not current
    }
    // Only one half of the pair is present here: a marker with no completed restore, or a restore
    // that left no marker.
    if (marker->has_value() || consumer != restores.end()) return failure(kRestoreHistoryDisagrees);

    auto image = check_archive_receipts(fs, *data, archive_id, std::nullopt);
    if (!image) return fail(std::move(image.error()));
    if (auto checked = check_archivable_image(*image, scopes); !checked)
      return fail(std::move(checked.error()));
    // Two current archives of one show would leave it open which one counts, so the second fails
    // the catalogue.
    if (!seen_shows.insert(image->show_id).second) return failure(kMultipleActiveArchives);

    ArchiveEntry entry;
    entry.archive_id = archive_id;
    entry.show_id = image->show_id;
    const Json& session = image->records.at(std::string(store::kGameSessionClass)).front();
    if (auto title = session.find("title"); title != session.end() && title->is_string())
      entry.title = title->get<std::string>();
    for (const auto& [entity, rows] : image->records) {
      // Taken before the row loop, so a class without rows still appears with an empty id list.
      auto& ids = entry.ids[entity];
      for (const auto& row : rows) {
        auto id = store::migration_record_id(row);
        if (!id) return fail(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
    entry.deleted = receipt.version == 3;
    catalogue.entries.push_back(std::move(entry));
  }
  if (!catalogue.entries.empty()) {
    for (const auto& [entity, scope] : scopes) {
      auto fields = show_fields(scope);
      if (!fields.empty()) catalogue.fields.emplace(entity, std::move(fields));
    }
  }
  return catalogue;
}

}  // namespace zdz::recovery
