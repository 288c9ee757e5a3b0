#pragma once
// A real data folder with a partitioned store and a migrated retry journal, and the
// planning of archive transactions as the show maintenance does it: the flat rollback
// export with its recovery file, the archive folder with the image, the pending file.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_state.hpp"
#include "recovery/show_archives.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::recovery::testing {

namespace fs = std::filesystem;
using test_support::put;
using test_support::slurp;

// A temporary folder in memory where the system has one (/dev/shm), else in the
// temporary folder: the resume tests copy and run a store hundreds of times, and what
// they check does not depend on the disk below.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("zdz-archives", in_memory_parent()) {}

 private:
  static fs::path in_memory_parent() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
};

inline Json parse_or_die(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) std::abort();
  return *parsed;
}

// A library from the JSON text of an object of class -> rows.
inline Library library_of(std::string_view text) {
  Library library;
  const Json parsed = parse_or_die(text);
  for (const auto& [entity, rows] : parsed.items()) library[entity] = rows;
  return library;
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    fprintf(stderr, "unexpected failure: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}
inline void must(Result<void> r) {
  if (!r) {
    fprintf(stderr, "unexpected failure: %s\n", r.error().c_str());
    std::abort();
  }
}

inline const ScopeTable kScopes{{"AppSettings", store::EntityScope::global},
                                {"GameSession", store::EntityScope::global},
                                {"Message", store::EntityScope::game_session},
                                {"PackPointsSession", store::EntityScope::game_else_session},
                                {"Team", store::EntityScope::game_session}};

// Two shows with rows in every per-show class, a show-less row and a global class.
inline const std::map<std::string, std::string> kFlatRows{
    {"AppSettings", R"([{"id":"settings","theme":"dark"}])"},
    {"GameSession", R"([{"id":"show-a","title":"Quiz night"},{"id":"show-b","title":"Bingo"}])"},
    {"Message",
     R"([{"id":"m1","game_session_id":"show-a","text":"hi"},{"id":"m2","game_session_id":"show-b"},{"id":"m3"}])"},
    {"PackPointsSession",
     R"([{"id":"p1","session_id":"show-a","points":1.0},{"id":"p2","game_session_id":"show-b"}])"},
    {"Team",
     R"([{"id":"t1","game_session_id":"show-a"},{"id":"t2","game_session_id":"show-a"},{"id":"t3","game_session_id":"show-b"}])"},
};

struct Planned {
  std::string id;
  fs::path folder;
  fs::path rollback;
};

class ArchiveDesk {
 public:
  explicit ArchiveDesk(ScopeTable scopes = kScopes, std::map<std::string, std::string> flat_rows = kFlatRows)
      : owned_(std::in_place), data_path_(owned_->path), scopes_(std::move(scopes)) {
    fs::create_directories(flat());
    for (const auto& [entity, rows] : flat_rows) put(flat() / (entity + ".json"), rows);
    must(store::split_flat_store(env_, flat(), scopes_));
    local_store::Request open;
    open.op = local_store::RequestOp::kOpen;
    must(local_store::setup_retry_journal(local_store::journal_file_env(env_), root(), open));
  }

  // Over the data folder of a store that exists already; its retry journal is migrated
  // when it has none yet.
  ArchiveDesk(fs::path existing_data, ScopeTable scopes)
      : data_path_(std::move(existing_data)), scopes_(std::move(scopes)) {
    local_store::Request open;
    open.op = local_store::RequestOp::kOpen;
    must(local_store::setup_retry_journal(local_store::journal_file_env(env_), root(), open));
  }

  fs::path data() const { return data_path_; }
  fs::path flat() const { return data_path_ / "local-first"; }
  fs::path root() const { return data_path_ / "local-first-v2"; }
  fs::path pending() const { return data_path_ / std::string(kArchivePendingFile); }
  const ScopeTable& scopes() const { return scopes_; }
  store::StoreEnv& env() { return env_; }

  Library library() { return must(load_store_library(env_, root(), scopes_)); }
  std::string layout() { return must(store::active_layout_fingerprint_of(*env_.files, root())); }

  // The export of the library as it is now, named by a fresh id.
  fs::path write_rollback(const Library& library) {
    const fs::path folder = data() / (std::string(kRollbackFolderPrefix) + new_uuid_v4_text());
    fs::create_directories(folder);
    for (const auto& [entity, rows] : library) put(folder / (entity + ".json"), json::write_canonical(rows));
    put(folder / std::string(kRetryRecoveryFile),
        write_retry_recovery_file(must(take_recovery_snapshot(env_, root(), library))));
    return folder;
  }

  // An archive (or a delete) of one show, planned and pending.
  Planned plan_archive(const std::string& show_id, bool deleting = false) {
    Library before = library();
    auto cut = must(archive_show(before, scopes_, show_id));
    Planned p = new_folder(cut.image, before);
    Intent intent = base_intent(p, before, cut.remaining);
    intent.version = deleting ? 3 : 2;
    intent.archive = show_fingerprint(cut.image, deleting);
    must(write_archive_intent(*env_.files, pending(), intent));
    return p;
  }

  // A restore of the completed archive `source`, planned and pending.
  Planned plan_restore(const std::string& source) {
    Library before = library();
    auto image = must(check_archive_receipts(*env_.files, data(), source, std::nullopt));
    auto after = must(check_restore_ownership(before, scopes_, image, true));
    Planned p = new_folder(image, before);
    Intent intent = base_intent(p, before, after);
    intent.restoring = true;
    intent.restore_from = source;
    intent.archive = show_fingerprint(image, false);
    must(write_archive_intent(*env_.files, pending(), intent));
    return p;
  }

  // A bulk archive of the shows, planned and pending; one folder per show.
  std::vector<Planned> plan_bulk(const std::vector<std::string>& show_ids) {
    Library before = library();
    auto planned = must(plan_show_archives(before, scopes_, show_ids));
    GroupIntent group;
    group.id = new_uuid_v4_text();
    const fs::path rollback = write_rollback(before);
    group.rollback = rollback.filename().string();
    group.recovery = recovery_digest(before);
    group.layout = layout();
    group.before = library_digest(before);
    group.after = library_digest(planned.remaining);
    std::vector<Planned> out;
    for (std::size_t i = 0; i < show_ids.size(); ++i) {
      Planned p{new_uuid_v4_text(), {}, rollback};
      p.folder = data() / (std::string(kArchiveFolderPrefix) + p.id);
      fs::create_directory(p.folder);
      must(write_archive_image(*env_.files, p.folder / std::string(kShowImageFile), planned.images[i]));
      group.archives.push_back(GroupShow{p.id, show_ids[i], show_fingerprint(planned.images[i], false)});
      out.push_back(std::move(p));
    }
    must(write_group_intent(*env_.files, pending(), group));
    return out;
  }

  std::string recovery_digest(const Library& library) {
    return recovery_snapshot_digest(must(take_recovery_snapshot(env_, root(), library)));
  }

  Result<void> run() { return run_archive_transaction(env_, root(), scopes_); }

 private:
  Planned new_folder(const Archive& image, const Library& before) {
    Planned p{new_uuid_v4_text(), {}, write_rollback(before)};
    p.folder = data() / (std::string(kArchiveFolderPrefix) + p.id);
    fs::create_directory(p.folder);
    must(write_archive_image(*env_.files, p.folder / std::string(kShowImageFile), image));
    return p;
  }

  Intent base_intent(const Planned& p, const Library& before, const Library& after) {
    Intent intent;
    intent.id = p.id;
    intent.rollback = p.rollback.filename().string();
    intent.recovery = recovery_digest(before);
    intent.layout = layout();
    intent.before = library_digest(before);
    intent.after = library_digest(after);
    return intent;
  }

  std::optional<TempDir> owned_;
  fs::path data_path_;
  store::StoreEnv env_;
  ScopeTable scopes_;
};

// Every file below a folder with its bytes (folders as "<dir>"), for "nothing changed".
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    if (rel.find(".locks") != std::string::npos) continue;
    out[rel] = e.is_directory() ? std::string("<dir>") : slurp(e.path());
  }
  return out;
}

}  // namespace zdz::recovery::testing
