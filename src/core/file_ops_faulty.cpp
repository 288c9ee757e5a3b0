/*
 * Wraps another file seam so that chosen operations fail or write short at a chosen call number.
 * Faults are queued first; each operation overridden here then asks `enter` for a verdict, which
 * numbers the call, records it and matches it against the queued faults. The operation either
 * returns the injected error or hands its arguments to the inner seam. Counts, history and faults
 * share one mutex, held only while they are read or changed, so a slow inner call does not block
 * other threads here.
 */
#include "core/file_ops_faulty.hpp"

#include <algorithm>

#include "core/sync.hpp"

namespace zdz::files {

std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::kOpen:
      return "open";
    case FileOp::kClose:
      return "close";
    case FileOp::kRead:
      return "read";
    case FileOp::kPread:
      return "pread";
    case FileOp::kWrite:
      return "write";
    case FileOp::kFsync:
      return "fsync";
    case FileOp::kFtruncate:
      return "ftruncate";
    case FileOp::kFstat:
      return "fstat";
    case FileOp::kFlock:
      return "flock";
    case FileOp::kStat:
      return "stat";
    case FileOp::kLstat:
      return "lstat";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRenameNoreplace:
      return "rename_noreplace";
    case FileOp::kLink:
      return "link";
    case FileOp::kUnlink:
      return "unlink";
    case FileOp::kMkdir:
      return "mkdir";
    case FileOp::kRmdir:
      return "rmdir";
    case FileOp::kListDir:
      return "list_dir";
    case FileOp::kCanonical:
      return "canonical";
    case FileOp::kFreeSpace:
      return "free_space";
    case FileOp::kAny:
      return "any";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler's
  // switch warnings can point out an enumerator that lacks a name.
  return "?";
}

// `nth` counts from construction or `reset()`, not from this call: after three reads, a fault for
// read 2 can no longer fire. `code` must be non-zero, because `enter` takes 0 as the mark of a
// short write.
void FaultyFileOps::fail_call(FileOp op, int nth, int code) {
  MutexLock lock(mutex_);
  faults_.push_back(Fault{op, nth, code, false, 0});
}

void FaultyFileOps::fail_from(FileOp op, int nth, int code) {
  MutexLock lock(mutex_);
  faults_.push_back(Fault{op, nth, code, true, 0});
}

// The zero code is what makes `enter` treat this entry as a limit rather than an error.
void FaultyFileOps::short_write(int nth, std::size_t max_bytes) {
  MutexLock lock(mutex_);
  faults_.push_back(Fault{FileOp::kWrite, nth, 0, false, max_bytes});
}

void FaultyFileOps::reset() {
  MutexLock lock(mutex_);
  counts_.clear();
  history_.clear();
  faults_.clear();
}

// `FileOp::kAny` gives the total, since `enter` keeps it under its own key. An operation not
// called yet has no entry and counts as 0.
int FaultyFileOps::calls(FileOp op) const {
  MutexLock lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on making
// calls.
std::vector<FileOp> FaultyFileOps::history() const {
  MutexLock lock(mutex_);
  return history_;
}

FaultyFileOps::Verdict FaultyFileOps::enter(FileOp op) {
  MutexLock lock(mutex_);
  // Counting comes before matching, so the first call is number 1 and a call that is about to fail
  // still takes a number.
  int nth = ++counts_[op];
  int nth_any = ++counts_[FileOp::kAny];
  history_.push_back(op);
  Verdict verdict;
  for (const Fault& fault : faults_) {
    if (fault.op != op && fault.op != FileOp::kAny) continue;
    // After open, write, write, the last call has `nth` 2 and `nth_any` 3, so a fault on write 2
    // and one on any call 3 both hit it.
    int n = fault.op == FileOp::kAny ? nth_any : nth;
    bool hit = fault.sticky ? n >= fault.nth : n == fault.nth;
    if (!hit) continue;
    // The first matching error in queue order wins, and it also overrides a short write matched
    // earlier in the loop.
    if (fault.code != 0) {
      verdict.code = fault.code;
      return verdict;
    }
    if (op == FileOp::kWrite) {
      // The smallest of several limits holds: 5 and then 3 give 3. `shorten` tells the first limit
      // from the default `max_bytes` of 0, which would otherwise win every `min`.
      verdict.max_bytes = verdict.shorten ? std::min(verdict.max_bytes, fault.max_bytes) : fault.max_bytes;
      verdict.shorten = true;
    }
  }
  return verdict;
}

namespace {
tl::unexpected<IoError> injected(int code) { return tl::unexpected(io_error_from_errno(code)); }
}  // namespace

// Each call: count it, fail it when a fault says so, else pass it on.
#define ZDZ_FAULTY_CALL(op, forward)                      \
  do {                                                    \
    Verdict verdict = enter(op);                          \
    if (verdict.code != 0) return injected(verdict.code); \
    return forward;                                       \
  } while (false)

// The macro pastes the forwarding expression after the verdict check, so an injected failure
// leaves it unevaluated.
IoResult<int> FaultyFileOps::open(const fs::path& path, int flags, mode_t mode) {
  ZDZ_FAULTY_CALL(FileOp::kOpen, inner().open(path, flags, mode));
}
IoResult<void> FaultyFileOps::close(int fd) {
  Verdict verdict = enter(FileOp::kClose);
  // Closing first keeps an injected error from leaking the descriptor. That error then replaces
  // the inner result, whatever it was.
  auto closed = inner().close(fd);
  if (verdict.code != 0) return injected(verdict.code);
  return closed;
}
IoResult<std::size_t> FaultyFileOps::read(int fd, void* buffer, std::size_t size) {
  ZDZ_FAULTY_CALL(FileOp::kRead, inner().read(fd, buffer, size));
}
IoResult<std::size_t> FaultyFileOps::pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  ZDZ_FAULTY_CALL(FileOp::kPread, inner().pread(fd, buffer, size, offset));
}
IoResult<std::size_t> FaultyFileOps::write(int fd, const void* data, std::size_t size) {
  Verdict verdict = enter(FileOp::kWrite);
  if (verdict.code != 0) return injected(verdict.code);
  // A limit only lowers the size: with 3, a write of 10 passes on 3 bytes and a write of 2 stays
  // 2. The caller sees the inner seam's own count.
  if (verdict.shorten) size = std::min(size, verdict.max_bytes);
  return inner().write(fd, data, size);
}
IoResult<void> FaultyFileOps::fsync(int fd) { ZDZ_FAULTY_CALL(FileOp::kFsync, inner().fsync(fd)); }
IoResult<void> FaultyFileOps::ftruncate(int fd, std::uint64_t size) {
  ZDZ_FAULTY_CALL(FileOp::kFtruncate, inner().ftruncate(fd, size));
}
IoResult<struct stat> FaultyFileOps::fstat(int fd) { ZDZ_FAULTY_CALL(FileOp::kFstat, inner().fstat(fd)); }
IoResult<void> FaultyFileOps::flock(int fd, int operation) {
  ZDZ_FAULTY_CALL(FileOp::kFlock, inner().flock(fd, operation));
}
IoResult<struct stat> FaultyFileOps::stat(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kStat, inner().stat(path));
}
IoResult<struct stat> FaultyFileOps::lstat(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kLstat, inner().lstat(path));
}
IoResult<void> FaultyFileOps::rename(const fs::path& from, const fs::path& to) {
  ZDZ_FAULTY_CALL(FileOp::kRename, inner().rename(from, to));
}
IoResult<void> FaultyFileOps::rename_noreplace(const fs::path& from, const fs::path& to) {
  ZDZ_FAULTY_CALL(FileOp::kRenameNoreplace, inner().rename_noreplace(from, to));
}
IoResult<void> FaultyFileOps::link(const fs::path& existing, const fs::path& new_path) {
  ZDZ_FAULTY_CALL(FileOp::kLink, inner().link(existing, new_path));
}
IoResult<void> FaultyFileOps::unlink(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kUnlink, inner().unlink(path));
}
IoResult<void> FaultyFileOps::mkdir(const fs::path& path, mode_t mode) {
  ZDZ_FAULTY_CALL(FileOp::kMkdir, inner().mkdir(path, mode));
}
IoResult<void> FaultyFileOps::rmdir(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kRmdir, inner().rmdir(path));
}
IoResult<std::vector<DirEntry>> FaultyFileOps::list_dir(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kListDir, inner().list_dir(path));
}
IoResult<fs::path> FaultyFileOps::canonical(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kCanonical, inner().canonical(path));
}
IoResult<std::uint64_t> FaultyFileOps::free_space(const fs::path& path) {
  ZDZ_FAULTY_CALL(FileOp::kFreeSpace, inner().free_space(path));
}

// Shares its numbering with `open`: one `open` followed by this call makes this the second
// `kOpen`.
IoResult<int> FaultyFileOps::open_unnamed(const fs::path& folder, mode_t mode) {
  ZDZ_FAULTY_CALL(FileOp::kOpen, inner().open_unnamed(folder, mode));
}
IoResult<void> FaultyFileOps::link_unnamed(int fd, const fs::path& new_path) {
  ZDZ_FAULTY_CALL(FileOp::kLink, inner().link_unnamed(fd, new_path));
}

#undef ZDZ_FAULTY_CALL

}  // namespace zdz::files
