// Saving and loading per-show entities: the partitioned branch of the writer's save,
// the rotation of index backups, the checked read of one entity and of a whole store,
// and the save outside the writer cache.
//
// Lock order: the index file's lock is the only lock taken here; the rotation takes and
// releases it before a save takes it again.

#include "store/partition_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"
#include "store/split_stage.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

namespace {

constexpr std::chrono::seconds kRotationInterval{60};
constexpr int kReadAttempts = 4;

fs::path with_extension(const fs::path& file, std::string_view extension) {
  fs::path out = file;
  out.replace_extension(std::string(".") + std::string(extension));
  return out;
}

std::set<std::string> generations_of(const std::optional<Manifest>& a, const std::optional<Manifest>& b) {
  std::set<std::string> out;
  for (const auto* m : {&a, &b})
    if (*m)
      for (const auto& part : (*m)->parts) out.insert(part.generation);
  return out;
}

// The row's id without copying it; null where `partition_row_id` refuses the row.
const std::string* row_id_text(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return nullptr;
  const auto& id = it->get_ref<const std::string&>();
  return id.empty() ? nullptr : &id;
}

bool rotation_due(const StoreEnv& env, const PartitionState& state) {
  return env.clock->monotonic_now() - state.index_rotated_at >= kRotationInterval;
}

// The bytes of the partition file of the rows at `positions`.
Result<std::string> serialize_rows_at(const Json& rows, const std::vector<std::size_t>& positions) {
  std::vector<const Json*> at;
  at.reserve(positions.size());
  for (std::size_t position : positions) at.push_back(&rows[position]);
  return serialize_row_refs(at);
}

// Where the rows of each part stand in the manifest's order, part by part.
std::vector<std::vector<std::size_t>> positions_of_parts(const Manifest& manifest) {
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(manifest.order.size());
  for (std::size_t i = 0; i < manifest.order.size(); ++i) at.emplace(manifest.order[i], i);
  std::vector<std::vector<std::size_t>> out(manifest.parts.size());
  for (std::size_t p = 0; p < manifest.parts.size(); ++p) {
    out[p].reserve(manifest.parts[p].ids.size());
    for (const auto& id : manifest.parts[p].ids)
      if (auto it = at.find(id); it != at.end()) out[p].push_back(it->second);
  }
  return out;
}

// A partition file to write: its bytes, their checksum and the ids of its rows.
struct PartFile {
  std::string bytes;
  std::string sha256;
  std::vector<std::string> ids;
};

// The file of the rows at `part_rows`.
Result<PartFile> part_file_of(const std::vector<const Json*>& part_rows) {
  auto bytes = serialize_row_refs(part_rows);
  if (!bytes) return fail(std::move(bytes.error()));
  PartFile file;
  file.ids.reserve(part_rows.size());
  for (const Json* row : part_rows) {
    auto id = partition_row_id(*row);
    if (!id) return fail(std::move(id.error()));
    file.ids.push_back(std::move(*id));
  }
  file.sha256 = crypto::sha256_hex(*bytes);
  file.bytes = std::move(*bytes);
  return file;
}

// True when the committed part of `key` is a file of exactly these bytes.
bool committed_as(const std::map<PartKey, const Part*>& committed, const PartKey& key, const PartFile& file) {
  auto it = committed.find(key);
  return it != committed.end() && it->second->sha256 == file.sha256 && it->second->ids == file.ids;
}

std::map<PartKey, const Part*> committed_parts(const PartitionState& state) {
  std::map<PartKey, const Part*> out;
  for (const auto& part : state.manifest.parts) out.emplace(part_key(part, state.entity), &part);
  return out;
}

// What a save writes: the new file of every changed partition and the partitions left
// without rows.
struct PartitionChanges {
  std::map<PartKey, PartFile> changed;
  std::set<PartKey> emptied;
};

// Steps shared by both saves once the changes are known: the first-save baseline, the
// due rotation, the new generation files under the index lock, the index replace and
// the state update. `committed` tells whether the index file was replaced.
// The row order a general save commits, read from the rows while they are at hand:
// `same` when they stand in the committed order, their ids otherwise.
struct RowOrder {
  bool same = true;
  std::vector<std::string> ids;
};

Result<RowOrder> row_order_of(const PartitionState& state, const Json& rows) {
  RowOrder out;
  out.same = rows.size() == state.manifest.order.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string* id = row_id_text(rows[i]);
    if (!id) return fail(std::string(msg::kInvalidPartitionRowId));
    if (out.same && *id != state.manifest.order[i]) out.same = false;
  }
  if (!out.same) {
    auto ids = partition_row_ids(rows);
    if (!ids) return fail(std::move(ids.error()));
    out.ids = std::move(*ids);
  }
  return out;
}

Result<void> commit_changes(const StoreEnv& env, PartitionState& state, RowOrder order,
                            PartitionChanges changes) {
  files::FileOps& fs = *env.files;
  if (auto ok = check_commit_confirmed(state.commit_unconfirmed); !ok) return ok;
  const fs::path index = index_file_path(state.root, state.entity);

  if (!state.index_file.last_written) {
    // The first save leaves the empty manifest in place and backed up before any
    // partition file exists, so a restore always has a manifest to go back to.
    auto baseline = serialize_partition_index(state.manifest);
    if (!baseline) return fail(std::move(baseline.error()));
    if (auto w = write_staged_verified(fs, index, *baseline); !w) return w;
    state.index_file.last_written = std::move(*baseline);
    state.index_spans_valid = false;
    state.index_spans_refused = false;
    if (auto c = commit_partition_index(env, state); !c) return c;
  }
  if (rotation_due(env, state)) {
    if (auto c = commit_partition_index(env, state); !c) return c;
  }

  auto held = lock_entity_file(env, index);
  if (!held) return fail(std::move(held.error()));

  std::map<PartKey, Part> parts = parts_by_key(state.manifest);
  for (const auto& key : changes.emptied) parts.erase(key);
  // Each generation file syncs its own folder; the show folders made for them are synced
  // into their parent once, before the index file names them.
  FolderBatch folders;
  for (auto& [key, file] : changes.changed) {
    Part part;
    part.show_id = key.show_id;
    part.generation = new_uuid_v4_text();
    part.sha256 = file.sha256;
    part.ids = std::move(file.ids);
    auto path = partition_file_path(state.root, state.entity, part);
    if (!path) return fail(std::move(path.error()));
    if (!path->has_parent_path()) return fail(std::string(msg::kMissingPartitionDirectory));
    if (auto made = folders.make(fs, path->parent_path()); !made) return made;
    if (auto w = write_generation_file(fs, *path, file.bytes); !w) return w;
    parts.insert_or_assign(key, std::move(part));
  }
  if (auto synced = folders.sync(fs); !synced) return synced;

  Manifest next = empty_manifest(state.entity);
  for (auto& [key, part] : parts) next.parts.push_back(std::move(part));
  // The row order changes only when rows come, go or move: compared in place, the kept
  // order moves into the new manifest instead of every id being copied again.
  const bool same_order = order.same;
  if (same_order) {
    if (next.id == state.manifest.id && next.version == state.manifest.version &&
        next.entity == state.manifest.entity && next.parts == state.manifest.parts)
      return {};
    next.order = std::move(state.manifest.order);
  } else {
    next.order = std::move(order.ids);
  }
  // Until the index file is replaced, the state keeps the manifest it had.
  auto give_back_order = [&] {
    if (same_order) state.manifest.order = std::move(next.order);
  };

  std::set<PartKey> changed_keys;
  for (const auto& [key, file] : changes.changed) changed_keys.insert(key);
  std::vector<Part> superseded = select_parts_by_keys(state.manifest, changed_keys, changes.emptied);

  std::vector<IndexSpan> spans;
  auto bytes = serialize_partition_index(next, &spans);
  if (!bytes) {
    give_back_order();
    return fail(std::move(bytes.error()));
  }
  if (auto replaced = write_staged_verified(fs, index, *bytes); !replaced) {
    give_back_order();
    // The new generations exist; whether the index file names them is not known.
    state.commit_unconfirmed = true;
    return replaced;
  }

  state.index_file.last_written = std::move(*bytes);
  state.manifest = std::move(next);
  // The parts came out of a map, so they ascend by key.
  state.index_spans = std::move(spans);
  state.index_spans_valid = true;
  state.index_spans_refused = false;
  // The replaced and emptied parts' rows leave the membership; the new parts' rows join.
  for (const auto& old : superseded) {
    const PartKey key = part_key(old, state.entity);
    for (const auto& id : old.ids) {
      auto member = state.membership.find(id);
      if (member != state.membership.end() && member->second == key) state.membership.erase(member);
    }
  }
  for (const auto& part : state.manifest.parts) {
    PartKey key = part_key(part, state.entity);
    if (!changed_keys.count(key)) continue;
    const SharedPartKey shared(std::move(key));
    for (const auto& id : part.ids) state.membership.insert_or_assign(id, shared);
  }
  state.part_positions = positions_of_parts(state.manifest);
  // Left-over files cost only space; the commit stands either way.
  (void)delete_superseded_partitions(fs, state.root, state.entity, state.manifest.parts,
                                     state.retained_generations, superseded);
  return {};
}

// The row's non-empty text id, or null: `row_id_text` without the generic member lookup.
const std::string* fast_row_id(const Json& row) {
  if (!row.is_object()) return nullptr;
  for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
    if (key.size() != 2 || key[0] != 'i' || key[1] != 'd') continue;
    if (!value.is_string()) return nullptr;
    const auto& id = value.get_ref<const std::string&>();
    return id.empty() ? nullptr : &id;
  }
  return nullptr;
}

// Ids of one class mostly share their head and differ at the end: look there first.
bool same_text(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  if (a[n - 1] != b[n - 1]) return false;
  return std::memcmp(a.data(), b.data(), n - 1) == 0;
}

// Makes `index_spans` describe the kept index bytes, when they are this program's
// serialization of the kept manifest with its parts ascending by key; false otherwise.
bool ensure_index_spans(PartitionState& state) {
  if (state.index_spans_valid) return true;
  if (state.index_spans_refused || !state.index_file.last_written) return false;
  state.index_spans_refused = true;
  for (std::size_t i = 1; i < state.manifest.parts.size(); ++i)
    if (!(part_key(state.manifest.parts[i - 1], state.entity) <
          part_key(state.manifest.parts[i], state.entity)))
      return false;
  std::vector<IndexSpan> spans;
  auto bytes = serialize_partition_index(state.manifest, &spans);
  if (!bytes || *bytes != *state.index_file.last_written) return false;
  state.index_spans_refused = false;
  state.index_spans = std::move(spans);
  state.index_spans_valid = true;
  return true;
}

// True when the rows stand in the kept order, noting where the changed ones are. This
// walk is the one part of a save that grows with the class, so it reads the id member
// and compares bytes without the generic lookups.
bool walk_kept_order(const Json& rows, const std::vector<std::string>& order,
                     const std::set<std::string>& changed_ids,
                     std::unordered_map<std::string_view, std::size_t>& changed_at) {
  // A save after a few puts names a few ids: those are compared in a list.
  constexpr std::size_t kListed = 16;
  std::vector<const std::string*> listed;
  if (changed_ids.size() <= kListed)
    for (const auto& id : changed_ids) listed.push_back(&id);
  auto is_changed = [&](const std::string& id) {
    if (changed_ids.size() > kListed) return changed_ids.count(id) != 0;
    for (const std::string* c : listed)
      if (same_text(*c, id)) return true;
    return false;
  };
  const auto& array = rows.get_ref<const Json::array_t&>();
  for (std::size_t i = 0; i < array.size(); ++i) {
    const std::string* id = fast_row_id(array[i]);
    if (!id || !same_text(*id, order[i])) return false;
    if (is_changed(*id)) changed_at.emplace(*id, i);
  }
  return true;
}

// The index file's row order, as the kept bytes hold it after the parts: where its ids
// start and end, and, when ids go, where each that goes lies.
struct OrderText {
  std::size_t start = 0;                // the first id's opening quote (or the closing bracket)
  std::size_t end = 0;                  // the closing bracket
  std::vector<std::size_t> removed_at;  // the opening quote of each id that goes
};

std::optional<OrderText> order_text(const PartitionState& state, const std::vector<std::size_t>& removed) {
  constexpr std::string_view kBetween = R"(],"order":[)";
  constexpr std::string_view kTail = "]}]";
  const std::string_view kept = state.index_file.last_written.view();
  if (state.index_spans.empty()) return std::nullopt;
  const IndexSpan& last = state.index_spans.back();
  const std::size_t after = last.offset + last.size;
  if (kept.size() < after + kBetween.size() + kTail.size()) return std::nullopt;
  if (kept.substr(after, kBetween.size()) != kBetween || kept.substr(kept.size() - kTail.size()) != kTail)
    return std::nullopt;
  OrderText out;
  out.start = after + kBetween.size();
  out.end = kept.size() - kTail.size();
  if (removed.empty()) return out;
  // An id is its bytes between quotes unless it holds what JSON escapes, which only makes
  // it longer: the order's length says whether every id is written plainly, and then
  // where each lies follows from the lengths of the ids before it.
  const auto& order = state.manifest.order;
  std::size_t at = out.start;
  std::size_t r = 0;
  out.removed_at.reserve(removed.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (r < removed.size() && removed[r] == i) {
      out.removed_at.push_back(at);
      ++r;
    }
    at += order[i].size() + 3;
  }
  if (order.empty() || at - 1 != out.end) return std::nullopt;
  for (std::size_t k = 0; k < removed.size(); ++k) {
    const std::string& id = order[removed[k]];
    const std::size_t o = out.removed_at[k];
    if (kept[o] != '"' || kept.substr(o + 1, id.size()) != id || kept[o + 1 + id.size()] != '"')
      return std::nullopt;
  }
  return out;
}

// A part a save within parts writes or drops: its place in the kept manifest (for a part
// the manifest does not hold yet, the place it goes in before), its new file, and where
// its rows stand in the new row order.
struct PartEdit {
  std::size_t index = 0;
  bool fresh = false;                  // the first rows of a show (or of the global part)
  bool emptied = false;                // its last rows go: the part leaves the manifest
  std::optional<std::string> show_id;  // of a fresh part
  std::string bytes;
  std::string sha256;
  std::vector<std::string> ids;
  std::vector<std::size_t> positions;  // in the new row order, ascending
  bool gains_rows = false;             // new rows at the end of the class come into it
};

// The plan of an incremental change in which no committed row moves or changes its
// part: rows go, rows change in place, and new rows come at the end of the class, into
// parts that exist or into parts of their own. The edited parts ascend by key (a fresh
// part before the kept part of its place), the places in the kept order that go, and the
// ids that join the order at its end.
struct PartsPlan {
  std::vector<PartEdit> edits;
  std::vector<std::size_t> removed;       // ascending places in the kept order
  std::vector<std::string> appended_ids;  // in row order
  OrderText order;                        // when the row order or the parts change shape
};

// Whether the index file changes more than the texts of parts it keeps.
bool reshapes(const PartsPlan& plan) {
  return !plan.removed.empty() || !plan.appended_ids.empty() ||
         std::any_of(plan.edits.begin(), plan.edits.end(),
                     [](const PartEdit& e) { return e.fresh || e.emptied; });
}

// Where `show` goes among the kept parts: they ascend by key (the kept spans say so) and
// all are of this class.
std::size_t part_insertion_of(const PartitionState& state, const std::optional<std::string>& show) {
  const auto& parts = state.manifest.parts;
  auto found = std::lower_bound(
      parts.begin(), parts.end(), show,
      [](const Part& part, const std::optional<std::string>& s) { return part.show_id < s; });
  return static_cast<std::size_t>(found - parts.begin());
}

// Where the part of `show` lies in the kept manifest, if it has one.
std::optional<std::size_t> part_index_of(const PartitionState& state,
                                         const std::optional<std::string>& show) {
  const std::size_t at = part_insertion_of(state, show);
  if (at == state.manifest.parts.size() || state.manifest.parts[at].show_id != show) return std::nullopt;
  return at;
}

// The place a kept row moves to once the kept places `removed` (ascending) go.
std::size_t place_after_removals(const std::vector<std::size_t>& removed, std::size_t place) {
  return place -
         static_cast<std::size_t>(std::lower_bound(removed.begin(), removed.end(), place) - removed.begin());
}

// Such a plan, reading only the changed rows and the parts they touch; nothing when the
// change is not of that kind (the general save runs then). `shows_changed`: the known
// shows differ from those of the last save, which the plan then also checks.
std::optional<PartsPlan> plan_within_parts(PartitionState& state, const Json& rows,
                                           const std::set<std::string>& changed_ids,
                                           const std::set<std::string>& known, const ChangedRowPlaces* places,
                                           bool shows_changed) {
  const auto& order = state.manifest.order;
  if (!rows.is_array() || !state.index_file.last_written || state.manifest.parts.empty()) return std::nullopt;
  if (shows_changed && !places) return std::nullopt;
  if (!places && rows.size() != order.size()) return std::nullopt;
  if (!ensure_index_spans(state)) return std::nullopt;
  if (state.part_positions.size() != state.manifest.parts.size()) return std::nullopt;

  PartsPlan plan;
  std::unordered_map<std::string_view, std::size_t> changed_at;  // committed rows changed in place
  std::vector<std::size_t> new_rows;                             // places past the kept rows
  std::map<std::size_t, std::vector<std::size_t>> removed_from;  // kept part -> its places that go
  if (places) {
    // A changed id the rows no longer hold went (or came and went again): a committed one
    // leaves its place in the kept order.
    for (const auto& id : changed_ids) {
      if (places->count(id)) continue;
      auto member = state.membership.find(id);
      if (member == state.membership.end()) continue;
      auto index = part_index_of(state, member->second.get().show_id);
      if (!index) return std::nullopt;
      const Part& part = state.manifest.parts[*index];
      const auto& kept = state.part_positions[*index];
      if (kept.size() != part.ids.size()) return std::nullopt;
      auto k = std::find(part.ids.begin(), part.ids.end(), id);
      if (k == part.ids.end()) return std::nullopt;
      const std::size_t place = kept[static_cast<std::size_t>(k - part.ids.begin())];
      if (place >= order.size() || order[place] != id) return std::nullopt;
      plan.removed.push_back(place);
      removed_from[*index].push_back(place);
    }
    std::sort(plan.removed.begin(), plan.removed.end());
    for (auto& [index, gone] : removed_from) std::sort(gone.begin(), gone.end());
    const std::size_t kept_rows = order.size() - plan.removed.size();
    if (rows.size() < kept_rows) return std::nullopt;
    // Rows other than the changed ones keep their order, so with the changed ones at the
    // places their committed places move to and the new ones filling the places after
    // the kept rows, every committed row stands where its committed place moved to.
    for (const auto& id : changed_ids) {
      auto place = places->find(id);
      if (place == places->end()) continue;
      const std::size_t at = place->second;
      if (at >= rows.size()) return std::nullopt;
      const std::string* held = fast_row_id(rows[at]);
      if (!held || *held != id) return std::nullopt;
      if (!state.membership.count(id)) {
        if (at < kept_rows) return std::nullopt;
        new_rows.push_back(at);
        continue;
      }
      // The committed place that moves to `at`: past every removed place before it.
      std::size_t committed = at;
      for (std::size_t gone : plan.removed) {
        if (gone > committed) break;
        ++committed;
      }
      if (committed >= order.size() || order[committed] != id) return std::nullopt;
      changed_at.emplace(*held, at);
    }
    if (new_rows.size() != rows.size() - kept_rows) return std::nullopt;
  } else if (!walk_kept_order(rows, order, changed_ids, changed_at)) {
    return std::nullopt;
  }

  // The part a row belongs to now: its show's, the global one when the show is not known.
  auto key_of = [&](const Json& row) -> std::optional<std::optional<std::string>> {
    auto key = row_show_id(state.entity, state.scope, row);
    if (!key || key->entity != state.entity) return std::nullopt;
    if (key->show_id && !known.count(*key->show_id)) key->show_id.reset();
    return std::move(key->show_id);
  };

  if (shows_changed) {
    // Rows move between parts only when their show becomes known or stops being known:
    // a show no longer known keeps no part, and no row of the global part has a show
    // known now. Then every row stays in its part, as the general save would find.
    const auto& before = *state.known_shows_at_save;
    for (const auto& show : before)
      if (!known.count(show) && part_index_of(state, show)) return std::nullopt;
    if (auto global = part_index_of(state, std::nullopt)) {
      const auto& gone = removed_from[*global];
      for (std::size_t place : state.part_positions[*global]) {
        if (std::binary_search(gone.begin(), gone.end(), place)) continue;
        const std::size_t at = place_after_removals(plan.removed, place);
        if (at >= rows.size()) return std::nullopt;
        auto show = key_of(rows[at]);
        if (!show || *show) return std::nullopt;
      }
      if (gone.empty()) removed_from.erase(*global);
    }
  }

  std::map<std::size_t, std::vector<std::size_t>> touched;  // kept part -> new rows' places
  for (const auto& [index, gone] : removed_from) touched[index];
  for (const auto& [id, at] : changed_at) {
    auto member = state.membership.find(std::string(id));
    if (member == state.membership.end()) return std::nullopt;
    auto show = key_of(rows[at]);
    if (!show || *show != member->second.get().show_id) return std::nullopt;
    auto index = part_index_of(state, *show);
    if (!index) return std::nullopt;
    touched[*index];
  }
  std::sort(new_rows.begin(), new_rows.end());
  std::map<std::optional<std::string>, std::vector<std::size_t>> fresh;  // show -> new rows' places
  plan.appended_ids.reserve(new_rows.size());
  for (std::size_t at : new_rows) {
    auto show = key_of(rows[at]);
    if (!show) return std::nullopt;  // the general save meets it again and tells it
    if (auto index = part_index_of(state, *show))
      touched[*index].push_back(at);
    else
      fresh[*show].push_back(at);
    plan.appended_ids.push_back(*fast_row_id(rows[at]));
  }

  auto file_of = [&](PartEdit& edit) -> bool {
    auto bytes = serialize_rows_at(rows, edit.positions);
    if (!bytes) return false;
    edit.sha256 = crypto::sha256_hex(*bytes);
    edit.bytes = std::move(*bytes);
    return true;
  };
  const std::size_t first_new = order.size() - plan.removed.size();
  std::size_t parts_left = state.manifest.parts.size();
  for (auto& [index, appended] : touched) {
    const Part& part = state.manifest.parts[index];
    const auto& kept = state.part_positions[index];
    if (kept.size() != part.ids.size()) return std::nullopt;
    static const std::vector<std::size_t> kNone;
    auto gone_at = removed_from.find(index);
    const auto& gone = gone_at == removed_from.end() ? kNone : gone_at->second;
    PartEdit edit;
    edit.index = index;
    edit.gains_rows = !appended.empty();
    edit.positions.reserve(kept.size() - gone.size() + appended.size());
    edit.ids.reserve(kept.size() - gone.size() + appended.size());
    // Every kept row stands where its committed place moved to: the part's rows are there.
    std::size_t g = 0;
    for (std::size_t j = 0; j < kept.size(); ++j) {
      if (g < gone.size() && gone[g] == kept[j]) {
        ++g;
        continue;
      }
      const std::size_t at = place_after_removals(plan.removed, kept[j]);
      const std::string* id = at < rows.size() ? fast_row_id(rows[at]) : nullptr;
      if (!id || !same_text(*id, part.ids[j])) return std::nullopt;
      edit.positions.push_back(at);
      edit.ids.push_back(part.ids[j]);
    }
    if (g != gone.size()) return std::nullopt;
    for (std::size_t at : appended) {
      edit.positions.push_back(at);
      edit.ids.push_back(plan.appended_ids[at - first_new]);
    }
    if (edit.positions.empty()) {
      edit.emptied = true;
      --parts_left;
      plan.edits.push_back(std::move(edit));
      continue;
    }
    if (!file_of(edit)) return std::nullopt;
    // Changed rows that came back to what the file holds leave the part as it is.
    if (gone.empty() && appended.empty() && edit.sha256 == part.sha256) continue;
    plan.edits.push_back(std::move(edit));
  }
  for (auto& [show, appended] : fresh) {
    PartEdit edit;
    edit.index = part_insertion_of(state, show);
    edit.fresh = true;
    edit.gains_rows = true;
    edit.show_id = show;
    edit.positions = std::move(appended);
    for (std::size_t at : edit.positions) edit.ids.push_back(plan.appended_ids[at - first_new]);
    if (!file_of(edit)) return std::nullopt;
    ++parts_left;
    plan.edits.push_back(std::move(edit));
  }
  // A class left without parts is written whole: it has no rows to walk.
  if (parts_left == 0) return std::nullopt;
  std::stable_sort(plan.edits.begin(), plan.edits.end(), [](const PartEdit& a, const PartEdit& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.fresh && !b.fresh;
  });
  if (reshapes(plan)) {
    auto text = order_text(state, plan.removed);
    if (!text) return std::nullopt;
    plan.order = std::move(*text);
  }
  return plan;
}

// Only the changed parts' files are written, and the index file is the kept bytes with
// those parts' texts replaced, added or taken out and the row order's ids taken out or
// added at its end: the files and the state come out exactly as the general save leaves
// them, with the same steps before (rotation, lock) and after (deletions).
Result<void> commit_part_edits(const StoreEnv& env, PartitionState& state, PartsPlan plan) {
  std::vector<PartEdit>& edits = plan.edits;
  files::FileOps& fs = *env.files;
  if (auto ok = check_commit_confirmed(state.commit_unconfirmed); !ok) return ok;
  if (rotation_due(env, state)) {
    if (auto c = commit_partition_index(env, state); !c) return c;
  }
  const fs::path index = index_file_path(state.root, state.entity);
  auto held = lock_entity_file(env, index);
  if (!held) return fail(std::move(held.error()));
  if (edits.empty()) return {};

  const bool reshaped = reshapes(plan);
  const OrderText& order = plan.order;

  // Each generation file syncs its own folder; the show folders made for fresh parts are
  // synced into their parent once, before the index file names them.
  FolderBatch folders;
  std::vector<std::optional<Part>> written(edits.size());
  for (std::size_t e = 0; e < edits.size(); ++e) {
    PartEdit& edit = edits[e];
    if (edit.emptied) continue;
    Part part;
    part.show_id = edit.fresh ? edit.show_id : state.manifest.parts[edit.index].show_id;
    part.generation = new_uuid_v4_text();
    part.sha256 = std::move(edit.sha256);
    part.ids = std::move(edit.ids);
    auto path = partition_file_path(state.root, state.entity, part);
    if (!path) return fail(std::move(path.error()));
    if (!path->has_parent_path()) return fail(std::string(msg::kMissingPartitionDirectory));
    if (edit.fresh) {
      if (auto made = folders.make(fs, path->parent_path()); !made) return made;
      if (auto w = write_generation_file(fs, *path, edit.bytes); !w) return w;
    } else if (auto w = write_generation_file(fs, *path, edit.bytes); !w) {
      // The part's folder holds its current file, so it is made only should it be gone.
      auto folder = fs.stat(path->parent_path());
      if (folder || (folder.error().code != ENOENT && folder.error().code != ENOTDIR)) return w;
      if (auto made = make_folders(fs, path->parent_path()); !made) return made;
      if (auto again = write_generation_file(fs, *path, edit.bytes); !again) return again;
    }
    written[e] = std::move(part);
  }
  if (auto synced = folders.sync(fs); !synced) return synced;

  const std::string_view kept_view = state.index_file.last_written.view();
  std::vector<std::string> texts(edits.size());
  for (std::size_t e = 0; e < edits.size(); ++e)
    if (written[e]) append_partition_part(texts[e], *written[e]);

  std::vector<IndexSpan> spans;
  if (!reshaped && std::all_of(edits.begin(), edits.end(), [&](const PartEdit& e) {
        return texts[&e - edits.data()].size() == state.index_spans[e.index].size;
      })) {
    // Only generations and checksums changed (both fixed-length): the kept bytes are
    // edited in place, and put back should the replace fail. Read through a view until
    // here: only this edit takes the bytes for itself, which copies them while a backup
    // shares them.
    std::string& kept = state.index_file.last_written.edit();
    std::vector<std::string> before(edits.size());
    for (std::size_t e = 0; e < edits.size(); ++e) {
      const IndexSpan& span = state.index_spans[edits[e].index];
      before[e] = kept.substr(span.offset, span.size);
      kept.replace(span.offset, span.size, texts[e]);
    }
    if (auto replaced = write_staged_verified(fs, index, kept); !replaced) {
      for (std::size_t e = 0; e < edits.size(); ++e) {
        const IndexSpan& span = state.index_spans[edits[e].index];
        kept.replace(span.offset, span.size, before[e]);
      }
      state.commit_unconfirmed = true;
      return replaced;
    }
    spans = state.index_spans;
  } else {
    std::size_t size = kept_view.size();
    for (std::size_t e = 0; e < edits.size(); ++e) {
      size += texts[e].size() + 1;
      if (!edits[e].fresh) size -= state.index_spans[edits[e].index].size;
    }
    for (const auto& id : plan.appended_ids) size += id.size() + 3;
    std::string bytes;
    bytes.reserve(size);
    bytes.append(kept_view.substr(0, state.index_spans.front().offset));
    spans.reserve(state.index_spans.size() + edits.size());
    auto emit = [&](std::string_view text) {
      if (!spans.empty()) bytes += ',';
      spans.push_back(IndexSpan{bytes.size(), text.size()});
      bytes.append(text);
    };
    std::size_t e = 0;
    for (std::size_t i = 0; i <= state.manifest.parts.size(); ++i) {
      bool edited = false;
      for (; e < edits.size() && edits[e].index == i; ++e) {
        if (!edits[e].fresh) edited = true;
        if (!edits[e].emptied) emit(texts[e]);
      }
      if (i == state.manifest.parts.size()) break;
      if (!edited) {
        const IndexSpan& span = state.index_spans[i];
        emit(kept_view.substr(span.offset, span.size));
      }
    }
    bytes += R"(],"order":[)";
    // The ids that stay, run by run between those that go, then the new ones.
    std::size_t from = order.start;
    bool any = false;
    auto copy_run = [&](std::size_t to) {
      // [from, to) is a run of ids with the commas between them, or nothing.
      if (to <= from) return;
      if (any) bytes += ',';
      bytes.append(kept_view.substr(from, to - from));
      any = true;
    };
    for (std::size_t k = 0; k < plan.removed.size(); ++k) {
      const std::size_t at = order.removed_at[k];
      copy_run(at == order.start ? at : at - 1);
      from = at + state.manifest.order[plan.removed[k]].size() + 3;
    }
    copy_run(order.end);
    for (const auto& id : plan.appended_ids) {
      if (any) bytes += ',';
      append_partition_id(bytes, id);
      any = true;
    }
    bytes += "]}]";
    if (auto replaced = write_staged_verified(fs, index, bytes); !replaced) {
      state.commit_unconfirmed = true;
      return replaced;
    }
    state.index_file.last_written = SharedBytes(std::move(bytes));
  }

  // The state follows the new index file: parts, their places, the membership and the
  // row order.
  std::vector<Part> superseded;
  std::vector<Part> parts;
  std::vector<std::vector<std::size_t>> positions;
  parts.reserve(state.manifest.parts.size() + edits.size());
  positions.reserve(parts.capacity());
  auto moved = [&](std::vector<std::size_t> kept) {
    if (plan.removed.size() == 1) {
      const std::size_t gone = plan.removed.front();
      for (auto& place : kept) place -= static_cast<std::size_t>(place > gone);
    } else if (!plan.removed.empty()) {
      for (auto& place : kept) place = place_after_removals(plan.removed, place);
    }
    return kept;
  };
  const std::size_t first_new = state.manifest.order.size() - plan.removed.size();
  for (std::size_t place : plan.removed) state.membership.erase(state.manifest.order[place]);
  std::size_t e = 0;
  for (std::size_t i = 0; i <= state.manifest.parts.size(); ++i) {
    bool edited = false;
    for (; e < edits.size() && edits[e].index == i; ++e) {
      PartEdit& edit = edits[e];
      if (!edit.fresh) {
        edited = true;
        superseded.push_back(std::move(state.manifest.parts[i]));
      }
      if (edit.emptied) continue;
      Part& part = *written[e];
      if (edit.gains_rows) {
        const SharedPartKey shared(part_key(part, state.entity));
        for (std::size_t at : edit.positions)
          if (at >= first_new) state.membership.insert_or_assign(plan.appended_ids[at - first_new], shared);
      }
      parts.push_back(std::move(part));
      positions.push_back(std::move(edit.positions));
    }
    if (i == state.manifest.parts.size()) break;
    if (!edited) {
      parts.push_back(std::move(state.manifest.parts[i]));
      positions.push_back(moved(std::move(state.part_positions[i])));
    }
  }
  state.manifest.parts = std::move(parts);
  state.part_positions = std::move(positions);
  state.index_spans = std::move(spans);
  state.index_spans_valid = true;
  state.index_spans_refused = false;
  auto& ids = state.manifest.order;
  if (!plan.removed.empty()) {
    // Taken out in place: only the ids after the first that goes move.
    std::size_t out = plan.removed.front();
    std::size_t r = 0;
    for (std::size_t i = plan.removed.front(); i < ids.size(); ++i) {
      if (r < plan.removed.size() && plan.removed[r] == i) {
        ++r;
        continue;
      }
      ids[out++].swap(ids[i]);
    }
    ids.resize(out);
  }
  for (auto& id : plan.appended_ids) ids.push_back(std::move(id));
  (void)delete_superseded_partitions(fs, state.root, state.entity, state.manifest.parts,
                                     state.retained_generations, superseded);
  return {};
}

}  // namespace

Result<void> check_commit_confirmed(bool commit_unconfirmed) {
  if (commit_unconfirmed) return fail(std::string(msg::kCommitUnconfirmed));
  return {};
}

// What a save of the writer will write, planned while the rows are at hand: the new
// files of a change within parts, or the changes and the row order of the general save.
struct PlannedPartitionSave {
  std::optional<PartsPlan> edits;
  PartitionChanges changes;
  RowOrder order;
  KnownIds known_game_session_ids;
};

Result<std::shared_ptr<PlannedPartitionSave>> plan_partitioned_save(PartitionState& state, const Json& rows,
                                                                    const std::set<std::string>& changed_ids,
                                                                    const KnownIds& known_game_session_ids,
                                                                    const ChangedRowPlaces* places) {
  static const std::set<std::string> kNoShows;
  const std::set<std::string>& known = known_game_session_ids ? *known_game_session_ids : kNoShows;
  const bool incremental =
      state.known_shows_at_save &&
      (state.known_shows_at_save == known_game_session_ids || *state.known_shows_at_save == known);
  auto plan = std::make_shared<PlannedPartitionSave>();
  plan->known_game_session_ids = known_game_session_ids;

  // With new known shows the general save assigns every row again; the plan within parts
  // finds whether any would move.
  if (state.known_shows_at_save) {
    if (auto edits = plan_within_parts(state, rows, changed_ids, known, places, !incremental)) {
      plan->edits = std::move(*edits);
      return plan;
    }
  }

  std::set<PartKey> touched;
  if (incremental) {
    for (const auto& id : changed_ids)
      if (auto it = state.membership.find(id); it != state.membership.end()) touched.insert(it->second.get());
  } else {
    for (const auto& part : state.manifest.parts) touched.insert(part_key(part, state.entity));
  }

  std::unordered_map<std::string, PartKey> assignment;
  for (const auto& row : rows) {
    const std::string* id = row_id_text(row);
    if (!id) return fail(std::string(msg::kInvalidPartitionRowId));
    if (incremental && !changed_ids.count(*id)) continue;
    auto key = row_show_id(state.entity, state.scope, row);
    if (!key) return fail(std::move(key.error()));
    // A row of a show not (yet) known waits in the global partition.
    if (key->show_id && !known.count(*key->show_id)) key->show_id.reset();
    touched.insert(*key);
    assignment.insert_or_assign(*id, std::move(*key));
  }

  std::map<PartKey, std::vector<std::size_t>> grouped;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string* id = row_id_text(row);
    if (!id) return fail(std::string(msg::kInvalidPartitionRowId));
    const PartKey* key = nullptr;
    if (auto it = assignment.find(*id); it != assignment.end())
      key = &it->second;
    else if (auto member = state.membership.find(*id); member != state.membership.end())
      key = &member->second.get();
    else
      return fail(std::string(msg::kMissingPartitionMembership));
    if (!touched.count(*key)) continue;
    grouped[*key].push_back(i);
  }

  PartitionChanges& changes = plan->changes;
  for (const auto& key : touched)
    if (!grouped.count(key)) changes.emptied.insert(key);
  const auto committed = committed_parts(state);
  for (const auto& [key, positions] : grouped) {
    auto bytes = serialize_rows_at(rows, positions);
    if (!bytes) return fail(std::move(bytes.error()));
    PartFile file;
    file.sha256 = crypto::sha256_hex(*bytes);
    file.bytes = std::move(*bytes);
    file.ids.reserve(positions.size());
    for (std::size_t at : positions) file.ids.push_back(*row_id_text(rows[at]));
    if (committed_as(committed, key, file)) continue;
    changes.changed.emplace(key, std::move(file));
  }
  auto order = row_order_of(state, rows);
  if (!order) return fail(std::move(order.error()));
  plan->order = std::move(*order);
  return plan;
}

Result<void> commit_planned_save(const StoreEnv& env, PartitionState& state, PlannedPartitionSave& plan) {
  if (plan.edits) {
    if (auto committed = commit_part_edits(env, state, std::move(*plan.edits)); !committed) return committed;
  } else if (auto committed = commit_changes(env, state, std::move(plan.order), std::move(plan.changes));
             !committed) {
    return committed;
  }
  state.known_shows_at_save = plan.known_game_session_ids;
  return {};
}

Result<void> save_partitioned_entity(const StoreEnv& env, PartitionState& state, const Json& rows,
                                     const std::set<std::string>& changed_ids,
                                     const KnownIds& known_game_session_ids, const ChangedRowPlaces* places) {
  auto plan = plan_partitioned_save(state, rows, changed_ids, known_game_session_ids, places);
  if (!plan) return fail(std::move(plan.error()));
  return commit_planned_save(env, state, **plan);
}

Result<void> commit_partition_index(const StoreEnv& env, PartitionState& state) {
  if (auto ok = check_commit_confirmed(state.commit_unconfirmed); !ok) return ok;
  if (!state.index_file.last_written) return {};
  const fs::path index = index_file_path(state.root, state.entity);
  auto held = lock_entity_file(env, index);
  if (!held) return fail(std::move(held.error()));
  std::vector<Part> falling_out = state.manifest_bak1 ? state.manifest_bak1->parts : std::vector<Part>{};
  if (auto rotated = rotate_entity_backups(env, index, state.index_file); !rotated) return rotated;
  state.manifest_bak1 = std::move(state.manifest_bak);
  state.manifest_bak = state.manifest;
  state.retained_generations = generations_of(state.manifest_bak, state.manifest_bak1);
  state.index_rotated_at = env.clock->monotonic_now();
  return delete_superseded_partitions(*env.files, state.root, state.entity, state.manifest.parts,
                                      state.retained_generations, falling_out);
}

namespace {

// `read_partitioned_entity`, asking `generations` (when given) rather than the folders
// whether generation files lie beside a missing index file. With `text`, a read of the
// rows alone first asks for their canonical text (`manifest_rows_text`): when that is
// told, it is put there and no row is read.
Result<LoadedPartitionedEntity> read_partitioned_entity_in(const StoreEnv& env, const fs::path& root,
                                                           const std::string& entity, EntityScope scope,
                                                           bool rows_only,
                                                           const GenerationFolders* generations,
                                                           std::optional<std::string>* text = nullptr) {
  files::FileOps& fs = *env.files;
  if (!validate_store_identifier(entity)) return fail(std::string(msg::kInvalidPartitionEntity));
  if (auto made = make_folders(fs, root / kIndexFolder); !made) return fail(std::move(made.error()));
  const fs::path index = index_file_path(root, entity);
  std::optional<EntityFileLock> held;
  for (int attempt = 1;; ++attempt) {
    // A reader overtaken again and again by a busy writer reads its last time under the
    // index file's lock: commits hold it while they replace the index file and delete
    // the files it no longer names, so this read sees no file go.
    if (attempt == kReadAttempts) {
      auto locked = lock_entity_file(env, index);
      if (!locked) return fail(std::move(locked.error()));
      held.emplace(std::move(*locked));
    }
    if (!fs.stat(index)) {
      auto listed = generations ? has_partition_generations(*generations, entity)
                                : list_partition_generations(fs, root, entity);
      if (!listed) return fail(std::move(listed.error()));
      if (*listed) return fail(std::string(msg::kMissingManifestForGenerations));
    }
    // A read for the text takes an index file in the writer's own form without a tree.
    std::optional<Manifest> written;
    Result<LoadedEntityFile> file = LoadedEntityFile{};
    if (rows_only && text != nullptr) {
      auto bytes = read_file_if_present(fs, index);
      if (bytes && *bytes) written = read_written_partition_index(**bytes, entity);
      if (written) file->last_written = std::move(**bytes);
    }
    // Only a save needs the first backup's bytes.
    if (!written) file = rows_only ? read_entity_file(fs, index) : read_entity_file_with_backups(fs, index);
    if (!file) return fail(std::move(file.error()));

    LoadedPartitionedEntity loaded;
    PartitionState& state = loaded.state;
    if (written) {
      state.manifest = std::move(*written);
    } else if (!file->last_written) {
      state.manifest = empty_manifest(entity);
    } else {
      auto manifest = read_partition_manifest(file->rows, entity);
      if (!manifest) return fail(std::move(manifest.error()));
      state.manifest = std::move(*manifest);
    }
    // The backups are read only to know which generation files must stay, which only a
    // save needs to know.
    if (!rows_only) {
      if (auto bak = load_manifest_file(fs, with_extension(index, kFirstBackupExtension), entity))
        state.manifest_bak = std::move(*bak);
      if (auto bak1 = load_manifest_file(fs, with_extension(index, kSecondBackupExtension), entity))
        state.manifest_bak1 = std::move(*bak1);
      state.retained_generations = generations_of(state.manifest_bak, state.manifest_bak1);
    }

    if (rows_only && text != nullptr) {
      *text = manifest_rows_text(fs, root, entity, scope, state.manifest, env.parallel);
      if (*text) return loaded;
    }
    auto partitions = load_partitions_for_manifest(fs, root, entity, scope, state.manifest, env.parallel);
    if (!partitions) {
      // A save that committed while this read was under way deletes the files its new
      // index file no longer names: read again from the new index file.
      if (attempt < kReadAttempts && is_missing_partition(partitions.error())) {
        auto now = read_file_if_present(fs, index);
        if (now && *now != file->last_written) continue;
      }
      return fail(std::move(partitions.error()));
    }
    loaded.rows = std::move(partitions->rows);
    if (rows_only) return loaded;
    state.root = root;
    state.entity = entity;
    state.scope = scope;
    state.index_file = FileState{std::move(file->last_written), std::move(file->backup_bytes), std::nullopt};
    state.index_rotated_at = env.clock->monotonic_now();
    state.membership = row_membership(state.manifest);
    state.part_positions = positions_of_parts(state.manifest);
    return loaded;
  }
}

}  // namespace

Result<LoadedPartitionedEntity> read_partitioned_entity(const StoreEnv& env, const fs::path& root,
                                                        const std::string& entity, EntityScope scope,
                                                        bool rows_only) {
  return read_partitioned_entity_in(env, root, entity, scope, rows_only, nullptr);
}

namespace {

// The rows of one class of a whole-library read.
Result<Json> read_active_class_rows(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                    EntityScope scope, const GenerationFolders& generations) {
  if (scope == EntityScope::global)
    return read_entity_rows(*env.files, root / kGlobalFolder / entity_file_name(entity));
  auto loaded = read_partitioned_entity_in(env, root, entity, scope, true, &generations);
  if (!loaded) return fail(std::move(loaded.error()));
  return std::move(loaded->rows);
}

// One class of a whole-library read as text: the canonical text of its rows where its
// files hold just that, else its rows, read and checked as `read_active_class_rows`
// reads them.
Result<LibraryClass> read_active_class_text(const StoreEnv& env, const fs::path& root,
                                            const std::string& entity, EntityScope scope,
                                            const GenerationFolders& generations) {
  LibraryClass out;
  if (scope == EntityScope::global) {
    const fs::path file = root / kGlobalFolder / entity_file_name(entity);
    auto bytes = read_file_if_present(*env.files, file);
    if (bytes && *bytes) {
      std::vector<json::CanonicalElement> rows;
      if (json::scan_canonical_array(**bytes, {}, rows)) {
        out.text = std::move(**bytes);
        return out;
      }
      // The bytes in hand are read as rows, not the file again.
      auto parsed = parse_entity_rows(**bytes, file);
      if (!parsed) return fail(std::move(parsed.error()));
      out.rows = std::move(*parsed);
      return out;
    }
    auto read = read_entity_rows(*env.files, file);
    if (!read) return fail(std::move(read.error()));
    out.rows = std::move(*read);
    return out;
  }
  auto loaded = read_partitioned_entity_in(env, root, entity, scope, true, &generations, &out.text);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!out.text) out.rows = std::move(loaded->rows);
  return out;
}

// The checks and reads of a whole-library read, with `read_class` (entity, scope,
// generations) giving each class.
template <class Class, class ReadClass>
Result<std::map<std::string, Class>> load_active_classes(const StoreEnv& env, const fs::path& root,
                                                         const std::map<std::string, EntityScope>& scopes,
                                                         const ReadClass& read_class) {
  files::FileOps& fs = *env.files;
  for (const std::string_view folder : {kGlobalFolder, kIndexFolder}) {
    auto st = fs.stat(root / folder);
    if (!st || !S_ISDIR(st->st_mode)) return fail(std::string(msg::kPartitionedDirectoriesMissing));
  }
  auto initial = read_layout_file(fs, root);
  if (!initial) return fail(std::move(initial.error()));
  for (const auto& name : *initial)
    if (!scopes.count(name)) return fail(std::string(msg::kLayoutReferencesUnknownEntity));

  // With a jobs runner every class is read beside the others, each through the runner
  // again for its partition files; the classes are still taken in the table's order, so
  // the first failure in that order is the one told.
  // Listed once for all the classes, where each class would list every folder again.
  const GenerationFolders generations = list_generation_folders(fs, root);
  std::vector<Result<Class>> read_ahead;
  if (env.parallel && scopes.size() > 1) {
    read_ahead.assign(scopes.size(), fail(std::string()));
    std::vector<std::function<void()>> jobs;
    jobs.reserve(scopes.size());
    std::size_t i = 0;
    for (const auto& [entity, scope] : scopes) {
      jobs.emplace_back([&, i, &entity = entity, scope = scope] {
        read_ahead[i] = read_class(entity, scope, generations);
      });
      ++i;
    }
    env.parallel(jobs);
  }

  std::map<std::string, Class> library;
  std::size_t i = 0;
  for (const auto& [entity, scope] : scopes) {
    const bool in_index = scope != EntityScope::global;
    if (auto present = check_active_entity_file(fs, root, entity, in_index, *initial); !present)
      return fail(std::move(present.error()));
    fs::path file =
        in_index ? index_file_path(root, entity) : root / kGlobalFolder / entity_file_name(entity);
    auto rows = read_ahead.empty() ? read_class(entity, scope, generations) : std::move(read_ahead[i]);
    ++i;
    if (!rows) return fail(std::move(rows.error()));
    if (fs.stat(file)) library.emplace(entity, std::move(*rows));
  }

  for (const std::string_view folder : {kGlobalFolder, kIndexFolder}) {
    const bool global = folder == kGlobalFolder;
    auto entries = fs.list_dir(root / folder);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      const fs::path name(entry.name);
      if (name.extension() != kEntityExtension) continue;
      const std::string stem = name.stem().native();
      if (!text::is_valid_utf8(stem)) return fail(std::string(msg::kInvalidActiveFilename));
      if (entry.is_dir || entry.is_symlink) return fail(msg::kUnexpectedActiveEntity, stem);
      if (global) {
        auto dot = stem.find('.');
        if (dot != std::string::npos) {
          auto owner = scopes.find(stem.substr(0, dot));
          if (owner != scopes.end() && owner->second != EntityScope::global &&
              parse_uuid(std::string_view(stem).substr(dot + 1)))
            continue;  // the global partition of a per-show entity
        }
      }
      auto known = scopes.find(stem);
      if (known == scopes.end() || (known->second == EntityScope::global) != global)
        return fail(msg::kUnexpectedActiveEntity, stem);
    }
  }
  return library;
}

}  // namespace

Result<std::map<std::string, Json>> load_partitioned_store(const StoreEnv& env, const fs::path& root,
                                                           const std::map<std::string, EntityScope>& scopes) {
  return load_active_classes<Json>(
      env, root, scopes, [&](const std::string& entity, EntityScope scope, const GenerationFolders& g) {
        return read_active_class_rows(env, root, entity, scope, g);
      });
}

Result<std::map<std::string, LibraryClass>> load_partitioned_store_texts(
    const StoreEnv& env, const fs::path& root, const std::map<std::string, EntityScope>& scopes) {
  return load_active_classes<LibraryClass>(
      env, root, scopes, [&](const std::string& entity, EntityScope scope, const GenerationFolders& g) {
        return read_active_class_text(env, root, entity, scope, g);
      });
}

Result<void> save_partitions(const StoreEnv& env, PartitionState& state, const Json& rows) {
  files::FileOps& fs = *env.files;
  const fs::path index = index_file_path(state.root, state.entity);
  auto on_disk = load_manifest_file(fs, index, state.entity);
  if (!on_disk) return fail(std::move(on_disk.error()));
  if (*on_disk != state.manifest) return fail(std::string(msg::kManifestChanged));

  // The one-entity image points at the rows rather than holding a copy of them.
  RowsRefs image{{state.entity, &rows}};
  std::map<std::string, EntityScope> image_scopes{{state.entity, state.scope}};
  bool with_sessions = false;
  Json sessions_rows;
  auto global = fs.stat(state.root / kGlobalFolder);
  if (global && S_ISDIR(global->st_mode) && state.entity != kGameSessionClass) {
    auto sessions = read_entity_rows(fs, state.root / kGlobalFolder / entity_file_name(kGameSessionClass));
    if (!sessions) return fail(std::move(sessions.error()));
    sessions_rows = std::move(*sessions);
    image.emplace(std::string(kGameSessionClass), &sessions_rows);
    image_scopes.emplace(std::string(kGameSessionClass), EntityScope::global);
    with_sessions = true;
  }
  auto plan = plan_partition_refs(image, image_scopes);
  if (!plan) return fail(std::move(plan.error()));
  if (with_sessions) plan->erase(PartKey{std::nullopt, std::string(kGameSessionClass)});

  PartitionChanges changes;
  const auto committed = committed_parts(state);
  for (auto& [key, part_rows] : *plan) {
    if (key.entity != state.entity) continue;
    auto file = part_file_of(part_rows);
    if (!file) return fail(std::move(file.error()));
    if (committed_as(committed, key, *file)) continue;
    changes.changed.emplace(key, std::move(*file));
  }
  for (const auto& [key, part] : committed)
    if (!plan->count(key)) changes.emptied.insert(key);
  auto order = row_order_of(state, rows);
  if (!order) return fail(std::move(order.error()));
  return commit_changes(env, state, std::move(*order), std::move(changes));
}

// ---------------------------------------------------------------------------------------
// The writer's seam into this layout

namespace {

class PartitionedStoreLayout final : public PartitionedLayout {
 public:
  explicit PartitionedStoreLayout(StoreEnv env) : env_(std::move(env)) {}

  Result<std::pair<Json, PartitionState>> read_partitioned_entity(const fs::path& root,
                                                                  const std::string& entity,
                                                                  EntityScope scope) override {
    auto loaded = store::read_partitioned_entity(env_, root, entity, scope);
    if (!loaded) return fail(std::move(loaded.error()));
    return std::make_pair(std::move(loaded->rows), std::move(loaded->state));
  }
  Result<void> save_partitioned_entity(const std::string& entity, const Json& rows, PartitionState& state,
                                       const std::set<std::string>& changed_ids,
                                       const KnownIds& known_game_session_ids,
                                       const ChangedRowPlaces* places) override {
    (void)entity;  // the state names it
    return store::save_partitioned_entity(env_, state, rows, changed_ids, known_game_session_ids, places);
  }
  Result<void> commit_partition_index(PartitionState& state) override {
    return store::commit_partition_index(env_, state);
  }
  Result<std::shared_ptr<PlannedPartitionSave>> plan_partitioned_save(
      PartitionState& state, const Json& rows, const std::set<std::string>& changed_ids,
      const KnownIds& known_game_session_ids, const ChangedRowPlaces* places) override {
    return store::plan_partitioned_save(state, rows, changed_ids, known_game_session_ids, places);
  }
  Result<void> commit_planned_save(PartitionState& state, PlannedPartitionSave& plan) override {
    return store::commit_planned_save(env_, state, plan);
  }

 private:
  StoreEnv env_;
};

}  // namespace

Result<void> check_partitioned_entity(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                      const EntityClassRules& rules) {
  const EntityClassRule* rule = rules.find(entity);
  if (rule == nullptr) return fail(std::string(msg::kInvalidPartitionEntity));
  auto loaded = read_partitioned_entity(env, root, entity, rule->scope);
  if (!loaded) return fail(std::move(loaded.error()));
  return {};
}

StorePtr new_partitioned_store(const fs::path& root, EntityClassRules rules,
                               std::set<std::string> initial_entities, StoreEnv env) {
  auto store = std::make_shared<EntityStore>(StoreKind::partitioned, root, env, std::move(rules));
  store->set_partitioned(std::move(initial_entities), std::make_unique<PartitionedStoreLayout>(env));
  return store;
}

}  // namespace zdz::store
