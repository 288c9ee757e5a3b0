#pragma once
// A seam for tests that fails chosen calls on purpose, counting every call.
//
//   FaultyFileOps faulty;                        // over real_file_ops()
//   faulty.fail_call(FileOp::kFsync, 2, EIO);    // the second fsync fails with EIO
//   faulty.fail_from(FileOp::kWrite, 1, ENOSPC); // every write from the first on: disk full
//   faulty.short_write(1, 3);                    // the first write writes at most 3 bytes
//
// Calls are numbered from 1 per operation, since construction or `reset()`;
// `FileOp::kAny` numbers all calls together ("the 7th call, whatever it is"). A failed
// call does not reach the inner seam, except `close`, which closes and then reports the
// error (as Linux does: the descriptor is gone even when close fails). All members are
// thread-safe.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/file_ops_forwarding.hpp"
#include "core/sync.hpp"

namespace zdz::files {

enum class FileOp {
  kOpen,
  kClose,
  kRead,
  kPread,
  kWrite,
  kFsync,
  kFtruncate,
  kFstat,
  kFlock,
  kStat,
  kLstat,
  kRename,
  kRenameNoreplace,
  kLink,
  kUnlink,
  kMkdir,
  kRmdir,
  kListDir,
  kCanonical,
  kFreeSpace,
  kAny,  // every call, whatever its operation
};

// Every operation of the seam (without kAny), in declaration order.
inline constexpr std::array kEveryFileOp = {
    FileOp::kOpen,
    FileOp::kClose,
    FileOp::kRead,
    FileOp::kPread,
    FileOp::kWrite,
    FileOp::kFsync,
    FileOp::kFtruncate,
    FileOp::kFstat,
    FileOp::kFlock,
    FileOp::kStat,
    FileOp::kLstat,
    FileOp::kRename,
    FileOp::kRenameNoreplace,
    FileOp::kLink,
    FileOp::kUnlink,
    FileOp::kMkdir,
    FileOp::kRmdir,
    FileOp::kListDir,
    FileOp::kCanonical,
    FileOp::kFreeSpace,
};

// "open", "rename_noreplace", ...: the seam's member name, for test messages.
std::string_view file_op_name(FileOp op);

class FaultyFileOps final : public ForwardingFileOps {
 public:
  explicit FaultyFileOps(FileOps& inner = real_file_ops()) : ForwardingFileOps(inner) {}

  // Call number `nth` of `op` fails with `code`.
  void fail_call(FileOp op, int nth, int code);
  // Call number `nth` of `op` and every later one fail with `code`.
  void fail_from(FileOp op, int nth, int code);
  // Write call number `nth` passes at most `max_bytes` on (a short write, no error).
  void short_write(int nth, std::size_t max_bytes);
  // Drops every fault and every count.
  void reset();

  // Calls of `op` so far (failed ones included).
  int calls(FileOp op) const;
  // Every call so far, in order.
  std::vector<FileOp> history() const;

  IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override;
  IoResult<void> close(int fd) override;
  IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override;
  IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override;
  IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override;
  IoResult<void> fsync(int fd) override;
  IoResult<void> ftruncate(int fd, std::uint64_t size) override;
  IoResult<struct stat> fstat(int fd) override;
  IoResult<void> flock(int fd, int operation) override;
  IoResult<struct stat> stat(const fs::path& path) override;
  IoResult<struct stat> lstat(const fs::path& path) override;
  IoResult<void> rename(const fs::path& from, const fs::path& to) override;
  IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override;
  IoResult<void> link(const fs::path& existing, const fs::path& new_path) override;
  IoResult<void> unlink(const fs::path& path) override;
  IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override;
  IoResult<void> rmdir(const fs::path& path) override;
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override;
  IoResult<fs::path> canonical(const fs::path& path) override;
  IoResult<std::uint64_t> free_space(const fs::path& path) override;
  // Passed on to the inner seam, counted as `open` and `link`.
  IoResult<int> open_unnamed(const fs::path& folder, mode_t mode = 0644) override;
  IoResult<void> link_unnamed(int fd, const fs::path& new_path) override;

 private:
  struct Fault {
    FileOp op;
    int nth;
    int code;  // 0 for a short write
    bool sticky;
    std::size_t max_bytes;  // short writes only
  };
  struct Verdict {
    int code = 0;               // non-zero: fail with it
    std::size_t max_bytes = 0;  // with `shorten`: pass at most this many bytes on
    bool shorten = false;
  };
  // Counts the call and says what to do with it.
  Verdict enter(FileOp op);

  mutable Mutex mutex_;
  std::map<FileOp, int> counts_ ZDZ_GUARDED_BY(mutex_);
  std::vector<FileOp> history_ ZDZ_GUARDED_BY(mutex_);
  std::vector<Fault> faults_ ZDZ_GUARDED_BY(mutex_);
};

}  // namespace zdz::files
