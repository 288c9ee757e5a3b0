// Cutting whole shows out of a library and putting them back, in memory only. Every
// operation works on copies and proves a new library by a round trip before answering.

#include <algorithm>

#include "core/text.hpp"
#include "recovery/messages.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

namespace {

// Folds only the letters A to Z, byte by byte, so "Starter" equals "starter" while any other byte
// must match exactly. The sizes are compared first because std::equal with three iterators would
// otherwise read past the end of a shorter `b`.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The row's `id` when it is an object with a string id (empty included): the rows that
// `remove_rows_by_id` may take away.
const std::string* string_id(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return nullptr;
  // Points into `row` itself, so the result is valid only while that row stays alive and
  // unchanged.
  return &it->get_ref<const std::string&>();
}

// The first GameSession row whose id is `show_id`.
const Json* find_show_row(const Json& sessions, std::string_view show_id) {
  // Rows without a string id are passed over rather than failing the search. The result points
  // into `sessions`, so the caller must keep that array unchanged while using it.
  for (const auto& row : sessions) {
    const std::string* id = string_id(row);
    if (id && *id == show_id) return &row;
  }
  return nullptr;
}

// Every class of `original` must hold the same record ids in `rebuilt`.
Result<void> check_round_trip_ids(const Library& original, const Library& rebuilt) {
  // The walk goes over the classes of `original`, so a class found only in `rebuilt` is not
  // noticed here.
  for (const auto& [entity, rows] : original) {
    auto before = collect_record_ids(rows);
    if (!before) return fail(std::move(before.error()));
    auto it = rebuilt.find(entity);
    if (it == rebuilt.end()) return fail(std::string(kArchiveDroppedEntity));
    auto after = collect_record_ids(it->second);
    if (!after) return fail(std::move(after.error()));
    // Sets are compared, so neither row order nor the other fields count. Rows [a, b, c] that come
    // back as [a, c, b] after a cut and an append still pass.
    if (*before != *after) return fail(std::string(kArchiveRoundTripRecords));
  }
  return {};
}

void append_rows(Json& target, const Json& rows) {
  for (const auto& row : rows) target.push_back(row);
}

}  // namespace

// Success means the row is not protected. A failure is either the protection message or the error
// of a row whose record id cannot be read.
Result<void> protected_show_rule(const Json& row) {
  auto id = store::migration_record_id(row);
  if (!id) return fail(std::move(id.error()));
  auto protect = [] { return fail(std::string(kProtectedShow)); };
  if (ascii_iequals(*id, "starter")) return protect();
  // Once the field is present, only the boolean false leaves the show unprotected: true, null, 0
  // and the string "false" all protect it. The role and kind tests below work the other way and
  // ignore values that are not strings.
  if (auto it = row.find("starter_protected"); it != row.end() && !(it->is_boolean() && !it->get<bool>()))
    return protect();
  if (auto it = row.find("starter_role");
      it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return protect();
  if (auto it = row.find("session_kind");
      it != row.end() && it->is_string() && it->get_ref<const std::string&>() == "freeplay")
    return protect();
  // These fields are trimmed before the comparison, so a title of " Starter " is protected, while
  // "Starter 2" is not. The id above is compared without trimming.
  for (const char* field : {"title", "name", "show_code"}) {
    auto it = row.find(field);
    if (it != row.end() && it->is_string() &&
        ascii_iequals(text::trim_white_space(it->get_ref<const std::string&>()), "starter"))
      return protect();
  }
  return {};
}

Result<void> check_archive_image(const Archive& image, const ScopeTable& scopes) {
  if (image.version != 1) return fail(std::string(kUnknownArchiveVersion));
  if (auto valid = store::validate_logical_show_id(image.show_id); !valid)
    return fail(std::move(valid.error()));
  auto sessions = image.records.find(std::string(store::kGameSessionClass));
  if (sessions == image.records.end()) return fail(std::string(kMissingArchivedShow));
  // Exactly one session row is required. This also rules out an empty list, which makes the
  // `front()` below and the one in `check_archivable_image` valid.
  if (sessions->second.size() != 1) return fail(std::string(kArchiveOwnShowOnly));
  const std::string* own = string_id(sessions->second.front());
  if (!own || *own != image.show_id) return fail(std::string(kArchiveOwnShowOnly));
  // The image is planned as if it were a whole library, so the owner of its rows is worked out
  // from the image's own contents and not taken from `show_id`.
  auto plan = store::plan_library_partitions(image.records, scopes);
  if (!plan) return fail(std::move(plan.error()));
  for (const auto& part : *plan) {
    // The session partition carries no show id and is let through, its single row having been
    // matched above. Any other partition without a show id compares unequal to `image.show_id` and
    // is refused.
    bool session_part = !part.show_id && part.entity == store::kGameSessionClass;
    if (!session_part && part.show_id != image.show_id) return fail(std::string(kArchiveUnrelatedRecords));
  }
  // This pass goes by class instead of by partition, so a class that is absent from the scope
  // table or not show-scoped is refused even where the plan holds no partition for it.
  for (const auto& [entity, rows] : image.records) {
    if (entity == store::kGameSessionClass) continue;
    auto scope = scopes.find(entity);
    if (scope == scopes.end() || !store::is_show_scoped(scope->second))
      return fail(std::string(kArchiveSharedLibrary));
  }
  return {};
}

// Adds the protection rule to the structural check. `archive_show` and `restore_show_into_library`
// use the structural check alone; `check_restore_ownership` comes through here.
Result<void> check_archivable_image(const Archive& image, const ScopeTable& scopes) {
  if (auto checked = check_archive_image(image, scopes); !checked) return checked;
  return protected_show_rule(image.records.at(std::string(store::kGameSessionClass)).front());
}

Result<std::set<std::string>> collect_record_ids(const Json& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) {
    auto id = store::migration_record_id(row);
    if (!id) return fail(std::move(id.error()));
    // A repeated id fails instead of merging silently, so on success the set has as many ids as
    // there are rows. The round-trip checks depend on this to notice a row that was put back
    // twice.
    if (!ids.insert(std::move(*id)).second) return fail(std::string(kDuplicateArchiveRecord));
  }
  return ids;
}

// Kept rows stay in their order, and a row without a string id is always kept. With ids {b}, the
// rows [a, b, c] become [a, c].
Json remove_rows_by_id(const Json& rows, const std::set<std::string>& ids) {
  Json kept = Json::array();
  for (const auto& row : rows) {
    const std::string* id = string_id(row);
    if (id && ids.count(*id)) continue;
    kept.push_back(row);
  }
  return kept;
}

Result<ArchivedShow> archive_show(const Library& library, const ScopeTable& scopes,
                                  std::string_view show_id) {
  if (auto valid = store::validate_logical_show_id(show_id); !valid) return fail(std::move(valid.error()));
  // Ownership is planned on the untouched library, before the session row or any other row is
  // taken out.
  auto plan = store::plan_library_partitions(library, scopes);
  if (!plan) return fail(std::move(plan.error()));
  auto sessions = library.find(std::string(store::kGameSessionClass));
  if (sessions == library.end()) return fail(std::string(kShowLibraryUnavailable));
  // Points into `library`, not into the copy made below, so cutting rows from `out.remaining`
  // cannot invalidate it.
  const Json* show_row = find_show_row(sessions->second, show_id);
  if (!show_row) return fail(std::string(kShowNotInLibrary));

  ArchivedShow out;
  out.remaining = library;
  out.image.version = 1;
  out.image.show_id = std::string(show_id);
  out.image.records[std::string(store::kGameSessionClass)] = Json::array({*show_row});
  // The session row is moved by hand because the loop below skips partitions that have no show id.
  out.remaining[std::string(store::kGameSessionClass)] =
      remove_rows_by_id(out.remaining[std::string(store::kGameSessionClass)], {std::string(show_id)});
  for (const auto& part : *plan) {
    if (part.show_id != show_id) continue;
    auto ids = collect_record_ids(part.rows);
    if (!ids) return fail(std::move(ids.error()));
    auto source = out.remaining.find(part.entity);
    if (source == out.remaining.end()) return fail(std::string(kMissingSourceCollection));
    source->second = remove_rows_by_id(source->second, *ids);
    // Assigns instead of appending, so it counts on one partition per class for this show. A
    // second one would replace the first, and the round trip below would then find the first one's
    // ids missing.
    out.image.records[part.entity] = part.rows;
  }
  if (auto checked = check_archive_image(out.image, scopes); !checked)
    return fail(std::move(checked.error()));

  // The proof: what remains plus the image must hold the ids of the starting library, class by
  // class. `out` is returned only after that.
  auto merged = restore_show_into_library(out.remaining, scopes, out.image);
  if (!merged) return fail(std::move(merged.error()));
  if (auto same = check_round_trip_ids(library, *merged); !same) return fail(std::move(same.error()));
  return out;
}

Result<Library> restore_show_into_library(const Library& library, const ScopeTable& scopes,
                                          const Archive& image) {
  if (auto checked = check_archive_image(image, scopes); !checked) return fail(std::move(checked.error()));
  if (auto plan = store::plan_library_partitions(library, scopes); !plan)
    return fail(std::move(plan.error()));
  Library merged = library;
  for (const auto& [entity, rows] : image.records) {
    // Keeps the rows of a class the library already has and starts an empty array for one it
    // lacks, so both cases go through the same steps.
    auto [slot, created] = merged.try_emplace(entity, Json::array());
    auto taken = collect_record_ids(slot->second);
    if (!taken) return fail(std::move(taken.error()));
    for (const auto& row : rows) {
      auto id = store::migration_record_id(row);
      if (!id) return fail(std::move(id.error()));
      // Ids clash only within one class. If the library holds {a, b} and the image brings b, the
      // restore is refused and the caller's library is unaffected, since only `merged` was being
      // built.
      if (taken->count(*id)) return fail(kRestoreWouldOverwrite, entity);
    }
    append_rows(slot->second, rows);
  }
  // Both inputs could be planned separately; the joined library must still be plannable as well.
  if (auto plan = store::plan_library_partitions(merged, scopes); !plan) return fail(std::move(plan.error()));
  return merged;
}

// With `restoring` set, the answer is the library with the show put in; otherwise it is the
// library with the show taken out. In both directions the image must be exactly what
// `archive_show` would cut.
Result<Library> check_restore_ownership(const Library& library, const ScopeTable& scopes,
                                        const Archive& image, bool restoring) {
  if (auto checked = check_archivable_image(image, scopes); !checked) return fail(std::move(checked.error()));
  if (restoring) {
    auto merged = restore_show_into_library(library, scopes, image);
    if (!merged) return fail(std::move(merged.error()));
    // Cutting the show out again must give back this very image and this very library:
    // otherwise rows already in the library would be drawn into the restored show.
    auto cut = archive_show(*merged, scopes, image.show_id);
    if (!cut) return fail(std::move(cut.error()));
    if (!archive_image_equals(cut->image, image) || !libraries_equal(cut->remaining, library))
      return fail(std::string(kRestoreChangesOwnership));
    return std::move(*merged);
  }
  // The show is cut afresh from the current library, so an image made earlier is refused if the
  // show's rows have changed since.
  auto cut = archive_show(library, scopes, image.show_id);
  if (!cut) return fail(std::move(cut.error()));
  if (!archive_image_equals(cut->image, image)) return fail(std::string(kShowChangedBeforeArchive));
  return std::move(cut->remaining);
}

Result<PlannedArchives> plan_show_archives(const Library& library, const ScopeTable& scopes,
                                           const std::vector<std::string>& show_ids) {
  const std::set<std::string> chosen(show_ids.begin(), show_ids.end());
  // The set drops repeats, so ["a", "a"] gives one id against two in the list and is refused. An
  // empty list is refused too.
  if (chosen.empty() || chosen.size() != show_ids.size()) return fail(std::string(kChooseEachShowOnce));
  for (const auto& id : chosen)
    if (auto valid = store::validate_logical_show_id(id); !valid) return fail(std::move(valid.error()));
  auto plan = store::plan_library_partitions(library, scopes);
  if (!plan) return fail(std::move(plan.error()));
  auto sessions = library.find(std::string(store::kGameSessionClass));
  if (sessions == library.end()) return fail(std::string(kShowLibraryUnavailable));

  std::map<std::string, Library> records;
  for (const auto& id : show_ids) {
    const Json* row = find_show_row(sessions->second, id);
    if (!row) return fail(std::string(kShowNotInLibrary));
    records[id][std::string(store::kGameSessionClass)] = Json::array({*row});
  }
  // Ids are gathered per class across all the chosen shows, so each class is filtered once below
  // even when several shows have rows in it.
  std::map<std::string, std::set<std::string>> archived;
  for (const auto& part : *plan) {
    if (!part.show_id || !chosen.count(*part.show_id)) continue;
    auto& ids = archived[part.entity];
    for (const auto& row : part.rows) {
      auto id = store::migration_record_id(row);
      if (!id) return fail(std::move(id.error()));
      ids.insert(std::move(*id));
    }
    records[*part.show_id][part.entity] = part.rows;
  }

  PlannedArchives out;
  out.remaining = library;
  auto remaining_sessions = out.remaining.find(std::string(store::kGameSessionClass));
  if (remaining_sessions == out.remaining.end()) return fail(std::string(kShowLibraryUnavailable));
  remaining_sessions->second = remove_rows_by_id(remaining_sessions->second, chosen);
  for (const auto& [entity, ids] : archived) {
    auto source = out.remaining.find(entity);
    if (source == out.remaining.end()) return fail(std::string(kMissingSourceCollection));
    source->second = remove_rows_by_id(source->second, ids);
  }
  // Follows `show_ids` and not the sorted set, so the images come out in the order the caller
  // gave. Each entry of `records` is moved from here and must not be read afterwards.
  for (const auto& id : show_ids) out.images.push_back(Archive{1, id, std::move(records[id])});

  // All images are appended to one copy without testing for taken ids on the way. An id that ends
  // up twice in a class is caught at the end, when `check_round_trip_ids` collects the ids.
  Library rebuilt = out.remaining;
  for (const auto& image : out.images) {
    if (auto checked = check_archive_image(image, scopes); !checked) return fail(std::move(checked.error()));
    for (const auto& [entity, rows] : image.records)
      append_rows(rebuilt.try_emplace(entity, Json::array()).first->second, rows);
  }
  if (!same_entity_classes(rebuilt, library)) return fail(std::string(kArchiveRoundTripCollections));
  if (auto same = check_round_trip_ids(library, rebuilt); !same) return fail(std::move(same.error()));
  return out;
}

}  // namespace zdz::recovery
