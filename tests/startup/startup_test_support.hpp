/*
 * Lets a test run the start-up worker against services whose answers and failures it chooses, then
 * look at the report and at the calls made. A service that can fail logs its name, runs the test's
 * callback, looks for a failure set under that name, and only then does its own work. The test's
 * settings are plain fields without a lock, so they are set before the worker starts or from the
 * callback, which runs on the calling thread. The call log and the remembered layout each have
 * their own mutex.
 */
#pragma once
// A stand-in for the services the start-up check uses, over real temporary folders:
//   <tmp>/local          the local application-data folder
//   <tmp>/data           the store's data folder (flat library in data/local-first)
//   <tmp>/Documents/Zideruduzu   the media folder
// Entity files are read for real (a JSON array, or missing); the partitioned store's
// answers are set by the test. Every service call is logged by name, and any call can
// be made to fail with a sentence. The layout lock is a real poisonable mutex, so the
// lock order between the check and the commands is exercised for real.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "shell/startup_services.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::shell::test_support {

namespace fs = std::filesystem;

using ::zdz::test_support::TempDir;

inline void put(const fs::path& path, const std::string& bytes) {
  ::zdz::test_support::put_making_folders(path, bytes);
}
using ::zdz::test_support::slurp;

// Answered by both services that take the layout lock when they find it poisoned.
inline constexpr const char* kLayoutLockFailed = "Local storage layout lock failed.";

class FakeStartupServices final : public StartupServices {
 public:
  // Only works out the paths; no folder is made here. The media folder appears with
  // `initialize_media_folders`, the others when a test writes into them.
  explicit FakeStartupServices(const fs::path& base)
      : local_(base / "local"), data_(base / "data"), media_(base / "Documents" / "Zideruduzu") {}

  // ---- what the test sets ----
  files::FileOps* fs = &files::real_file_ops();
  // Decides only what `is_replica_profile` answers. Files on disk do not change it, so a test that
  // calls `make_partitioned_store` sets this as well.
  bool partitioned = false;
  std::string version = "0.2.496";
  std::vector<EntityClassScope> table = {
      {"AppSettings", 0}, {"GameSession", 0}, {"Question", 1}, {"Team", 0}};
  // Partitioned store answers.
  std::optional<std::string> marker_identity = std::string("8d1f6a8e-6a5e-4c1b-9a43-3e2f8c1d2b7a");
  bool storage_identity = true;   // local-first-v2 is there
  bool replica_identity = false;  // answer for local-first-v2/replica-v1
  // What `read_active_layout` reports; the layout file on disk is not read for it.
  std::set<std::string> initial_entities;
  // Failing services: name of the call -> its sentence.
  std::map<std::string, std::string> failures;
  // Failing reads of one partitioned class: class -> sentence.
  std::map<std::string, std::string> class_failures;
  // Runs inside each call, after it is logged (for tests that act mid-run).
  std::function<void(const std::string&)> on_call;

  // ---- what the layout holds (a real lock) ----
  PoisonableMutex layout_mutex;
  // Filled by a successful `active_store_root` and not emptied by the fake afterwards;
  // `lock_store_layout` reports whether it is set.
  std::optional<fs::path> remembered_root;        // guarded by layout_mutex
  // While this is set, `active_store_root` keeps failing with it, until `forget_layout_failure`
  // gets the lock and clears it.
  std::optional<std::string> remembered_failure;  // guarded by layout_mutex
  // Counts only the calls that really cleared a failure. A call that found the lock taken, or
  // nothing to clear, is in the log but not in this count.
  std::atomic<int> forgets_done{0};

  const fs::path& local() const { return local_; }
  const fs::path& data() const { return data_; }
  const fs::path& media() const { return media_; }
  fs::path library() const { return data_ / "local-first"; }
  fs::path partitioned_root() const { return data_ / "local-first-v2"; }

  // Answers a copy taken under the lock, so a test can walk through it while the check thread goes
  // on logging.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
  }
  // Matches the full name, with any suffix: "read_entity_rows" does not find
  // "read_entity_rows:Team.json". `calls_starting` serves for that.
  bool called(const std::string& name) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  // The calls whose names begin with `prefix`, in order.
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.clear();
  }

  // ---- the services ----
  files::FileOps& file_ops() override { return *fs; }
  Result<fs::path> local_data_dir() override { return answer("local_data_dir", local_); }
  std::string app_version() override {
    log("app_version");
    return version;
  }
  Result<fs::path> media_root_dir() override { return answer("media_root_dir", media_); }
  Result<void> initialize_media_folders() override {
    if (auto failed = check("initialize_media_folders")) return fail(*failed);
    std::error_code ignored;
    // `fs::` still means the namespace although the class has a member called `fs`, since a
    // variable is passed over when a name before `::` is looked up. The error-code form keeps a
    // failure from throwing.
    fs::create_directories(media_, ignored);
    return {};
  }
  Result<void> storage_gate() override { return check_void("storage_gate"); }
  bool is_replica_profile() override {
    log("is_replica_profile");
    return partitioned;
  }
  Result<fs::path> store_data_root() override { return answer("store_data_root", data_); }
  // A failure set by the test comes first, then a poisoned lock, then the remembered failure. The
  // callback has run before the lock is taken, so it does not hold up other users of the layout.
  Result<fs::path> active_store_root() override {
    if (auto failed = check("active_store_root")) return fail(*failed);
    PoisonGuard guard(layout_mutex);
    if (guard.poisoned()) return fail(std::string(kLayoutLockFailed));
    if (remembered_failure) return fail(*remembered_failure);
    remembered_root = partitioned_root();
    return *remembered_root;
  }
  void forget_layout_failure() override {
    log("forget_layout_failure");
    // Gives up at once if the layout is held elsewhere, so a caller never waits here.
    if (!layout_mutex.try_lock()) return;
    // The lock is already ours from `try_lock`; `adopt_lock` makes the guard take it over and
    // release it, where a plain guard would try to lock a second time.
    PoisonGuard guard(layout_mutex, std::adopt_lock);
    if (remembered_failure) {
      remembered_failure.reset();
      forgets_done.fetch_add(1);
    }
  }
  Result<std::unique_ptr<StoreLayoutHold>> lock_store_layout() override {
    if (auto failed = check("lock_store_layout")) return fail(*failed);
    PoisonGuard guard(layout_mutex);
    if (guard.poisoned()) return fail(std::string(kLayoutLockFailed));
    // The guard moves into the hold, so the layout stays locked until the caller destroys the
    // result. Until then `active_store_root` cannot get the lock, so the holder must let go before
    // asking for it.
    return std::unique_ptr<StoreLayoutHold>(new Hold(std::move(guard), remembered_root.has_value()));
  }
  std::vector<EntityClassScope> entity_scope_table() override {
    log("entity_scope_table");
    return table;
  }
  Result<void> read_entity_rows(const fs::path& file) override {
    // The file name is part of the logged name, so a test can fail one file alone, for example
    // with "read_entity_rows:Team.json".
    if (auto failed = check("read_entity_rows:" + file.filename().string())) return fail(*failed);
    std::error_code error;
    if (!fs::exists(file, error)) {
      // A missing Team.json counts as an empty class, but not if Team.json.bak lies beside it:
      // then data once existed, and the answer is a failure.
      if (fs::exists(fs::path(file.string() + ".bak"), error)) {
        return fail("Saved data " + file.string() + " is missing and recovery files exist.");
      }
      return {};
    }
    auto parsed = json::parse(slurp(file));
    if (!parsed) return fail("Saved data " + file.string() + " is unreadable: " + parsed.error() + ".");
    // Only the outer shape is checked: "[]" passes and "{}" fails, and what the rows hold is not
    // looked at.
    if (!parsed->is_array()) return fail("Saved data " + file.string() + " is unreadable: not an array.");
    return {};
  }
  Result<ActiveLayoutSummary> read_active_layout(const fs::path&) override {
    if (auto failed = check("read_active_layout")) return fail(*failed);
    return ActiveLayoutSummary{initial_entities};
  }
  Result<void> check_active_entity_file(const fs::path& root, const std::string& entity,
                                        bool partitioned_class,
                                        const std::set<std::string>& initial) override {
    if (auto failed = check("check_active_entity_file:" + entity)) return fail(*failed);
    // A class the layout did not list may lack its file, so the disk is not consulted for it.
    if (!initial.count(entity)) return {};
    // A partitioned class is looked up under index, another under global: GameSession without
    // partitions is global/GameSession.json.
    fs::path file = root / (partitioned_class ? "index" : "global") / (entity + ".json");
    std::error_code error;
    // `symlink_status` does not follow links, so a link to a regular file is refused just like a
    // missing file.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) {
      return fail("Saved data " + entity + " is missing from the active partitioned layout.");
    }
    return {};
  }
  Result<void> read_partitioned_entity(const fs::path&, const std::string& entity) override {
    if (auto failed = check("read_partitioned_entity:" + entity)) return fail(*failed);
    // A second way to fail a class, keyed by the bare class name. A failure set for the whole call
    // name wins, as it is looked up first. No file is read.
    if (auto it = class_failures.find(entity); it != class_failures.end()) return fail(it->second);
    return {};
  }
  Result<void> load_partitioned_store(const fs::path&) override {
    return check_void("load_partitioned_store");
  }
  Result<std::optional<std::string>> read_storage_identity(const fs::path&) override {
    if (auto failed = check("read_storage_identity")) return fail(*failed);
    // An empty optional is a successful answer that there is no identity, and differs from a
    // failed read.
    return marker_identity;
  }
  Result<bool> check_storage_identity(const fs::path& folder) override {
    // The same service is asked about the store and about the replica folder inside it. The last
    // path component tells them apart, and each has its own log name and its own answer.
    const bool replica = folder.filename() == "replica-v1";
    if (auto failed = check(replica ? "check_storage_identity:replica" : "check_storage_identity")) {
      return fail(*failed);
    }
    return replica ? replica_identity : storage_identity;
  }
  Result<std::optional<struct stat>> lstat_if_exists(const fs::path& path) override {
    if (auto failed = check("lstat_if_exists:" + path.filename().string())) return fail(*failed);
    struct stat st {};
    // `lstat` looks at a link itself, so a dangling link counts as present. Only ENOENT means
    // absent; other errors, such as a refused folder, are failures.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<struct stat>();
      return fail(files::io_error_from_errno(errno).message);
    }
    return std::optional<struct stat>(st);
  }
  Result<void> refuse_while_exit_pending(const fs::path& data) override {
    if (auto failed = check("refuse_while_exit_pending")) return fail(*failed);
    // The mere presence of the file refuses; its content is not read.
    if (fs::exists(data / "local-first-exit-pending.json")) {
      return fail(std::string("Rollback incomplete. Keep both builds closed and resume recovery."));
    }
    return {};
  }
  Result<void> refuse_while_archive_pending(const fs::path& data) override {
    if (auto failed = check("refuse_while_archive_pending")) return fail(*failed);
    if (fs::exists(data / "local-first-archive-pending.json")) {
      return fail(std::string("Finish pending archive recovery first."));
    }
    return {};
  }

 private:
  // Keeps the layout locked for as long as it lives. The flag was read under that same lock, so it
  // stays true to the layout for the life of the hold.
  class Hold final : public StoreLayoutHold {
   public:
    Hold(PoisonGuard guard, bool remembers) : guard_(std::move(guard)), remembers_(remembers) {}
    bool remembers_active_root() const override { return remembers_; }

   private:
    PoisonGuard guard_;
    bool remembers_;
  };

  void log(const std::string& name) {
    {
      // The inner block frees the mutex before the callback runs. A callback that calls `calls()`
      // or another service would otherwise lock the same mutex twice.
      std::lock_guard<std::mutex> lock(calls_mutex_);
      calls_.push_back(name);
    }
    if (on_call) on_call(name);
  }
  std::optional<std::string> check(const std::string& name) {
    // Logging first means that failed calls show in the log too, and that the callback can still
    // set a failure for the very call it runs in.
    log(name);
    std::lock_guard<std::mutex> lock(calls_mutex_);
    auto it = failures.find(name);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  Result<void> check_void(const std::string& name) {
    if (auto failed = check(name)) return fail(*failed);
    return {};
  }
  Result<fs::path> answer(const std::string& name, const fs::path& value) {
    if (auto failed = check(name)) return fail(*failed);
    return value;
  }

  fs::path local_, data_, media_;
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
};

// Sets up a complete partitioned store on disk for the fake: the root with index and
// global, the layout file and the marker.
inline void make_partitioned_store(FakeStartupServices& services) {
  fs::create_directories(services.partitioned_root() / "index");
  fs::create_directories(services.partitioned_root() / "global");
  put(services.partitioned_root() / "layout.json", "{}");
  put(services.data() / "local-first-v2.installed", "8d1f6a8e-6a5e-4c1b-9a43-3e2f8c1d2b7a");
  // Only GameSession gets a file. A test that lists Team in `initial_entities` must write
  // global/Team.json too, or the check of that class fails.
  put(services.partitioned_root() / "global" / "GameSession.json", "[]");
}

// Runs one check on this thread, from the report `startup_begin` would have left, and
// answers the report it ended with.
inline StartupReport run_check(StartupServices& services, StartupState& state) {
  // Replaces the whole report, so warnings and counters of an earlier check on the same state do
  // not carry over.
  state.update([](StartupReport& report) {
    report = startup_report_default();
    report.phase = StartupPhase::kPreparing;
    report.detail = "Checking local files";
  });
  // Runs the worker directly, without a thread, so the report is final when this returns. The
  // state's lock must not be poisoned, because the read below expects a report.
  startup_check_worker(services, state);
  return *state.read();
}

}  // namespace zdz::shell::test_support
