/*
 * Lets store tests steer and watch the two things the store reaches outside itself for: file calls
 * and events. File calls pass through one overridable layer that asks a hook before handing them
 * to the real system, and that can alter the bytes a read delivers. Descriptors are mapped back to
 * the path they were opened with, so hooks and corruption can select by file name. The recording
 * sink keeps emitted events in order and hands out copies. Both classes guard their state with a
 * mutex, so a test may change or inspect them while other threads work.
 */
#pragma once
// Test helpers of the store: a temporary folder, a FileOps that fails or pauses chosen
// calls, an event sink that records, and small file helpers.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::store::testing {

namespace fs = std::filesystem;

using ::zdz::test_support::TempDir;

// The store's tests read files as "maybe there", and name the other helpers their way.
inline std::optional<std::string> slurp(const fs::path& p) {
  return ::zdz::test_support::slurp_if_present(p);
}
inline void spit(const fs::path& p, const std::string& bytes) { ::zdz::test_support::put(p, bytes); }
using ::zdz::test_support::inode_of;
inline std::vector<std::string> listing(const fs::path& dir) { return ::zdz::test_support::names_in(dir); }

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
inline Json rows(std::string_view text) { return *json::parse(text); }

// The entity file `name` itself or its own staged temporary (not a backup's, not its
// lock file).
inline std::function<bool(const fs::path&)> entity_file_or_staged(std::string name) {
  return [name](const fs::path& p) {
    // Lock files are told apart by their folder, since one could carry the same file name as the
    // entity.
    if (p.parent_path().filename() == ".locks") return false;
    std::string n = p.filename().string();
    if (n == name) return true;
    // The 41 extra characters are a dot, 36 characters in the middle and ".tmp". For the
    // 6-character name "a.json" a staged file thus has 47 characters. The last test refuses names
    // that go on with "json." after the dot, so a `name` given without its extension does not
    // match files staged for name + ".json".
    return n.size() == name.size() + 41 && n.compare(0, name.size() + 1, name + ".") == 0 &&
           n.compare(n.size() - 4, 4, ".tmp") == 0 && n.compare(name.size() + 1, 5, "json.") != 0;
  };
}

// Forwards to the real system; `hook` sees every call first (its name and the path it
// concerns, for descriptors the path they were opened with) and may fail it with an
// errno, or pause it.
class FaultFileOps : public files::FileOps {
 public:
  using Hook = std::function<std::optional<int>(std::string_view op, const fs::path& path)>;

  // There is one hook at a time: a second fail_nth or fail_first replaces the first instead of
  // adding to it.
  void set_hook(Hook hook) {
    std::lock_guard<std::mutex> g(mutex_);
    hook_ = std::move(hook);
  }
  // Fails the n-th (0-based) call of `op` on a path whose file name is `name`
  // (any path when empty) with `code`; other calls pass.
  void fail_nth(std::string op, std::string name, int n, int code) {
    // The counter is shared because check() copies the hook for each call, and all copies must
    // count together.
    auto count = std::make_shared<std::atomic<int>>(0);
    set_hook([=](std::string_view o, const fs::path& p) -> std::optional<int> {
      if (o != op) return std::nullopt;
      // The name is matched as a prefix, so "a.json" also counts calls on "a.json.x.tmp".
      if (!name.empty() && p.filename().string().find(name) != 0) return std::nullopt;
      // Only matching calls advance the counter. With n = 1 the first match sees 0 and passes, the
      // second sees 1 and fails, and later ones pass again.
      if ((*count)++ == n) return code;
      return std::nullopt;
    });
  }
  // Fails the first call of `op` on a path that `which` accepts with `code`.
  void fail_first(std::string op, std::function<bool(const fs::path&)> which, int code) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    set_hook([=](std::string_view o, const fs::path& p) -> std::optional<int> {
      // The exchange comes last so that calls on other operations or paths do not use up the
      // single failure. Being atomic, it lets just one of several racing threads fail.
      if (o != op || !which(p) || done->exchange(true)) return std::nullopt;
      return code;
    });
  }
  // Removes the hook only; corruption set by corrupt_reads_of stays on until that is called with
  // an empty string.
  void clear() { set_hook({}); }
  // Reads of files whose name contains `needle` return these bytes' first byte flipped.
  void corrupt_reads_of(std::string needle) {
    std::lock_guard<std::mutex> g(mutex_);
    corrupt_ = std::move(needle);
  }

  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    if (auto e = check("open", path)) return fail(*e);
    auto fd = real().open(path, flags, mode);
    if (fd) {
      std::lock_guard<std::mutex> g(mutex_);
      // The path is kept as opened: a later rename does not update it, so calls on a staged file's
      // descriptor are still reported under its temporary name.
      fd_paths_[*fd] = path;
    }
    return fd;
  }
  files::IoResult<void> close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      // The entry must go before the real close. Once closed, the number can be reused by another
      // thread's open, and a late erase would drop that new entry. The hook is not asked about
      // closes.
      fd_paths_.erase(fd);
    }
    return real().close(fd);
  }
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    if (auto e = check("read", path_of(fd))) return fail(*e);
    auto n = real().read(fd, buffer, size);
    maybe_corrupt(fd, buffer, n);
    return n;
  }
  files::IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override {
    if (auto e = check("pread", path_of(fd))) return fail(*e);
    auto n = real().pread(fd, buffer, size, offset);
    maybe_corrupt(fd, buffer, n);
    return n;
  }
  files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    if (auto e = check("write", path_of(fd))) return fail(*e);
    return real().write(fd, data, size);
  }
  files::IoResult<void> fsync(int fd) override {
    if (auto e = check("fsync", path_of(fd))) return fail(*e);
    return real().fsync(fd);
  }
  files::IoResult<void> ftruncate(int fd, std::uint64_t size) override {
    if (auto e = check("ftruncate", path_of(fd))) return fail(*e);
    return real().ftruncate(fd, size);
  }
  files::IoResult<struct stat> fstat(int fd) override {
    if (auto e = check("fstat", path_of(fd))) return fail(*e);
    return real().fstat(fd);
  }
  files::IoResult<void> flock(int fd, int operation) override {
    if (auto e = check("flock", path_of(fd))) return fail(*e);
    return real().flock(fd, operation);
  }
  files::IoResult<struct stat> stat(const fs::path& path) override {
    if (auto e = check("stat", path)) return fail(*e);
    return real().stat(path);
  }
  files::IoResult<struct stat> lstat(const fs::path& path) override {
    if (auto e = check("lstat", path)) return fail(*e);
    return real().lstat(path);
  }
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    // The hook is given the destination, so a rename of a staged file into place is selected by
    // its final name.
    if (auto e = check("rename", to)) return fail(*e);
    return real().rename(from, to);
  }
  files::IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (auto e = check("rename_noreplace", to)) return fail(*e);
    return real().rename_noreplace(from, to);
  }
  files::IoResult<void> link(const fs::path& existing, const fs::path& new_path) override {
    if (auto e = check("link", new_path)) return fail(*e);
    return real().link(existing, new_path);
  }
  files::IoResult<void> unlink(const fs::path& path) override {
    if (auto e = check("unlink", path)) return fail(*e);
    return real().unlink(path);
  }
  files::IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
    if (auto e = check("mkdir", path)) return fail(*e);
    return real().mkdir(path, mode);
  }
  files::IoResult<void> rmdir(const fs::path& path) override {
    if (auto e = check("rmdir", path)) return fail(*e);
    return real().rmdir(path);
  }
  files::IoResult<std::vector<files::DirEntry>> list_dir(const fs::path& path) override {
    if (auto e = check("list_dir", path)) return fail(*e);
    return real().list_dir(path);
  }
  files::IoResult<fs::path> canonical(const fs::path& path) override {
    if (auto e = check("canonical", path)) return fail(*e);
    return real().canonical(path);
  }
  files::IoResult<std::uint64_t> free_space(const fs::path& path) override {
    if (auto e = check("free_space", path)) return fail(*e);
    return real().free_space(path);
  }

 private:
  static files::FileOps& real() { return files::real_file_ops(); }
  // The unexpected value converts to an IoResult of any value type, so one helper serves all the
  // overrides.
  static tl::unexpected<files::IoError> fail(int code) {
    return tl::unexpected(files::io_error_from_errno(code));
  }
  fs::path path_of(int fd) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = fd_paths_.find(fd);
    // A descriptor not opened through this object gives an empty path, which no non-empty name
    // filter matches.
    return it == fd_paths_.end() ? fs::path() : it->second;
  }
  std::optional<int> check(std::string_view op, const fs::path& path) {
    Hook hook;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // The hook is copied under the lock but run outside it. A hook that pauses therefore does
      // not block file calls on other threads, and one that calls set_hook does not deadlock. A
      // call already inside the old hook finishes with it.
      hook = hook_;
    }
    return hook ? hook(op, path) : std::nullopt;
  }
  template <class R>
  void maybe_corrupt(int fd, void* buffer, const R& n) {
    std::string needle;
    {
      std::lock_guard<std::mutex> g(mutex_);
      needle = corrupt_;
    }
    // A failed read or one at end of file has delivered no byte to flip.
    if (needle.empty() || !n || *n == 0) return;
    // path_of takes the mutex itself, so the lock above must already be released here.
    if (path_of(fd).filename().string().find(needle) == std::string::npos) return;
    // Flips the lowest bit of the first byte of each read, not just of the file: '{' (0x7B)
    // arrives as 'z' (0x7A), and a file read in two pieces gets two changed bytes. The file on
    // disk is untouched.
    static_cast<unsigned char*>(buffer)[0] ^= 0x01;
  }

  // Guards the three fields below; it is not recursive, so no method may call another locking one
  // while holding it.
  std::mutex mutex_;
  Hook hook_;
  std::map<int, fs::path> fd_paths_;
  std::string corrupt_;
};

// Owns its name, because the sink receives only a view that may not outlive the call.
struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink : public EventSink {
 public:
  // Always reports success, so emitting to this sink never sends the caller down an error path.
  Result<void> emit_to_all(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(RecordedEvent{std::string(event), payload});
    return {};
  }
  // Returns a snapshot, which stays valid while other threads go on emitting.
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) {
    std::vector<RecordedEvent> out;
    // Works on the copy from events(), which does the locking; taking the mutex here as well would
    // deadlock.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace zdz::store::testing
