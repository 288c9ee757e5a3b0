// The flat-to-partitioned migration: inventory, byte-copy backup, plan, staging,
// verification, seeding through the writer's own partition code, the layout marker,
// the rename into place and the identity. The flat folder is only ever read.

#include "store/split_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_set>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/page_buffer.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"
#include "store/partition_files.hpp"
#include "store/partition_store.hpp"
#include "store/pending_files.hpp"
#include "store/storage_identity.hpp"

namespace zdz::store {

namespace {

// Bytes per read for both copying and comparing files.
constexpr std::size_t kCompareBlock = 65536;

Result<void> make_folder(files::FileOps& fs, const fs::path& dir) {
  if (auto made = fs.mkdir(dir); !made) return fail(made.error());
  return {};
}

Result<void> sync_folder(files::FileOps& fs, const fs::path& dir) {
  if (auto synced = files::fsync_dir(fs, dir); !synced) return fail(synced.error());
  return {};
}

// Copies one file into a new file of the backup and makes it durable.
Result<void> copy_new_file(files::FileOps& fs, const fs::path& from, const fs::path& to) {
  auto in = files::open_owned(fs, from, O_RDONLY);
  if (!in) return fail(in.error());
  auto out = files::create_new(fs, to);
  if (!out) return fail(out.error());
  PageBuffer buffer(kCompareBlock);
  for (;;) {
    auto got = fs.read(in->get(), buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    // Writes just what this read returned. A 70000-byte file read in full blocks takes 65536
    // bytes, then 4464, and the following read of 0 ends the loop.
    if (auto w = files::write_all(fs, out->get(), buffer.view(*got)); !w) return fail(w.error());
  }
  // Contents are flushed before the close, and both results are checked because a write error may
  // first show there. The new name in the backup folder is not covered; `migrate_keeping` syncs
  // that folder once after all the copies.
  if (auto s = fs.fsync(out->get()); !s) return fail(s.error());
  if (auto c = out->close(); !c) return fail(c.error());
  return {};
}

// Reads up to one block, looping over short reads.
Result<std::size_t> read_block(files::FileOps& fs, int fd, char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    auto got = fs.read(fd, buffer + total, size - total);
    if (!got) return fail(got.error());
    // End of file is the one way to return less than `size` without an error. `same_bytes` depends
    // on this, since blocks cut short at different places would look like a difference.
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

// True when both files hold the same bytes.
Result<bool> same_bytes(files::FileOps& fs, const fs::path& a, const fs::path& b) {
  auto fa = files::open_owned(fs, a, O_RDONLY);
  if (!fa) return fail(fa.error());
  auto fb = files::open_owned(fs, b, O_RDONLY);
  if (!fb) return fail(fb.error());
  auto sa = fs.fstat(fa->get());
  if (!sa) return fail(sa.error());
  auto sb = fs.fstat(fb->get());
  if (!sb) return fail(sb.error());
  // Unequal sizes settle the answer without reading any contents.
  if (sa->st_size != sb->st_size) return false;
  PageBuffer ba(kCompareBlock);
  PageBuffer bb(kCompareBlock);
  for (;;) {
    auto ga = read_block(fs, fa->get(), ba.data(), ba.size());
    if (!ga) return fail(std::move(ga.error()));
    auto gb = read_block(fs, fb->get(), bb.data(), bb.size());
    if (!gb) return fail(std::move(gb.error()));
    // The counts are compared again although the sizes matched, because either file may change
    // length while it is being read. When both counts are 0, both files ended together and every
    // earlier block was equal.
    if (*ga != *gb || ba.view(*ga) != bb.view(*gb)) return false;
    if (*ga == 0) return true;
  }
}

// Removes a folder and everything below it, as much as will go; links are removed,
// never followed.
void remove_tree(files::FileOps& fs, const fs::path& dir) {
  (void)files::remove_recursively(fs, dir, files::RemoveErrors::kKeepGoing);
}

bool rows_equal(const Json& a, const Json& b) {
  // The size check keeps `b[i]` in range below. Order counts: the same rows in another sequence
  // are not equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!json::equal(a[i], b[i])) return false;
  return true;
}

bool is_directory_following_links(files::FileOps& fs, const fs::path& path) {
  // Uses stat, so a link to a folder counts as a folder. Any stat failure gives false, which makes
  // a missing folder and an unreachable one look the same to the caller.
  auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

// Accepts an object whose "id" is a non-empty string; a numeric id such as 7 is refused just like
// a missing one. `record_id_text` applies the same test without copying, so the two must change
// together.
Result<std::string> migration_record_id(const Json& row) {
  if (row.is_object()) {
    auto it = row.find("id");
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return fail(std::string(msg::kMissingRecordId));
}

Result<void> check_case_insensitive_collision(std::map<std::string, std::string>& seen,
                                              const std::string& name) {
  // The map leads from the lower-cased name to its first spelling. "Show1" given twice passes, so
  // callers may repeat a name freely, but "show1" after "Show1" fails. Folding covers ASCII
  // letters alone.
  auto [it, inserted] = seen.emplace(text::ascii_lower(name), name);
  if (!inserted && it->second != name) return fail(std::string(msg::kCaseCollision));
  return {};
}

// The pointer leads into `rows` and is good for as long as that entry exists. Null means the class
// is absent, which differs from a class present with no rows.
const Json* game_session_rows(const RowsMap& rows) {
  auto it = rows.find(std::string(kGameSessionClass));
  return it == rows.end() ? nullptr : &it->second;
}

namespace {

// The row's non-empty text id, or null where `migration_record_id` refuses the row.
const std::string* record_id_text(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

RowsRefs refs_of(const RowsMap& rows) {
  RowsRefs refs;
  // Stores addresses of the row arrays, so `rows` must outlive the result and keep its entries in
  // place. Its iteration is already sorted, which makes the end the right hint.
  for (const auto& [entity, entity_rows] : rows) refs.emplace_hint(refs.end(), entity, &entity_rows);
  return refs;
}

}  // namespace

// Works in two passes: the GameSession rows give the set of known shows, then each class is dealt
// out to partitions by show. The plan points at the caller's rows instead of copying them, so
// those must stay alive and unchanged while it is used.
Result<PartitionPlanRefs> plan_partition_refs(const RowsRefs& rows,
                                              const std::map<std::string, EntityScope>& scopes) {
  std::map<std::string, std::string> show_names;
  std::map<std::string, std::string> class_names;
  std::set<std::string, std::less<>> sessions;
  if (auto it = rows.find(std::string(kGameSessionClass)); it != rows.end()) {
    for (const auto& row : *it->second) {
      auto id = migration_record_id(row);
      if (!id) return fail(std::move(id.error()));
      if (auto valid = validate_logical_show_id(*id); !valid) return fail(std::move(valid.error()));
      // Session ids enter the same map that later takes the show ids of other classes, so a row
      // naming "abc" fails if the session is spelled "Abc". An exact repeat passes here and is
      // caught by the set insert below.
      if (auto unique = check_case_insensitive_collision(show_names, *id); !unique)
        return fail(std::move(unique.error()));
      if (!sessions.insert(*id).second) return fail(std::string(msg::kDuplicateGameSessionId));
    }
  }
  // Depends on the scope table, not on the rows. If the table lists GameSession but there are no
  // sessions, the set is empty and every row with a show id moves to its class's partition without
  // a show. If the table lacks the class, show ids are kept as they are.
  const bool knows_sessions = scopes.count(std::string(kGameSessionClass)) > 0;

  PartitionPlanRefs plan;
  for (const auto& [entity, entity_rows] : rows) {
    // The class name becomes part of a file name in `staged_partition_path`, so it is checked
    // before any path is built from it.
    if (!validate_store_identifier(entity)) return fail(std::string(msg::kInvalidEntityPathComponent));
    if (auto unique = check_case_insensitive_collision(class_names, entity); !unique)
      return fail(std::move(unique.error()));
    auto scope = scopes.find(entity);
    if (scope == scopes.end()) return fail(msg::kUnclassifiedPlanEntity, entity);
    if (entity == kGameSessionClass && scope->second != EntityScope::global)
      return fail(std::string(msg::kGameSessionMustStayGlobal));
    // Gives a global class its partition even when it has no rows, so an empty class still gets a
    // staged file. A per-show class without rows gets no partition at all.
    if (scope->second == EntityScope::global) plan.try_emplace(PartKey{std::nullopt, entity});
    // One set for the whole class: an id may not repeat even when the two rows belong to different
    // shows. The views point into the rows, which saves copying each id.
    std::unordered_set<std::string_view> ids;
    ids.reserve(entity_rows->size());
    RowShowMembers last_fields;
    auto last_slot = plan.end();
    for (const auto& row : *entity_rows) {
      const std::string* id = record_id_text(row);
      if (!id) return fail(std::string(msg::kMissingRecordId));
      if (!ids.insert(*id).second) return fail(msg::kDuplicateRecordIdIn, entity);
      const RowShowMembers fields = RowShowMembers::of(row);
      // A run of rows with the same show members reuses the previous partition. The class and
      // scope are fixed within this loop, so working out the key again would give the same answer.
      // `last_slot` is held across later insertions, so the plan needs a container whose iterators
      // survive them.
      if (last_slot != plan.end() && fields.same_as(last_fields)) {
        last_slot->second.push_back(&row);
        continue;
      }
      auto key = row_show_id(entity, scope->second, row);
      if (!key) return fail(std::move(key.error()));
      if (key->show_id) {
        if (auto unique = check_case_insensitive_collision(show_names, *key->show_id); !unique)
          return fail(std::move(unique.error()));
        // A show without a session loses its show id, and the row joins the partition without a
        // show. With session "A" alone, a row of show "B" lands under {no show, entity}. The case
        // check above comes first, so it also covers ids dropped here.
        if (knows_sessions && !sessions.count(*key->show_id)) key->show_id.reset();
      }
      auto [slot, inserted] = plan.try_emplace(std::move(*key));
      (void)inserted;
      // Rows keep their input order within a partition; `verify_staged_split` compares them by
      // position.
      slot->second.push_back(&row);
      last_fields = fields;
      last_slot = slot;
    }
  }
  return plan;
}

// The same plan with its rows copied into arrays, so the result no longer depends on `rows`.
Result<PartitionPlan> plan_partitions(const RowsMap& rows, const std::map<std::string, EntityScope>& scopes) {
  auto planned = plan_partition_refs(refs_of(rows), scopes);
  if (!planned) return fail(std::move(planned.error()));
  PartitionPlan plan;
  for (const auto& [key, part_rows] : *planned) {
    Json copy = Json::array();
    auto& array = copy.get_ref<Json::array_t&>();
    array.reserve(part_rows.size());
    for (const Json* row : part_rows) array.push_back(*row);
    plan.emplace_hint(plan.end(), key, std::move(copy));
  }
  return plan;
}

Result<std::vector<std::string>> flat_store_inventory(files::FileOps& fs, const fs::path& folder) {
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    // The lock folder and lock file are left out only when they are of the expected kind. A link
    // under either name, or a folder under the lock file's name, falls through to the refusal
    // below.
    if (entry.name == kLocksFolder && entry.is_dir && !entry.is_symlink) continue;
    if (entry.name == kInstanceLockFile && !entry.is_dir && !entry.is_symlink) continue;
    if (entry.is_dir || entry.is_symlink) return fail(std::string(msg::kUnexpectedFlatDirectory));
    // Any other plain file is listed whatever its extension, so it is backed up and compared even
    // though `read_flat_rows` may not parse it.
    names.push_back(entry.name);
  }
  return names;
}

namespace {

// The class files a reading parsed, by file name, with the rows they gave: a second
// reading of the same verified copy parses only a file whose bytes differ.
struct KeptFlatRows {
  // Filled while files are read, whereas `rows` is filled at the end of a successful
  // `migrate_keeping`. Reuse needs an entry in both: bytes under the file name, rows under its
  // stem.
  std::map<std::string, std::string> bytes;
  RowsMap rows;  // by class
};

// `read_entity_rows` of one class file, taking the rows of `reuse` when the file still
// holds the bytes they came from, and noting the bytes into `note`.
Result<Json> read_class_rows(files::FileOps& fs, const fs::path& path, const std::string& name,
                             const std::string& stem, KeptFlatRows* reuse, KeptFlatRows* note) {
  // The file is read even when its rows can be reused. What reuse saves is the parsing, not the
  // check that the contents are still the same.
  auto bytes = read_file_if_present(fs, path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return read_entity_rows(fs, path);  // gone since it was listed
  if (reuse) {
    auto kept = reuse->bytes.find(name);
    auto rows = reuse->rows.find(stem);
    if (kept != reuse->bytes.end() && rows != reuse->rows.end() && kept->second == **bytes) {
      // The rows are moved out and their entry erased, so a kept class can be handed out once. A
      // later request for it finds no rows and parses the file.
      Json out = std::move(rows->second);
      reuse->rows.erase(rows);
      return out;
    }
  }
  auto parsed = parse_entity_rows(**bytes, path);
  // Noted after a successful parse, so no bytes are kept for a file that gave no rows.
  if (parsed && note) note->bytes[name] = std::move(**bytes);
  return parsed;
}

Result<RowsMap> read_flat_rows(files::FileOps& fs, const fs::path& folder,
                               const std::vector<std::string>& inventory,
                               const std::map<std::string, EntityScope>& scopes, KeptFlatRows* reuse,
                               KeptFlatRows* note) {
  // Sorting makes the first error independent of the order in which the folder was listed.
  std::vector<std::string> sorted = inventory;
  std::sort(sorted.begin(), sorted.end());
  RowsMap out;
  for (const auto& name : sorted) {
    const fs::path file(name);
    const std::string extension = file.extension().native();
    // An extension that differs from the class extension in letter case alone is an error.
    // Skipping it like an unrelated file would silently leave its rows out of the migration.
    if (extension.size() == kEntityExtension.size() && text::ascii_lower(extension) == kEntityExtension &&
        extension != kEntityExtension)
      return fail(std::string(msg::kNoncanonicalFlatJson));
    if (extension != kEntityExtension) continue;
    const std::string stem = file.stem().native();
    if (!text::is_valid_utf8(stem)) return fail(std::string(msg::kInvalidFlatEntityFilename));
    // A class missing from the table has no scope, so there would be no way to tell where its rows
    // belong.
    if (!scopes.count(stem)) return fail(msg::kUnclassifiedFlatEntity, stem);
    auto rows = read_class_rows(fs, folder / name, name, stem, reuse, note);
    if (!rows) return fail(std::move(rows.error()));
    out.emplace(stem, std::move(*rows));
  }
  // Every class of the table without a file: one listing of the folder tells which of
  // them could have recovery files at all, instead of one listing per class.
  std::optional<std::vector<files::DirEntry>> listed;
  // Looks at the table's classes that the inventory gave no file for. They must turn out to have
  // no rows: rows found now come from a file that appeared since the inventory or from recovery
  // files, and leaving them out would lose data.
  for (const auto& [entity, scope] : scopes) {
    if (out.count(entity)) continue;
    const fs::path path = folder / entity_file_name(entity);
    auto bytes = read_file_if_present(fs, path);
    if (!bytes) return fail(std::move(bytes.error()));
    // GameSession skips this shortcut and goes through the full read even when no file of it is
    // listed.
    if (!*bytes && entity != kGameSessionClass) {
      // The listing is made when the first class needs it. If it fails, `listed` stays empty, the
      // class takes the full read, and the next one tries to list again, so a failed listing is
      // not taken for proof that nothing is there.
      if (!listed) {
        auto entries = fs.list_dir(folder);
        if (entries) listed = std::move(*entries);
      }
      const std::string prefix = entity_file_name(entity) + ".";
      const bool may_have_evidence =
          !listed || std::any_of(listed->begin(), listed->end(), [&](const files::DirEntry& entry) {
            return entry.name.rfind(prefix, 0) == 0;
          });
      if (!may_have_evidence) continue;  // no rows, nothing to repair
    }
    auto rows = *bytes ? parse_entity_rows(**bytes, path) : read_entity_rows(fs, path);
    if (!rows) return fail(std::move(rows.error()));
    if (!rows->empty()) return fail(std::string(msg::kFlatInventoryChanged));
  }
  return out;
}

}  // namespace

Result<RowsMap> read_flat_store_rows(files::FileOps& fs, const fs::path& folder,
                                     const std::vector<std::string>& inventory,
                                     const std::map<std::string, EntityScope>& scopes) {
  return read_flat_rows(fs, folder, inventory, scopes, nullptr, nullptr);
}

namespace {

// Whether the canonical text of `value` reads back as `value` itself: the writer puts
// NaN and infinities down as null and bytes that are not UTF-8 as U+FFFD, and the reader
// refuses nesting deeper than its limit.
bool reads_back_as_itself(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::array:
      // The outermost value has depth 0, so `json::kMaxDepth` nested containers pass and one more
      // fails. A plain value inside the deepest permitted container is still accepted.
      if (depth >= json::kMaxDepth) return false;
      return std::all_of(value.begin(), value.end(),
                         [&](const Json& element) { return reads_back_as_itself(element, depth + 1); });
    case Json::value_t::object:
      if (depth >= json::kMaxDepth) return false;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
        if (!text::is_valid_utf8(key) || !reads_back_as_itself(member, depth + 1)) return false;
      return true;
    case Json::value_t::string:
      return text::is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return true;
    default:
      return false;  // binary, discarded
  }
}

// True when every class file of the inventory holds the text of its rows in `expected`,
// that text reads back as the rows, and the inventory names every class of the table and
// of `expected` and nothing the reader would refuse: then the reader would take back
// `expected` exactly. The files are read in the reader's order and its read failure is
// the answer; false says nothing either way.
Result<bool> flat_files_hold_expected_text(files::FileOps& fs, const fs::path& folder,
                                           const std::vector<std::string>& inventory,
                                           const std::map<std::string, EntityScope>& scopes,
                                           const RowsMap& expected, const ClassTexts& texts) {
  std::vector<std::string> sorted = inventory;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::string, const ClassText*>> files;
  std::set<std::string> classes;
  for (const auto& name : sorted) {
    const fs::path file(name);
    const std::string extension = file.extension().native();
    if (extension != kEntityExtension) {
      // A name the reader would refuse gives false here, so that the full reading reports the
      // error in its own words.
      if (text::ascii_lower(extension) == kEntityExtension) return false;
      continue;
    }
    const std::string stem = file.stem().native();
    auto rows = expected.find(stem);
    auto text = texts.find(stem);
    // Each of these cases gives up the shortcut without being an error. A class may be missing
    // from `expected` if it was supplied as text alone; its text must still be an array and be
    // marked as reading back.
    if (!text::is_valid_utf8(stem) || !scopes.count(stem) || text == texts.end() ||
        !text->second.reads_back || (rows != expected.end() && !rows->second.is_array()) ||
        !text->second.text.starts_with('[') || !classes.insert(stem).second) {
      return false;
    }
    files.emplace_back(name, &text->second);
  }
  // Comparing counts is enough. Each name in `classes` was found in `texts` and so belongs to the
  // union that `library_classes` builds; equal sizes then mean equal sets.
  if (classes.size() != library_classes(expected, texts).size()) return false;
  // For a table class without a file the reader would look for recovery files, which this check
  // cannot judge, so it leaves the answer to the full reading.
  for (const auto& [entity, scope] : scopes)
    if (!classes.count(entity)) return false;
  for (const auto& [name, text] : files) {
    // Contents are read after all names have passed, so a mismatch in the names costs no file
    // reads.
    auto bytes = read_file_if_present(fs, folder / name);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes || **bytes != text->text) return false;
  }
  return true;
}

}  // namespace

// Merges the sorted keys of both maps, naming a shared class once. Rows {A, C} and texts {B, C}
// give A, B, C. Both maps must be sorted the same way, or shared names would be missed.
std::vector<std::string> library_classes(const RowsMap& rows, const ClassTexts& texts) {
  std::vector<std::string> names;
  names.reserve(rows.size() + texts.size());
  auto r = rows.begin();
  auto t = texts.begin();
  while (r != rows.end() || t != texts.end()) {
    if (t == texts.end() || (r != rows.end() && r->first <= t->first)) {
      // A class in both maps is taken from the rows, and the text side steps past it so that it is
      // not added again.
      if (t != texts.end() && t->first == r->first) ++t;
      names.push_back((r++)->first);
    } else {
      names.push_back((t++)->first);
    }
  }
  return names;
}

Result<RowsMap> library_rows(RowsMap rows, const ClassTexts& texts) {
  RowsMap out = std::move(rows);
  for (const auto& [entity, text] : texts) {
    // Rows already given win over a text of the same class, which is then not parsed. One text
    // that fails to parse fails the whole call.
    if (out.count(entity)) continue;
    auto read = json::parse(text.text);
    if (!read) return fail(std::move(read.error()));
    out.emplace(entity, std::move(*read));
  }
  return out;
}

ClassTexts class_texts(const RowsMap& rows,
                       const std::function<void(std::vector<std::function<void()>>&)>& parallel) {
  std::vector<const RowsMap::value_type*> each;
  each.reserve(rows.size());
  for (const auto& entry : rows) each.push_back(&entry);
  // One slot per class, sized before any job starts. Each job writes to its own slot, so the jobs
  // need no lock between them.
  std::vector<std::optional<ClassText>> made(each.size());
  std::vector<std::function<void()>> jobs;
  jobs.reserve(each.size());
  for (std::size_t i = 0; i < each.size(); ++i) {
    // The index is copied, but everything else is captured by reference to locals of this call.
    // `parallel` must therefore have finished every job before it returns.
    jobs.emplace_back([&, i] {
      const Json& value = each[i]->second;
      auto text = serialize_entity_rows(value);
      // A class that cannot be serialized leaves its slot empty and is missing from the result.
      // `flat_files_hold_expected_text` then gives false for a file of that class instead of an
      // error.
      if (text) made[i] = ClassText{std::move(*text), reads_back_as_itself(value, 0)};
    });
  }
  if (parallel && jobs.size() > 1) {
    parallel(jobs);
  } else {
    for (auto& job : jobs) job();
  }
  ClassTexts out;
  for (std::size_t i = 0; i < each.size(); ++i)
    if (made[i]) out.emplace_hint(out.end(), each[i]->first, std::move(*made[i]));
  return out;
}

Result<bool> flat_store_rows_equal(files::FileOps& fs, const fs::path& folder,
                                   const std::vector<std::string>& inventory,
                                   const std::map<std::string, EntityScope>& scopes, const RowsMap& expected,
                                   const ClassTexts& texts) {
  auto held = flat_files_hold_expected_text(fs, folder, inventory, scopes, expected, texts);
  // An error or a true is final. False just means that the quick text comparison could not decide,
  // for example because a file is formatted differently, so the rows themselves are compared
  // below.
  if (!held || *held) return held;
  auto rows = read_flat_store_rows(fs, folder, inventory, scopes);
  if (!rows) return fail(std::move(rows.error()));
  // With equal counts, finding each class that was read in `expected` or `texts` proves that none
  // is missing on either side.
  if (rows->size() != library_classes(expected, texts).size()) return false;
  for (const auto& [entity, read] : *rows) {
    if (auto given = expected.find(entity); given != expected.end()) {
      if (!json::equal(read, given->second)) return false;
      continue;
    }
    auto text = texts.find(entity);
    if (text == texts.end()) return false;
    // The class was given as text alone, so that text is parsed to compare values rather than
    // formatting.
    auto given = json::parse(text->second.text);
    if (!given) return fail(std::move(given.error()));
    if (!json::equal(read, *given)) return false;
  }
  return true;
}

Result<void> verify_flat_backup_bytes(files::FileOps& fs, const fs::path& flat, const fs::path& backup,
                                      const std::vector<std::string>& inventory) {
  // Both folders must list exactly the given inventory, so an added or missing file fails before
  // any contents are compared.
  for (const auto* folder : {&flat, &backup}) {
    auto listed = flat_store_inventory(fs, *folder);
    if (!listed) return fail(std::move(listed.error()));
    if (*listed != inventory) return fail(std::string(msg::kFlatChangedOrBackupIncomplete));
  }
  for (const auto& name : inventory) {
    auto same = same_bytes(fs, flat / name, backup / name);
    if (!same) return fail(std::move(same.error()));
    if (!*same) return fail(std::string(msg::kFlatBackupBytesDiffer));
  }
  return {};
}

Result<fs::path> verify_flat_backup(files::FileOps& fs, const fs::path& flat, const fs::path& partitioned) {
  auto layout = read_active_layout(fs, partitioned);
  if (!layout) return fail(std::move(layout.error()));
  auto data = parent_folder(flat);
  if (!data) return fail(std::string(msg::kMissingDataParent));
  // The backup is found through the name stored in the partitioned store's layout, beside the flat
  // store.
  fs::path backup = *data / layout->backup_folder;
  // The inventory comes from the backup, which makes it the reference: a file added to, removed
  // from or altered in the flat store since the split is an error.
  auto inventory = flat_store_inventory(fs, backup);
  if (!inventory) return fail(std::move(inventory.error()));
  if (auto verified = verify_flat_backup_bytes(fs, flat, backup, *inventory); !verified)
    return fail(std::move(verified.error()));
  return backup;
}

// Lists each folder down the tree and stops at the first that cannot be listed. Files are not
// opened, and linked folders are not entered.
Result<void> check_directory_tree_readable(files::FileOps& fs, const fs::path& folder) {
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries)
    if (entry.is_dir && !entry.is_symlink)
      if (auto below = check_directory_tree_readable(fs, folder / entry.name); !below) return below;
  return {};
}

// A key without a show leads to the file directly under the global folder. A key with one gets a
// folder per show under the shows folder, so the same class file name can occur once for each
// show.
fs::path staged_partition_path(const fs::path& staging, const PartKey& key) {
  const std::string name = entity_file_name(key.entity);
  if (!key.show_id) return staging / kGlobalFolder / name;
  // Planned keys carry valid show ids; the folder name is the show id in hex.
  auto folder = validate_logical_show_id(*key.show_id);
  return staging / kShowsFolder / folder.value_or("s-") / name;
}

namespace {

// These overload pairs let one template write both kinds of plan: arrays that own their rows and
// lists of pointers to rows held elsewhere.
Result<std::string> staged_bytes(const Json& rows) { return serialize_entity_rows(rows); }
Result<std::string> staged_bytes(const std::vector<const Json*>& rows) { return serialize_row_refs(rows); }
const Json& staged_rows(const Json& rows, Json&) { return rows; }
// Fills the caller's `copy` and returns a reference to it, so `copy` must live as long as the
// result is used. The overload for owned arrays returns its argument and leaves `copy` untouched.
const Json& staged_rows(const std::vector<const Json*>& rows, Json& copy) {
  copy = Json::array();
  for (const Json* row : rows) copy.push_back(*row);
  return copy;
}

template <typename Plan>
Result<void> write_staged_plan(files::FileOps& fs, const fs::path& staging, const Plan& plan) {
  // Each file syncs its own folder; the folders made for them are synced into their
  // parents once all files are written.
  FolderBatch folders;
  auto write_one = [&](const PartKey& key, const auto& rows) -> Result<void> {
    fs::path path = staged_partition_path(staging, key);
    if (!path.has_parent_path()) return fail(std::string(msg::kMissingPartitionParent));
    if (auto made = folders.make(fs, path.parent_path()); !made) return made;
    // The batch knows which folders it created. In one that was there before, an older file may
    // exist, so the write goes through the variant with backups.
    if (!folders.made(path.parent_path())) {
      Json copy;
      return write_entity_file_with_backups(fs, path, staged_rows(rows, copy));
    }
    // A folder made just now holds only what this call wrote, each name once and
    // GameSession first: there is no current file and no recovery evidence to look for.
    auto bytes = staged_bytes(rows);
    if (!bytes) return fail(std::move(bytes.error()));
    return write_staged_verified(fs, path, *bytes);
  };
  // The key under which `plan_partition_refs` puts the sessions. They are written first, and the
  // loop below skips them so that their file is not written twice.
  const PartKey sessions{std::nullopt, std::string(kGameSessionClass)};
  if (auto it = plan.find(sessions); it != plan.end())
    if (auto w = write_one(it->first, it->second); !w) return w;
  for (const auto& [key, rows] : plan) {
    if (key == sessions) continue;
    if (auto w = write_one(key, rows); !w) return w;
  }
  return folders.sync(fs);
}

}  // namespace

Result<void> write_staged_partitions(files::FileOps& fs, const fs::path& staging, const PartitionPlan& plan) {
  return write_staged_plan(fs, staging, plan);
}

// Collects every regular file as a path relative to `root`, which is passed down unchanged while
// `folder` descends. Empty folders leave no entry. The first link or special file ends the walk
// with an error.
Result<void> walk_staged_store(files::FileOps& fs, const fs::path& root, const fs::path& folder,
                               std::set<fs::path>& out) {
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    fs::path p = folder / entry.name;
    if (entry.is_symlink) return fail(std::string(msg::kUnexpectedStagedLink));
    if (entry.is_dir) {
      if (auto below = walk_staged_store(fs, root, p, out); !below) return below;
      continue;
    }
    // What is neither a link nor a folder may still not be a regular file, for instance a FIFO, so
    // the type is looked up here.
    auto st = fs.lstat(p);
    if (!st) return fail(st.error());
    if (!S_ISREG(st->st_mode)) return fail(std::string(msg::kUnexpectedStagedLink));
    out.insert(p.lexically_relative(root));
  }
  return {};
}

namespace {

template <typename Plan>
Result<std::map<PartKey, Json>> verify_staged_plan(files::FileOps& fs, const fs::path& staging,
                                                   const Plan& plan) {
  std::set<fs::path> found;
  if (auto walked = walk_staged_store(fs, staging, staging, found); !walked)
    return fail(std::move(walked.error()));
  std::set<fs::path> planned;
  for (const auto& [key, rows] : plan)
    planned.insert(staged_partition_path(staging, key).lexically_relative(staging));
  // The sets must match in both directions, so a stray file fails as well as a missing one. This
  // is why the check has to run before the staging marker is written into the same folder.
  if (found != planned) return fail(std::string(msg::kUnexpectedStagedPartition));
  std::map<PartKey, Json> out;
  for (const auto& [key, rows] : plan) {
    fs::path path = staged_partition_path(staging, key);
    auto st = fs.stat(path);
    if (!st || !S_ISREG(st->st_mode)) return fail(std::string(msg::kMissingStagedPartition));
    // The rows are returned as read from disk, not taken from the plan, so the later comparison
    // tests what was really stored.
    auto read = read_entity_rows(fs, path);
    if (!read) return fail(std::move(read.error()));
    out.emplace_hint(out.end(), key, std::move(*read));
  }
  return out;
}

}  // namespace

Result<std::map<PartKey, Json>> verify_staged_partitions(files::FileOps& fs, const fs::path& staging,
                                                         const PartitionPlan& plan) {
  return verify_staged_plan(fs, staging, plan);
}

Result<void> verify_staged_split(const RowsMap& rows, const std::map<std::string, EntityScope>& scopes,
                                 const std::map<PartKey, Json>& staged) {
  // Plans the source rows afresh instead of accepting the plan that was used for writing, then
  // compares key by key and row by row with what was read back.
  auto plan = plan_partition_refs(refs_of(rows), scopes);
  if (!plan) return fail(std::move(plan.error()));
  bool same = plan->size() == staged.size();
  auto b = staged.begin();
  // Both maps are walked in step. The size check before the loop keeps `b` from running past the
  // end, and a differing key or row count stops the walk before any row is indexed.
  for (auto a = plan->cbegin(); same && a != plan->cend(); ++a, ++b) {
    same = a->first == b->first && a->second.size() == b->second.size();
    for (std::size_t i = 0; same && i < a->second.size(); ++i)
      same = json::equal(*a->second[i], b->second[i]);
  }
  if (!same) return fail(std::string(msg::kStagedSplitMismatch));
  return {};
}

Result<void> write_staging_marker(files::FileOps& fs, const fs::path& temporary, std::string_view bytes,
                                  const fs::path& final_path) {
  {
    // The inner block ends the life of the descriptor before the file is opened again for the
    // readback.
    auto out = files::create_new(fs, temporary);
    if (!out) return fail(out.error());
    if (auto w = files::write_all(fs, out->get(), bytes); !w) return fail(w.error());
    if (auto s = fs.fsync(out->get()); !s) return fail(s.error());
    if (auto c = out->close(); !c) return fail(c.error());
  }
  // The marker takes its final name after the temporary file has been flushed and has read back
  // with the same bytes, so a partial write does not appear under that name.
  auto back = files::read_file(fs, temporary);
  if (!back || *back != bytes) return fail(std::string(msg::kStagingMarkerReadbackFailed));
  if (auto moved = files::durable_rename(fs, temporary, final_path, files::Overwrite::kAllow); !moved)
    return fail(moved.error());
  return {};
}

namespace {

// `migrate_flat_store`, handing the rows it read from the backup, with their bytes, to
// `kept`.
Result<SplitStaging> migrate_keeping(const StoreEnv& env, const fs::path& flat,
                                     const std::map<std::string, EntityScope>& scopes, KeptFlatRows* kept) {
  files::FileOps& fs = *env.files;
  // lstat looks at the flat store's own entry, so a link to a folder is refused here.
  auto meta = fs.lstat(flat);
  if (!meta) return fail(meta.error());
  if (!S_ISDIR(meta->st_mode)) return fail(std::string(msg::kMigrationNeedsRealFlatStore));
  auto data = parent_folder(flat);
  if (!data) return fail(std::string(msg::kMissingAppDataParent));

  // One id names both folders, which ties a staging folder to its backup. Both lie in the data
  // folder beside the flat store, so the finished store can later be renamed into place under the
  // same parent.
  const std::string id = new_uuid_v4_text();
  SplitStaging staging;
  staging.backup = *data / (std::string(kBackupFolderPrefix) + id);
  staging.staging = *data / (std::string(kSplitStagingPrefix) + id);

  auto inventory = flat_store_inventory(fs, flat);
  if (!inventory) return fail(std::move(inventory.error()));
  if (auto made = make_folder(fs, staging.backup); !made) return fail(std::move(made.error()));
  for (const auto& name : *inventory)
    if (auto copied = copy_new_file(fs, flat / name, staging.backup / name); !copied)
      return fail(std::move(copied.error()));
  // The layout will name this backup: its entries must last before anything relies on it.
  if (auto synced = sync_folder(fs, staging.backup); !synced) return fail(std::move(synced.error()));
  // Syncing the backup folder keeps the names of the files in it; syncing the data folder keeps
  // the name of the backup folder itself.
  if (auto synced = sync_folder(fs, *data); !synced) return fail(std::move(synced.error()));
  if (auto verified = verify_flat_backup_bytes(fs, flat, staging.backup, *inventory); !verified)
    return fail(std::move(verified.error()));

  // Rows are read from the verified backup, so a change to the flat store from here on cannot mix
  // old and new classes.
  auto rows = read_flat_rows(fs, staging.backup, *inventory, scopes, nullptr, kept);
  if (!rows) return fail(std::move(rows.error()));
  auto plan = plan_partition_refs(refs_of(*rows), scopes);
  if (!plan) return fail(std::move(plan.error()));
  if (auto made = make_folder(fs, staging.staging); !made) return fail(std::move(made.error()));
  if (auto written = write_staged_plan(fs, staging.staging, *plan); !written)
    return fail(std::move(written.error()));
  auto staged = verify_staged_plan(fs, staging.staging, *plan);
  if (!staged) return fail(std::move(staged.error()));
  // `plan` and this check both rest on `*rows`, which therefore has to stay in place until the end
  // of the function.
  if (auto same = verify_staged_split(*rows, scopes, *staged); !same) return fail(std::move(same.error()));
  // The flat store is compared a second time, because it may have changed while the partitions
  // were being written. A changed source ends the migration before the marker is written.
  if (auto verified = verify_flat_backup_bytes(fs, flat, staging.backup, *inventory); !verified)
    return fail(std::move(verified.error()));
  if (auto readable = check_directory_tree_readable(fs, staging.staging); !readable)
    return fail(std::move(readable.error()));

  staging.entity_count = rows->size();
  // Counts partition files, not shows. A global class with 3 rows and a per-show class with 4 rows
  // over 2 shows give 2 entities, 3 partitions and 7 rows.
  staging.partition_count = plan->size();
  for (const auto& [entity, entity_rows] : *rows) staging.row_count += entity_rows.size();
  Json marker = Json::object();
  marker["entityCount"] = staging.entity_count;
  marker["partitionCount"] = staging.partition_count;
  marker["rowCount"] = staging.row_count;
  marker["state"] = kStagingMarkerState;
  marker["version"] = 2;
  const fs::path temporary = staging.staging / kLayoutStagingFile;
  const fs::path final_marker = staging.staging / std::string(kLayoutFileName);
  // The marker is the last thing written, so its presence means that all checks above passed. On
  // failure both names are removed, since the write may have stopped before or after the rename.
  if (auto written = write_staging_marker(fs, temporary, json::write_pretty(marker), final_marker);
      !written) {
    (void)fs.unlink(temporary);
    (void)fs.unlink(final_marker);
    return fail(std::move(written.error()));
  }
  // Has to come last: moving the rows away leaves the plan's pointers without a valid source.
  if (kept) kept->rows = std::move(*rows);
  return staging;
}

}  // namespace

Result<SplitStaging> migrate_flat_store(const StoreEnv& env, const fs::path& flat,
                                        const std::map<std::string, EntityScope>& scopes) {
  return migrate_keeping(env, flat, scopes, nullptr);
}

Result<fs::path> split_flat_store(const StoreEnv& env, const fs::path& flat,
                                  const std::map<std::string, EntityScope>& scopes,
                                  const ArchiveTransactionDriver& archive_driver) {
  files::FileOps& fs = *env.files;
  auto data = parent_folder(flat);
  if (!data) return fail(std::string(msg::kMissingAppDataParent));
  // An unfinished rollback blocks the call before the partitioned store is looked at or anything
  // is written.
  if (auto pending = refuse_while_exit_pending(fs, *data); !pending) return fail(std::move(pending.error()));
  const fs::path partitioned = *data / std::string(kPartitionedFolderName);
  auto present = check_storage_identity(fs, partitioned);
  if (!present) return fail(std::move(present.error()));

  // With a partitioned store already present, nothing is migrated again. The call checks that
  // store against its backup, settles a pending archive transaction, writes the identity and
  // returns the path, so it can be repeated.
  if (*present) {
    if (!is_directory_following_links(fs, partitioned / kGlobalFolder) ||
        !is_directory_following_links(fs, partitioned / kIndexFolder))
      return fail(std::string(msg::kActiveDirectoriesMissing));
    if (auto verified = verify_flat_backup(fs, flat, partitioned); !verified)
      return fail(std::move(verified.error()));
    // Only a failed check matters here; whether the folder exists makes no difference.
    if (auto journal = check_storage_identity(fs, partitioned / "replica-v1"); !journal)
      return fail(std::move(journal.error()));
    // The driver gets the chance to deal with a pending transaction. Without one, a pending
    // transaction is refused.
    auto archive = archive_driver ? archive_driver(env, partitioned, scopes)
                                  : refuse_pending_archive_transaction(fs, partitioned);
    if (!archive) return fail(std::move(archive.error()));
    if (auto identity = write_storage_identity(fs, partitioned); !identity)
      return fail(std::move(identity.error()));
    return partitioned;
  }

  // Before a first split the driver is not asked, even when one was given: a pending archive
  // transaction simply stops the migration.
  if (auto pending = refuse_while_archive_pending(fs, *data); !pending)
    return fail(std::move(pending.error()));
  KeptFlatRows kept;
  auto staging = migrate_keeping(env, flat, scopes, &kept);
  if (!staging) return fail(std::move(staging.error()));

  // The source rows once more, from the verified copy rather than the live folder.
  auto inventory = flat_store_inventory(fs, staging->backup);
  if (!inventory) return fail(std::move(inventory.error()));
  // Takes the rows kept from the first reading for each file whose bytes are unchanged and parses
  // the others. `kept` is used up by this.
  auto rows = read_flat_rows(fs, staging->backup, *inventory, scopes, &kept, nullptr);
  if (!rows) return fail(std::move(rows.error()));

  // The future store is built inside the staging folder, apart from the staged partitions, and
  // leaves it through the rename at the end.
  const fs::path active = staging->staging / "active-data";
  // The order matters: `active` must exist before the two folders inside it.
  for (const auto& dir : {active, active / kGlobalFolder, active / kIndexFolder})
    if (auto made = make_folder(fs, dir); !made) return fail(std::move(made.error()));
  // These names move with the rename below and must last like the files inside them.
  for (const auto& dir : {staging->staging, active})
    if (auto synced = sync_folder(fs, dir); !synced) return fail(std::move(synced.error()));

  // Show-less classes through the single-file write, GameSession first; then every
  // per-show class through the writer's partition save.
  std::vector<std::string> global_classes;
  if (rows->count(std::string(kGameSessionClass)) && scopes.count(std::string(kGameSessionClass)) &&
      scopes.at(std::string(kGameSessionClass)) == EntityScope::global)
    global_classes.emplace_back(kGameSessionClass);
  for (const auto& [entity, entity_rows] : *rows)
    if (entity != kGameSessionClass && scopes.at(entity) == EntityScope::global)
      global_classes.push_back(entity);
  for (const auto& entity : global_classes)
    if (auto w = write_entity_file_with_backups(fs, active / kGlobalFolder / entity_file_name(entity),
                                                rows->at(entity));
        !w)
      return fail(std::move(w.error()));
  for (const auto& [entity, entity_rows] : *rows) {
    const EntityScope scope = scopes.at(entity);
    if (scope == EntityScope::global) continue;
    // The save needs the state that this read returns, so each class is loaded from the new store
    // before its rows are saved into it.
    auto loaded = read_partitioned_entity(env, active, entity, scope);
    if (!loaded) return fail(std::move(loaded.error()));
    if (auto saved = save_partitions(env, loaded->state, entity_rows); !saved)
      return fail(std::move(saved.error()));
  }

  // The new store is loaded as a whole and compared with the source rows, class by class and in
  // row order. Anything that seeding lost, added or reordered stops the call before the store is
  // activated.
  auto seeded = load_partitioned_store(env, active, scopes);
  if (!seeded) return fail(std::move(seeded.error()));
  bool same = seeded->size() == rows->size();
  for (auto a = seeded->begin(), b = rows->begin(); same && a != seeded->end(); ++a, ++b)
    same = a->first == b->first && rows_equal(a->second, b->second);
  if (!same) return fail(std::string(msg::kSeedMismatch));

  // A last comparison with the flat store before activation, so that edits made to it during
  // seeding are not left behind unnoticed.
  if (auto verified = verify_flat_backup_bytes(fs, flat, staging->backup, *inventory); !verified)
    return fail(std::move(verified.error()));
  if (auto readable = check_directory_tree_readable(fs, active); !readable)
    return fail(std::move(readable.error()));

  const std::string backup_name = staging->backup.filename().native();
  if (!text::is_valid_utf8(backup_name)) return fail(std::string(msg::kMissingBackupFolderName));
  ActiveLayout layout;
  layout.backup_folder = backup_name;
  // Includes classes that have a file but no rows, since they too are keys of `*rows`.
  for (const auto& [entity, entity_rows] : *rows) layout.initial_entities.insert(entity);
  auto layout_bytes = serialize_active_layout(layout);
  if (!layout_bytes) return fail(std::move(layout_bytes.error()));
  if (auto w = write_staged_verified(fs, active / std::string(kLayoutFileName), *layout_bytes); !w)
    return fail(std::move(w.error()));
  // The layout must read back equal before the rename, because later calls find the backup through
  // it.
  auto read_back = read_active_layout(fs, active);
  if (!read_back || *read_back != layout) return fail(std::string(msg::kActivationReadbackFailed));

  // This is the step that activates the store: the complete folder appears under its final name at
  // once. An existing target is refused rather than replaced. If an earlier step failed, the final
  // name is still unused and the next call starts over with a new id.
  if (auto moved = files::durable_rename(fs, active, partitioned, files::Overwrite::kRefuse); !moved)
    return fail(moved.error());
  if (auto identity = write_storage_identity(fs, partitioned); !identity)
    return fail(std::move(identity.error()));
  // By now `active` has moved out, so this removes the staged partitions and their marker.
  // Failures are ignored because the store no longer depends on them. The backup stays, as the
  // layout names it.
  remove_tree(fs, staging->staging);
  return partitioned;
}

}  // namespace zdz::store
