// Entity mutations: put, patch, compare-and-patch, delete and clear on the writer's
// cache, under the store lock from admission to return, with per-class revisions, the
// live-field rule that decides what is written at once, and an exact rollback when a
// durable save fails.
//
// Lock order: as the writer (the store lock, then file locks while saving). The event
// sink is called with the store lock held, so events leave in mutation order. The write
// queue's mutex is never held while a pass runs or a write is answered.

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/panic.hpp"
#include "core/text.hpp"
#include "store/messages.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

namespace {

enum class SaveMode { now, pending, memory_only };

struct Plan {
  std::map<std::size_t, Json> changes;  // position -> new contents
  std::vector<std::size_t> removals;    // ascending positions
  std::size_t matched = 0;              // compare-and-patch: rows that matched
};

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// A row's revision for the studio-game guard: a non-negative integer, else 0.
std::uint64_t studio_guard_revision(const Json& row) {
  const Json* r = member(row, "revision");
  if (r == nullptr) return 0;
  if (r->is_number_unsigned()) return r->get<std::uint64_t>();
  if (r->is_number_integer() && r->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(r->get<std::int64_t>());
  return 0;
}

// Under the studio-game guard, a row that belongs to a studio game is never replaced by
// one that does not, nor by an older revision of it.
bool studio_guard_rejects(const Json& current, const Json& incoming) {
  bool a = non_empty_text(member(current, "studio_game_id"));
  bool b = non_empty_text(member(incoming, "studio_game_id"));
  if (a && !b) return true;
  if (b && !a) return false;
  return studio_guard_revision(current) > studio_guard_revision(incoming);
}

// Orders an object's own members by the bytes of their names (the values keep theirs).
void sort_top_level(Json& object) {
  if (!object.is_object()) return;
  bool sorted = true;
  const std::string* previous = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (previous != nullptr && !(*previous < it.key())) sorted = false;
    previous = &it.key();
  }
  if (sorted) return;
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = object.begin(); it != object.end(); ++it)
    members.emplace_back(it.key(), std::move(it.value()));
  std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  object = std::move(out);
}

// A copy of `row` with every member of `patch` but "id" written into it, whole.
Json apply_patch(const Json& row, const Json& patch) {
  Json out = row;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.key() == "id") continue;
    out[it.key()] = it.value();
  }
  sort_top_level(out);
  return out;
}

bool matches_conditions(const Json& row, const Json& where) {
  if (!row.is_object()) return false;
  for (auto it = where.begin(); it != where.end(); ++it) {
    const Json* value = member(row, it.key());
    if (value == nullptr || !json::equal(*value, it.value())) return false;
  }
  return true;
}

// The index of `rows` ready to read: built once, then kept by the mutations.
const RowIndex& ensure_index(RowIndex& index, const Json& rows) {
  if (index.built) return index;
  index.invalidate();
  index.built = true;
  if (rows.size() >= RowIndex::kGone - 1) {
    index.scan = true;
    return index;
  }
  std::size_t length = 16;
  while (length < rows.size() * 2) length *= 2;
  index.slots.resize(length);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto id = row_id_view(rows[i]); id && index.assign(rows, *id, i)) index.repeated_ids = true;
  return index;
}

// The texts of `rows` ready to join: written once, then kept by the mutations. A row
// whose text `base` (the file's bytes) holds where the array puts it points there, so
// a file this store wrote is held once; any other row keeps its own text.
const RowTexts& ensure_texts(RowTexts& kept, const Json& rows, const SharedBytes& base) {
  if (kept.built) return kept;
  kept.invalidate();
  kept.texts.reserve(rows.size());
  const std::string_view file = base.view();
  // Where the next row's text must start in `file`; npos once the file went its own way.
  std::size_t at = !file.empty() && file.front() == '[' ? 1 : std::string_view::npos;
  std::string scratch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    scratch.clear();
    json::append_canonical(scratch, rows[i]);
    const char after = i + 1 == rows.size() ? ']' : ',';
    if (at != std::string_view::npos && file.size() - at > scratch.size() &&
        file.compare(at, scratch.size(), scratch) == 0 && file[at + scratch.size()] == after) {
      kept.texts.push_back(RowTexts::Text{at, scratch.size()});
      at += scratch.size() + 1;
    } else {
      at = std::string_view::npos;
      kept.texts.push_back(RowTexts::Text{RowTexts::kOwn, kept.own.size()});
      kept.own.push_back(std::move(scratch));
    }
  }
  if (rows.empty()) at = file == "[]" ? 2 : std::string_view::npos;
  kept.joined = base;
  kept.whole = at == file.size();
  kept.built = true;
  return kept;
}

// The canonical text of the rows the texts stand for: an array is its elements' texts
// between brackets, joined by commas. Every text then lies in the buffer answered.
// Rows that stand side by side in the last join (most of them, after a one-row change)
// are copied as one run, commas and all.
SharedBytes joined_rows(RowTexts& kept) {
  if (kept.whole && kept.joined) return kept.joined;
  const std::size_t count = kept.size();
  std::size_t size = 2 + (count == 0 ? 0 : count - 1);
  for (std::size_t i = 0; i < count; ++i) size += kept.text(i).size();
  SharedBytes joined(std::string{});
  std::string& out = joined.edit();
  out.reserve(size);
  out.push_back('[');
  const std::string_view last = kept.joined.view();
  for (std::size_t i = 0; i < count;) {
    if (i != 0) out.push_back(',');
    RowTexts::Text& first = kept.texts[i];
    if (first.offset == RowTexts::kOwn) {
      const std::string& text = kept.own[first.size];
      first = RowTexts::Text{out.size(), text.size()};
      out.append(text);
      ++i;
      continue;
    }
    // The run of texts that follow each other in the last join, one comma apart.
    std::size_t end = i + 1;
    std::size_t run_end = first.offset + first.size;
    while (end < count && kept.texts[end].offset != RowTexts::kOwn && kept.texts[end].offset == run_end + 1) {
      run_end = kept.texts[end].offset + kept.texts[end].size;
      ++end;
    }
    const std::size_t from = first.offset;
    const std::size_t to = out.size();
    out.append(last.substr(from, run_end - from));
    for (std::size_t k = i; k < end; ++k) kept.texts[k].offset = kept.texts[k].offset - from + to;
    i = end;
  }
  out.push_back(']');
  std::vector<std::string>().swap(kept.own);
  kept.joined = joined;
  kept.whole = true;
  return joined;
}

// The mutation's durable save; a single file is written from the kept row texts.
tl::expected<void, SaveFailure> save_entry_now(EntityStore& store, const std::string& entity,
                                               EntityCacheEntry& entry,
                                               const KnownIds& known_game_session_ids) {
  auto* file = std::get_if<FileState>(&entry.storage);
  if (file == nullptr) {
    auto places = changed_row_places(entry);
    return save_entity(store, entity, entry.rows, entry.storage, entry.changed_ids, known_game_session_ids,
                       places ? &*places : nullptr);
  }
  auto path = entity_path(store, entity);
  if (!path) return tl::unexpected(SaveFailure{path.error()});
  auto bytes = entry_file_bytes(entry);
  if (!bytes) return tl::unexpected(SaveFailure{bytes.error()});
  return save_file_entity_detailed(store.env(), *path, entry.rows, *file, std::move(*bytes));
}

Result<Plan> plan_put(bool guarded, const Json& rows, const RowIndex& index,
                      const std::vector<Json>& records) {
  Plan plan;
  // Ids this put adds, beyond what the kept index holds.
  std::unordered_map<std::string_view, std::size_t> added;
  std::size_t next = rows.size();
  for (const auto& record : records) {
    auto id = row_id_view(record);
    if (!id) continue;
    std::size_t pos;
    if (auto at = index.find(rows, *id)) {
      pos = *at;
    } else if (auto a = added.find(*id); a != added.end()) {
      pos = a->second;
    } else {
      pos = next++;
      added.emplace(*id, pos);
    }
    if (guarded) {
      const Json* current = nullptr;
      if (auto c = plan.changes.find(pos); c != plan.changes.end())
        current = &c->second;
      else if (pos < rows.size())
        current = &rows[pos];
      if (current != nullptr && studio_guard_rejects(*current, record)) continue;
    }
    if (pos < rows.size() && json::equal(rows[pos], record)) continue;
    plan.changes[pos] = record;
  }
  return plan;
}

Result<Plan> plan_patch(bool guarded, const Json& rows, const RowIndex& index, const PatchRow& patch) {
  if (!patch.patch.is_object()) return fail(std::string(msg::kInvalidPatch));
  std::size_t pos = rows.size();
  if (!index.repeated_ids && !index.scan) {
    if (auto at = index.find(rows, patch.id)) pos = *at;
  } else {
    // With repeated ids the first row of the id is the one patched.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto id = row_id_view(rows[i]);
      if (id && *id == patch.id) {
        pos = i;
        break;
      }
    }
  }
  if (pos == rows.size()) return fail(std::string(msg::kRecordUnavailable));
  if (!rows[pos].is_object()) return fail(std::string(msg::kInvalidRecord));
  Json next = apply_patch(rows[pos], patch.patch);
  if (guarded && studio_guard_rejects(rows[pos], next)) next = rows[pos];
  Plan plan;
  plan.changes.emplace(pos, std::move(next));
  return plan;
}

Result<Plan> plan_compare_patch(const Json& rows, const ComparePatchRows& cp) {
  if (!cp.where.is_object()) return fail(std::string(msg::kInvalidConditions));
  if (!cp.patch.is_object()) return fail(std::string(msg::kInvalidPatch));
  Plan plan;
  bool match_all = cp.where.empty();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].is_object()) {
      if (!matches_conditions(rows[i], cp.where)) continue;
      plan.changes.emplace(i, apply_patch(rows[i], cp.patch));
      ++plan.matched;
    } else if (match_all) {
      plan.changes.emplace(i, rows[i]);
      ++plan.matched;
    }
  }
  return plan;
}

Plan plan_delete(const Json& rows, RowIndex& index, const DeleteRows& del) {
  Plan plan;
  if (const RowIndex& kept = ensure_index(index, rows); !kept.repeated_ids && !kept.scan) {
    // Each id names one row at most: the rows are found by their ids alone.
    for (const auto& id : del.ids)
      if (auto at = kept.find(rows, id)) plan.removals.push_back(*at);
    std::sort(plan.removals.begin(), plan.removals.end());
    plan.removals.erase(std::unique(plan.removals.begin(), plan.removals.end()), plan.removals.end());
    return plan;
  }
  std::set<std::string_view> wanted(del.ids.begin(), del.ids.end());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto id = row_id(rows[i]);
    if (id && wanted.count(*id)) plan.removals.push_back(i);
  }
  return plan;
}

Plan plan_clear(const Json& rows) {
  Plan plan;
  plan.removals.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) plan.removals.push_back(i);
  return plan;
}

Result<Plan> build_plan(bool guarded, const Json& rows, RowIndex& index, const EntityMutation& mutation) {
  return std::visit(
      [&](const auto& m) -> Result<Plan> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PutRecords>)
          return plan_put(guarded, rows, ensure_index(index, rows), m.records);
        if constexpr (std::is_same_v<T, PatchRow>)
          return plan_patch(guarded, rows, ensure_index(index, rows), m);
        if constexpr (std::is_same_v<T, ComparePatchRows>) return plan_compare_patch(rows, m);
        if constexpr (std::is_same_v<T, DeleteRows>) return plan_delete(rows, index, m);
        if constexpr (std::is_same_v<T, ClearRows>) return plan_clear(rows);
      },
      mutation);
}

// A change of `field` alone (with `updated_date`) on existing rows.
bool only_field_changes(const Json& rows, const Plan& plan, std::string_view field) {
  if (plan.changes.empty()) return false;
  for (const auto& [pos, next] : plan.changes) {
    if (pos >= rows.size()) return false;
    const Json& old = rows[pos];
    if (!old.is_object() || !next.is_object()) return false;
    const Json* old_owner = member(old, field);
    const Json* new_owner = member(next, field);
    bool owner_differs = (old_owner == nullptr) != (new_owner == nullptr) ||
                         (old_owner != nullptr && !json::equal(*old_owner, *new_owner));
    if (!owner_differs) return false;
    auto other_differs = [&](const Json& a, const Json& b) {
      for (auto it = a.begin(); it != a.end(); ++it) {
        if (it.key() == field || it.key() == "updated_date") continue;
        const Json* other = member(b, it.key());
        if (other == nullptr || !json::equal(it.value(), *other)) return true;
      }
      return false;
    };
    if (other_differs(old, next) || other_differs(next, old)) return false;
  }
  return true;
}

// The show a stored row belongs to, as the live-field rule reads it.
const Json* show_key(const Json& row, std::string_view entity) {
  if (entity == kGameSessionClass) return member(row, "id");
  if (const Json* g = member(row, "game_session_id")) return g;
  return member(row, "session_id");
}

bool entry_needs_save_now(const EntityClassRules& rules, const std::string& entity, const Json& rows,
                          std::size_t pos, const Json& next, const std::string& live) {
  if (const EntityClassRule* rule = rules.find(entity); rule != nullptr && rule->always_durable) return true;
  if (pos >= rows.size()) return true;
  const Json& old = rows[pos];
  if (!old.is_object()) return true;
  const Json* key = show_key(old, entity);
  if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>() != live) return true;
  if (!next.is_object()) return true;
  for (auto it = old.begin(); it != old.end(); ++it)
    if (field_change_conflicts(rules, old, next, entity, it.key())) return true;
  for (auto it = next.begin(); it != next.end(); ++it)
    if (field_change_conflicts(rules, old, next, entity, it.key())) return true;
  return false;
}

SaveMode choose_save_mode(const EntityClassRules& rules, const std::string& entity,
                          const EntityMutation& mutation, bool durable, const Json& rows, const Plan& plan,
                          const std::optional<std::string>& live) {
  bool removes = std::holds_alternative<DeleteRows>(mutation) || std::holds_alternative<ClearRows>(mutation);
  if (durable || removes) return SaveMode::now;
  const EntityClassRule* rule = rules.find(entity);
  if (rule != nullptr && rule->memory_only_field && only_field_changes(rows, plan, *rule->memory_only_field))
    return SaveMode::memory_only;
  if (!live) return SaveMode::now;
  for (const auto& [pos, next] : plan.changes)
    if (entry_needs_save_now(rules, entity, rows, pos, next, *live)) return SaveMode::now;
  return SaveMode::pending;
}

std::string action_of(const EntityMutation& mutation) {
  if (std::holds_alternative<DeleteRows>(mutation)) return "delete";
  if (std::holds_alternative<ClearRows>(mutation)) return "clear";
  return "put";
}

bool answers_put_reply(const EntityMutation& mutation) {
  return std::holds_alternative<PutRecords>(mutation) || std::holds_alternative<DeleteRows>(mutation) ||
         std::holds_alternative<ClearRows>(mutation);
}

// Whatever arrives is a generic value: its members are kept in byte order, so the rows
// and the entity file stay canonical.
void normalize(EntityMutation& mutation) {
  std::visit(
      [](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PutRecords>) {
          for (auto& r : m.records) json::sort_members(r);
        } else if constexpr (std::is_same_v<T, PatchRow>) {
          json::sort_members(m.patch);
        } else if constexpr (std::is_same_v<T, ComparePatchRows>) {
          json::sort_members(m.where);
          json::sort_members(m.patch);
        }
      },
      mutation);
}

// What a failed save must put back.
struct Rollback {
  // The ids this mutation added to the changed ones (the set itself can hold every row
  // changed since the last save: it is not copied for each mutation).
  std::vector<std::string> added_ids;
  std::uint64_t revision = 0;
  bool pending = false;
  std::size_t count = 0;
  std::vector<std::pair<std::size_t, Json>> replaced;
  std::vector<std::pair<std::size_t, Json>> removed;
};

void roll_back(EntityCacheEntry& entry, Rollback& rb) {
  for (auto& [pos, row] : rb.removed)
    entry.rows.insert(entry.rows.begin() + static_cast<std::ptrdiff_t>(pos), std::move(row));
  while (entry.rows.size() > rb.count) entry.rows.erase(entry.rows.size() - 1);
  for (auto& [pos, row] : rb.replaced) entry.rows[pos] = std::move(row);
  entry.revision = rb.revision;
  entry.pending = rb.pending;
  for (const auto& id : rb.added_ids) entry.changed_ids.erase(id);
  entry.index.invalidate();
  entry.texts.invalidate();
}

}  // namespace

Result<SharedBytes> entry_file_bytes(EntityCacheEntry& entry) {
  try {
    const auto* file = std::get_if<FileState>(&entry.storage);
    ensure_texts(entry.texts, entry.rows, file != nullptr ? file->last_written : SharedBytes());
    return joined_rows(entry.texts);
  } catch (const std::exception& e) {
    entry.texts.invalidate();
    return fail(std::string(e.what()));
  }
}

namespace {

std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::uint32_t id_tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

bool row_has_id(const Json& rows, std::size_t position, std::string_view id) {
  if (position >= rows.size()) return false;
  auto own = row_id_view(rows[position]);
  return own && *own == id;
}

}  // namespace

std::optional<std::size_t> RowIndex::find(const Json& rows, std::string_view id) const {
  if (scan) {
    for (std::size_t i = rows.size(); i-- > 0;)
      if (row_has_id(rows, i, id)) return i;
    return std::nullopt;
  }
  if (slots.empty()) return std::nullopt;
  const std::uint64_t hash = id_hash(id);
  const std::uint32_t tag = id_tag(hash);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.position == 0) return std::nullopt;
    if (slot.position == kGone) continue;
    if (slot.tag == tag && row_has_id(rows, slot.position - 1, id)) return slot.position - 1;
  }
}

bool RowIndex::assign(const Json& rows, std::string_view id, std::size_t position) {
  if (scan) return false;
  if (position >= kGone - 1) {
    // Past what a slot names: from here on the rows are scanned.
    std::vector<Slot>().swap(slots);
    count = 0;
    gone = 0;
    scan = true;
    return false;
  }
  if ((count + gone + 1) * 2 > slots.size()) {
    // Grown before this id goes in, so every position rehashed holds its row; a table
    // mostly of gone slots keeps its length.
    const std::size_t length = (count + 1) * 4 <= slots.size() ? slots.size() : slots.size() * 2;
    std::vector<Slot> old(std::max<std::size_t>(16, length));
    old.swap(slots);
    gone = 0;
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == 0 || slot.position == kGone) continue;
      auto own = slot.position - 1 < rows.size() ? row_id_view(rows[slot.position - 1]) : std::nullopt;
      if (!own) {
        --count;  // no longer a row of an id: nothing to find there
        continue;
      }
      const std::uint64_t hash = id_hash(*own);
      std::size_t i = hash & mask;
      while (slots[i].position != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
  }
  const std::uint64_t hash = id_hash(id);
  const std::uint32_t tag = id_tag(hash);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.position == 0) {
      slot = Slot{tag, static_cast<std::uint32_t>(position + 1)};
      ++count;
      return false;
    }
    if (slot.position == kGone) continue;
    if (slot.tag == tag && row_has_id(rows, slot.position - 1, id)) {
      slot.position = static_cast<std::uint32_t>(position + 1);
      return true;
    }
  }
}

void RowIndex::remove(const Json& rows, const std::vector<std::size_t>& removals) {
  if (scan || slots.empty() || removals.empty()) return;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at : removals) {
    auto id = at < rows.size() ? row_id_view(rows[at]) : std::nullopt;
    if (!id) continue;
    const std::uint64_t hash = id_hash(*id);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.position == 0) break;
      if (slot.position != at + 1) continue;
      slot.position = kGone;
      --count;
      ++gone;
      break;
    }
  }
  // Places, not rows: the rows themselves are not read again. One row going (the common
  // case) moves every later place down by one, in a loop without branches.
  const auto first = static_cast<std::uint32_t>(removals.front() + 1);
  if (removals.size() == 1) {
    for (Slot& slot : slots)
      slot.position -= static_cast<std::uint32_t>(slot.position > first && slot.position != kGone);
    return;
  }
  for (Slot& slot : slots) {
    if (slot.position <= first || slot.position == kGone) continue;
    const std::size_t before = static_cast<std::size_t>(
        std::lower_bound(removals.begin(), removals.end(), slot.position - 1) - removals.begin());
    slot.position -= static_cast<std::uint32_t>(before);
  }
}

const EntityClassRule* EntityClassRules::find(std::string_view entity) const {
  auto it = classes.find(entity);
  return it == classes.end() ? nullptr : &it->second;
}

std::map<std::string, EntityScope> EntityClassRules::scopes() const {
  std::map<std::string, EntityScope> out;
  for (const auto& [name, rule] : classes) out.emplace(name, rule.scope);
  return out;
}

bool field_change_conflicts(const EntityClassRules& rules, const Json& old_row, const Json& new_row,
                            std::string_view entity, std::string_view field) {
  const Json* before = member(old_row, field);
  const Json* after = member(new_row, field);
  if (before == nullptr && after == nullptr) return false;
  if (before != nullptr && after != nullptr && json::equal(*before, *after)) return false;

  auto in = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  auto starts_with_any = [](const std::vector<std::string>& prefixes, std::string_view name) {
    for (const auto& prefix : prefixes)
      if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
  };
  const EntityClassRule* rule = rules.find(entity);

  if (rule != nullptr) {
    if (auto paired = rule->command_fields.find(field); paired != rule->command_fields.end()) {
      // A new value matters only with the command that plays it.
      const Json* new_cmd = member(new_row, paired->second);
      if (new_cmd == nullptr) return true;
      const Json* old_cmd = member(old_row, paired->second);
      if (old_cmd == nullptr) return false;
      auto kind = [](const Json& v) {
        if (v.is_number()) return Json::value_t::number_float;  // one kind for every number
        return v.type();
      };
      if (kind(*old_cmd) != kind(*new_cmd)) return false;
      if (old_cmd->is_null() && new_cmd->is_null()) return true;
      return json::equal(*old_cmd, *new_cmd);
    }
  }
  if (in(rules.bookkeeping_fields, field)) return false;
  if (rule != nullptr) {
    if (starts_with_any(rule->conflict_prefixes, field) || in(rule->conflict_fields, field)) return true;
    if (in(rule->quiet_fields, field)) return false;
  }
  for (const auto& word : rules.urgent_words)
    if (field.find(word) != std::string_view::npos) return true;
  if (rule == nullptr) return true;
  switch (rule->live) {
    case LiveFields::none:
      return true;
    case LiveFields::listed:
      return !(starts_with_any(rule->live_prefixes, field) || in(rule->live_fields, field));
    case LiveFields::all:
      return false;
  }
  return true;
}

Json serialize_entity_changed(const EntityChangedEvent& event) {
  Json out = Json::object();
  out["entity"] = event.entity;
  out["action"] = event.action;
  Json records = Json::array();
  for (const auto& r : event.records) records.push_back(r);
  out["records"] = std::move(records);
  Json ids = Json::array();
  for (const auto& id : event.ids) ids.push_back(id);
  out["ids"] = std::move(ids);
  out["source"] = event.source ? Json(*event.source) : Json(nullptr);
  out["revision"] = event.revision;
  return out;
}

Result<void> emit_local_entity_changed(EventSink& events, const EntityChangedEvent& event) {
  try {
    return events.emit_to_all(kEntityChangedEvent, serialize_entity_changed(event));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

namespace {

// One mutation applied to the cached entry: what undoes it, the event it sends and the
// reply it answers once its save is done.
struct AppliedMutation {
  Rollback rb;
  EntityChangedEvent event;
  MutationResult result;
  bool saves_now = false;
};

// Applies `plan` to the entry under the store lock; the revision is the entry's next.
AppliedMutation apply_plan(EntityCacheEntry& entry, const std::string& entity, const EntityMutation& mutation,
                           Plan& plan, SaveMode mode, const std::optional<fs::path>& reply_path,
                           std::optional<std::string> source) {
  const std::uint64_t revision = entry.revision + 1;
  AppliedMutation applied;
  Rollback& rb = applied.rb;
  rb.revision = entry.revision;
  rb.pending = entry.pending;
  rb.count = entry.rows.size();
  EntityChangedEvent& event = applied.event;
  event.entity = entity;
  event.action = action_of(mutation);
  event.revision = revision;
  event.source = std::move(source);
  std::optional<Json> patched_row;
  for (const auto& [pos, next] : plan.changes) {
    if (pos < rb.count) rb.replaced.emplace_back(pos, entry.rows[pos]);
    event.records.push_back(next);
    if (auto id = row_id(next))
      if (auto [it, added] = entry.changed_ids.insert(std::move(*id)); added) rb.added_ids.push_back(*it);
  }
  if (std::holds_alternative<PatchRow>(mutation) && !plan.changes.empty())
    patched_row = plan.changes.begin()->second;
  for (std::size_t pos : plan.removals) {
    if (auto id = row_id(entry.rows[pos])) {
      event.ids.push_back(*id);
      if (auto [it, added] = entry.changed_ids.insert(std::move(*id)); added) rb.added_ids.push_back(*it);
    }
  }
  for (auto& [pos, next] : plan.changes) {
    if (pos < entry.rows.size()) {
      // A replaced row keeps its id: put matches by id, patches never write one.
      entry.rows[pos] = std::move(next);
      if (entry.texts.built) entry.texts.replace(pos, json::write_canonical(entry.rows[pos]));
    } else {
      if (entry.index.built) {
        if (auto id = row_id_view(next)) entry.index.assign(entry.rows, *id, entry.rows.size());
      }
      entry.rows.push_back(std::move(next));
      if (entry.texts.built) entry.texts.push_back(json::write_canonical(entry.rows.back()));
    }
  }
  if (!plan.removals.empty()) {
    // The rows after the first that goes move down in place, and the index follows
    // them; with ids given twice, or most rows going, it is built again when next read.
    if (entry.index.repeated_ids || plan.removals.size() * 2 > entry.rows.size())
      entry.index.invalidate();
    else if (entry.index.built)
      entry.index.remove(entry.rows, plan.removals);
    if (entry.texts.built) entry.texts.remove(plan.removals);
    auto& array = entry.rows.get_ref<Json::array_t&>();
    std::size_t out = plan.removals.front();
    std::size_t r = 0;
    for (std::size_t i = plan.removals.front(); i < array.size(); ++i) {
      if (r < plan.removals.size() && plan.removals[r] == i) {
        rb.removed.emplace_back(i, std::move(array[i]));
        ++r;
      } else {
        // Swapped with the emptied place before it: no row is copied or freed.
        array[out++].swap(array[i]);
      }
    }
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(out), array.end());
  }
  entry.revision = revision;
  if (mode != SaveMode::memory_only) entry.pending = true;
  applied.saves_now = mode == SaveMode::now;

  MutationResult& result = applied.result;
  result.revision = revision;
  if (reply_path) {
    result.value = Json::object();
    result.value["count"] = entry.rows.size();
    result.value["entity"] = entity;
    result.value["ok"] = true;
    result.value["path"] = text::path_to_text_lossy(*reply_path);
  } else if (patched_row) {
    result.value = std::move(*patched_row);
  } else {
    result.value = Json::object();
    result.value["updated"] = plan.matched;
  }
  return applied;
}

// What every mutation does once its change stands (saved, or left to the writer).
void finish_mutations(StoreLock& lock, const std::string& entity, const EntityCacheEntry& entry,
                      bool saved_now) {
  if (entity == kGameSessionClass)
    lock->known_game_session_ids =
        std::make_shared<const std::set<std::string>>(collect_game_session_ids(entry.rows));
  lock->revisions[entity] = entry.revision;
  if (saved_now) mark_flush_succeeded(lock);
}

}  // namespace

Result<MutationResult> apply_entity_mutation(EntityStore& store, std::string_view entity_name,
                                             EntityMutation mutation, bool durable,
                                             std::optional<std::string> source, EventSink& events) {
  const std::string entity(entity_name);
  normalize(mutation);
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());

  EntityCacheEntry* entry = nullptr;
  Plan plan;
  SaveMode mode = SaveMode::now;
  std::optional<std::string> live;
  for (;;) {
    // Admission: a forced pass makes mutations wait; the final flush refuses them.
    for (;;) {
      if (lock->closing) return fail(std::string(msg::kStoreClosing));
      if (!lock->forced_flush) break;
      if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());
    }
    live = lock->live_show;
    auto loaded = load_entity(lock, entity);
    if (!loaded) return fail(loaded.error());
    entry = *loaded;
    const EntityClassRule* rule = store.rules().find(entity);
    auto built =
        build_plan(rule != nullptr && rule->studio_revision_guard, entry->rows, entry->index, mutation);
    if (!built) return fail(built.error());
    plan = std::move(*built);
    mode = choose_save_mode(store.rules(), entity, mutation, durable, entry->rows, plan, live);
    // A save now never overlaps a pass: wait for it and decide again from the start.
    if (mode == SaveMode::now && lock->flush_in_progress) {
      if (auto idle = wait_for_flush_idle(lock); !idle) return fail(idle.error());
      continue;
    }
    break;
  }

  // The reply's path is resolved before anything changes, so its failure changes nothing.
  std::optional<fs::path> reply_path;
  if (answers_put_reply(mutation)) {
    auto path = entity_path(store, entity);
    if (!path) return fail(path.error());
    reply_path = std::move(*path);
  }
  if (entry->revision == std::numeric_limits<std::uint64_t>::max())
    return fail(std::string(msg::kRevisionExhausted));

  AppliedMutation applied = apply_plan(*entry, entity, mutation, plan, mode, reply_path, std::move(source));

  bool saved_now = false;
  if (applied.saves_now) {
    auto saved = save_entry_now(store, entity, *entry, lock->known_game_session_ids);
    if (!saved) {
      roll_back(*entry, applied.rb);
      // The file may hold the refused change: the next pass writes the rows back.
      if (saved.error().file_may_have_changed) entry->pending = true;
      record_flush_failure(lock, saved.error().message);
      return fail(saved.error());
    }
    entry->pending = false;
    entry->changed_ids.clear();
    saved_now = true;
  }
  applied.result.durable = saved_now;

  (void)emit_local_entity_changed(events, applied.event);
  finish_mutations(lock, entity, *entry, saved_now);
  return std::move(applied.result);
}

namespace {

// A run of queued writes to one class, applied in order under one hold of the store
// lock and written with one save. Each write's answer is left in it.
void apply_write_run(EntityStore& store, const std::string& entity,
                     std::span<const std::unique_ptr<QueuedWrite>> run) {
  if (run.size() == 1) {
    // Alone in its pass, a write goes exactly as it would have gone by itself.
    QueuedWrite& write = *run.front();
    write.result = apply_entity_mutation(store, entity, std::move(write.mutation), write.durable,
                                         std::move(write.source), *write.events);
    return;
  }
  auto fail_all = [&](const std::string& error) {
    for (const auto& write : run)
      if (!write->result) write->result = fail(error);
  };
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail_all(running.error());
  // Admission as for one write, but the whole run waits for a pass to end, so none
  // overlaps the save that holds it.
  for (;;) {
    if (lock->closing) return fail_all(std::string(msg::kStoreClosing));
    if (!lock->forced_flush && !lock->flush_in_progress) break;
    if (auto idle = wait_for_flush_idle(lock); !idle) return fail_all(idle.error());
  }
  const std::optional<std::string> live = lock->live_show;
  auto loaded = load_entity(lock, entity);
  if (!loaded) return fail_all(loaded.error());
  EntityCacheEntry* entry = *loaded;
  const EntityClassRule* rule = store.rules().find(entity);
  const bool guarded = rule != nullptr && rule->studio_revision_guard;

  std::vector<std::pair<QueuedWrite*, AppliedMutation>> applied;
  applied.reserve(run.size());
  bool saves_now = false;
  for (const auto& write_ptr : run) {
    QueuedWrite* write = write_ptr.get();
    auto built = build_plan(guarded, entry->rows, entry->index, write->mutation);
    if (!built) {
      write->result = fail(built.error());
      continue;
    }
    const SaveMode mode =
        choose_save_mode(store.rules(), entity, write->mutation, write->durable, entry->rows, *built, live);
    std::optional<fs::path> reply_path;
    if (answers_put_reply(write->mutation)) {
      auto path = entity_path(store, entity);
      if (!path) {
        write->result = fail(path.error());
        continue;
      }
      reply_path = std::move(*path);
    }
    if (entry->revision == std::numeric_limits<std::uint64_t>::max()) {
      write->result = fail(std::string(msg::kRevisionExhausted));
      continue;
    }
    AppliedMutation one =
        apply_plan(*entry, entity, write->mutation, *built, mode, reply_path, std::move(write->source));
    saves_now = saves_now || one.saves_now;
    applied.emplace_back(write, std::move(one));
  }
  if (applied.empty()) return;

  bool saved_now = false;
  if (saves_now) {
    auto saved = save_entry_now(store, entity, *entry, lock->known_game_session_ids);
    if (!saved) {
      // Undone from the last, each back to the rows the one before it left.
      for (auto it = applied.rbegin(); it != applied.rend(); ++it) roll_back(*entry, it->second.rb);
      if (saved.error().file_may_have_changed) entry->pending = true;
      record_flush_failure(lock, saved.error().message);
      for (auto& [write, one] : applied) write->result = fail(saved.error());
      return;
    }
    entry->pending = false;
    entry->changed_ids.clear();
    saved_now = true;
  }
  for (auto& [write, one] : applied) {
    one.result.durable = saved_now && one.saves_now;
    (void)emit_local_entity_changed(*write->events, one.event);
    write->result = std::move(one.result);
  }
  finish_mutations(lock, entity, *entry, saved_now);
}

// One pass over the queued writes, class run by class run, in their order; then each
// write's answer, in the same order.
void run_write_pass(EntityStore& store, WriteQueue::Writes& writes) {
  std::size_t from = 0;
  while (from < writes.size()) {
    std::size_t to = from + 1;
    while (to < writes.size() && writes[to]->entity == writes[from]->entity) ++to;
    const std::span<const std::unique_ptr<QueuedWrite>> run(writes.data() + from, to - from);
    try {
      apply_write_run(store, writes[from]->entity, run);
    } catch (...) {
      // Each write of the run answers the failure as its own task would have.
      const std::string text = runtime::report_task_panic(runtime::current_task_id());
      for (const auto& write : run)
        if (!write->result) write->result = fail(text);
    }
    from = to;
  }
  for (auto& write : writes) {
    try {
      write->done(std::move(*write->result));
    } catch (...) {
      report_panic(panic_info_from_current_exception());
    }
  }
}

WriteQueue::Pass pass_of(EntityStore& store) {
  return [&store](WriteQueue::Writes& writes) { run_write_pass(store, writes); };
}

std::unique_ptr<QueuedWrite> queued_write(std::string_view entity, EntityMutation mutation, bool durable,
                                          std::optional<std::string> source,
                                          std::shared_ptr<EventSink> events, MutationDone done) {
  auto write = std::make_unique<QueuedWrite>();
  write->entity = std::string(entity);
  normalize(mutation);
  write->mutation = std::move(mutation);
  write->durable = durable;
  write->source = std::move(source);
  write->events = std::move(events);
  write->done = std::move(done);
  return write;
}

}  // namespace

WriteQueue::Queued WriteQueue::push(std::unique_ptr<QueuedWrite> write) {
  MutexLock g(mutex_);
  waiting_.push_back(std::move(write));
  Queued queued{++issued_, runner_ == Runner::none};
  if (queued.start_pass) runner_ = Runner::due;
  return queued;
}

void WriteQueue::drain(const Pass& pass) {
  for (;;) {
    Writes taken;
    std::uint64_t through = 0;
    {
      MutexLock g(mutex_);
      if (waiting_.empty()) {
        runner_ = Runner::none;
        break;
      }
      taken.swap(waiting_);
      through = issued_;
    }
    pass(taken);
    // The writes (and what their answers hold) go before the next pass is taken.
    taken.clear();
    {
      MutexLock g(mutex_);
      finished_ = through;
    }
    answered_.notify_all();
  }
  answered_.notify_all();
}

void WriteQueue::run_due_passes(const Pass& pass) {
  {
    MutexLock g(mutex_);
    if (runner_ != Runner::due) return;
    runner_ = Runner::running;
  }
  drain(pass);
}

void WriteQueue::wait_answered(std::uint64_t ticket, const Pass& pass) {
  for (;;) {
    {
      MutexLock g(mutex_);
      while (finished_ < ticket && runner_ == Runner::running) g.wait(answered_);
      if (finished_ >= ticket) return;
      // The passes are due and no thread has taken them up yet (its pool may have no
      // thread to spare): this one runs them.
      runner_ = Runner::running;
    }
    drain(pass);
  }
}

std::uint64_t WriteQueue::issued() {
  MutexLock g(mutex_);
  return issued_;
}

void queue_entity_mutation(const StorePtr& store, runtime::Runtime& runtime, std::string_view entity,
                           EntityMutation mutation, bool durable, std::optional<std::string> source,
                           std::shared_ptr<EventSink> events, MutationDone done) {
  auto queued = store->write_queue().push(queued_write(
      entity, std::move(mutation), durable, std::move(source), std::move(events), std::move(done)));
  if (!queued.start_pass) return;
  auto run = [store] { store->write_queue().run_due_passes(pass_of(*store)); };
  // A runtime that is stopping runs no job: the passes then run here, so every queued
  // write is still applied and answered.
  runtime.spawn_blocking(run, [run](const std::string&) { run(); });
}

Result<MutationResult> apply_entity_mutation_in_turn(EntityStore& store, std::string_view entity,
                                                     EntityMutation mutation, bool durable,
                                                     std::optional<std::string> source, EventSink& events,
                                                     const std::function<void()>& queued) {
  std::optional<Result<MutationResult>> answer;
  // The sink outlives the write: this call returns only once the write is answered.
  std::shared_ptr<EventSink> sink(std::shared_ptr<EventSink>(), &events);
  WriteQueue& queue = store.write_queue();
  const std::uint64_t ticket =
      queue
          .push(queued_write(entity, std::move(mutation), durable, std::move(source), std::move(sink),
                             [&answer](Result<MutationResult> result) { answer = std::move(result); }))
          .ticket;
  // The queue holds the write: it is served whatever `queued` does.
  std::exception_ptr after_queued;
  try {
    if (queued) queued();
  } catch (...) {
    after_queued = std::current_exception();
  }
  queue.wait_answered(ticket, pass_of(store));
  if (after_queued) std::rethrow_exception(after_queued);
  return std::move(*answer);
}

void wait_for_queued_writes(EntityStore& store) {
  WriteQueue& queue = store.write_queue();
  queue.wait_answered(queue.issued(), pass_of(store));
}

}  // namespace zdz::store
