/*
 * Builds whole file operations out of single `FileOps` calls: complete reads and writes, folder
 * creation, replacement, renaming, removal and locking. Opened descriptors go into an `OwnedFd`,
 * so an early return closes them, while a temporary name on disk has to be unlinked by the failure
 * path itself. `durable_replace_with` and `StagedFile` share one order: write, fsync, close,
 * rename, then fsync the folder. Failures travel up as `IoError`, and several helpers branch on
 * its code, for example to repeat a call after EINTR or to accept a folder after EEXIST.
 */
#include "core/files_util.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace zdz::files {

namespace {

tl::unexpected<IoError> os_error(int code) { return tl::unexpected(io_error_from_errno(code)); }

// A bare name such as "a.txt" has an empty parent path, which cannot be opened as a folder, so "."
// takes its place.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Names only need to be unlikely to collide: O_EXCL settles any collision. The
// counter keeps two threads apart even if the random source fails.
std::uint64_t temp_token() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Without random bytes the process id fills the upper half, which keeps two running processes
    // apart, and the counter below separates the calls within one process.
    random = static_cast<std::uint64_t>(::getpid()) << 32;
  }
  // Multiplying by an odd constant maps different counter values to different 64-bit values, so
  // two calls that got the same `random` still get different tokens. The first call has counter 0
  // and uses `random` unchanged.
  return random ^ (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
}

// Leaves room for the decoration within the 255-byte name limit.
constexpr std::size_t kTempStemMax = 200;

fs::path temp_path_for(const fs::path& target) {
  std::string stem = target.filename().string();
  // A stem cut to 200 bytes gives at most 1 + 200 + 1 + 16 + 4 = 222 bytes with the dots, the hex
  // digits and ".tmp".
  if (stem.size() > kTempStemMax) stem.resize(kTempStemMax);
  // The token is padded to 16 lowercase digits, the form `is_replace_temp_name` tests for. For
  // "a.txt" and token 255 the name is ".a.txt.00000000000000ff.tmp". Change the two together, or
  // leftovers are no longer recognised.
  return folder_of(target) / fmt::format(".{}.{:016x}.tmp", stem, temp_token());
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Creates a fresh temporary file beside `target`.
IoResult<std::pair<fs::path, OwnedFd>> create_temp_beside(FileOps& ops, const fs::path& target, mode_t mode) {
  constexpr int kAttempts = 16;
  IoError last = io_error_from_errno(EEXIST);
  // Each round draws a new token, so a collision costs one more try. Any error but EEXIST would
  // not be cured by another name and ends the loop at once.
  for (int i = 0; i < kAttempts; ++i) {
    fs::path temp = temp_path_for(target);
    auto fd = create_new(ops, temp, mode);
    if (fd) return std::make_pair(std::move(temp), std::move(*fd));
    if (fd.error().code != EEXIST) return tl::unexpected(fd.error());
    last = fd.error();
  }
  return tl::unexpected(last);
}

// The buffer of the whole-file reads here; a caller streaming large files brings a page
// buffer of its own.
constexpr std::size_t kPieceBytes = 64 * 1024;

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) (void)close();
    ops_ = other.ops_;
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) (void)close();
}

IoResult<void> OwnedFd::close() {
  if (fd_ < 0) return {};
  // Ownership is given up before the call, so even a failed close is not repeated by the
  // destructor. By then the system may have handed the same number to another open file.
  int fd = release();
  return ops_->close(fd);
}

IoResult<OwnedFd> open_owned(FileOps& ops, const fs::path& path, int flags, mode_t mode) {
  auto fd = ops.open(path, flags, mode);
  if (!fd) return tl::unexpected(fd.error());
  return OwnedFd(ops, *fd);
}

namespace {

// Fills `buffer` through `read_some(at, size, filled)` until it is full or a call reads
// nothing; a call interrupted by a signal is made again.
template <typename ReadSome>
IoResult<std::size_t> fill_buffer(std::span<char> buffer, ReadSome&& read_some) {
  // `filled` is both the place for the next piece and the answer. For a buffer of 10, reads of 4
  // and 6 give 10; reads of 4 and 0 give 4, which tells the caller that the file ended.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read_some(buffer.data() + filled, buffer.size() - filled, filled);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

IoResult<std::size_t> read_full(FileOps& ops, int fd, std::span<char> buffer) {
  return fill_buffer(buffer, [&](char* at, std::size_t size, std::size_t) { return ops.read(fd, at, size); });
}

IoResult<std::size_t> read_full_at(FileOps& ops, int fd, std::uint64_t offset, std::span<char> buffer) {
  return fill_buffer(buffer, [&](char* at, std::size_t size, std::size_t filled) {
    // The offset moves on by what is already filled, because `pread` does not advance the
    // descriptor. After 4 bytes from offset 100 the next call reads at 104.
    return ops.pread(fd, at, size, offset + filled);
  });
}

IoResult<void> write_all(FileOps& ops, int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    auto n = ops.write(fd, data, left);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return tl::unexpected(n.error());
    }
    // Zero would loop without end, and a count above `left` would wrap the unsigned subtraction
    // below to a huge value.
    if (*n == 0 || *n > left) return os_error(EIO);
    data += *n;
    left -= *n;
  }
  return {};
}

namespace {

IoResult<std::string> read_open_file(FileOps& ops, OwnedFd& fd, std::optional<std::uint64_t> max_bytes,
                                     bool regular_only) {
  std::string content;
  auto st = ops.fstat(fd.get());
  if (!st) return tl::unexpected(st.error());
  // The type is taken from the open descriptor, not from the path, so the file that is checked is
  // the one that is read, even if the name is changed meanwhile.
  if (regular_only && !S_ISREG(st->st_mode)) return os_error(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
  // The size serves as an early refusal and a reservation, not as the length to read. A file that
  // reports 0 but has content is still read to its end.
  if (S_ISREG(st->st_mode) && st->st_size > 0) {
    auto size = static_cast<std::uint64_t>(st->st_size);
    if (max_bytes && size > *max_bytes) return os_error(EFBIG);
    content.reserve(static_cast<std::size_t>(size));
  }
  bool too_big = false;
  std::array<char, kPieceBytes> buffer{};
  auto read = read_pieces(ops, fd.get(), buffer, [&](std::string_view piece) {
    // The size seen by fstat can be stale (the file grows while we read).
    if (max_bytes && content.size() + piece.size() > *max_bytes) {
      // Returning false ends `read_pieces` as a success, so this flag is what turns the stop into
      // EFBIG. With a limit of 100 and 90 bytes held, a piece of 20 stops here and is not
      // appended.
      too_big = true;
      return false;
    }
    content.append(piece);
    return true;
  });
  if (!read) return tl::unexpected(read.error());
  if (too_big) return os_error(EFBIG);
  return content;
}

}  // namespace

IoResult<std::string> read_file(FileOps& ops, const fs::path& path, std::optional<std::uint64_t> max_bytes) {
  auto fd = open_owned(ops, path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  return read_open_file(ops, *fd, max_bytes, false);
}

IoResult<std::string> read_regular_file(FileOps& ops, const fs::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so a FIFO put in the file's place never holds the open.
  auto fd = open_owned(ops, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return tl::unexpected(fd.error());
  return read_open_file(ops, *fd, max_bytes, true);
}

IoResult<void> fsync_dir(FileOps& ops, const fs::path& dir) {
  auto fd = open_owned(ops, dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return tl::unexpected(fd.error());
  // When the sync fails, its error is the one answered, and `fd` closes the folder on the way out.
  if (auto synced = ops.fsync(fd->get()); !synced) return synced;
  return fd->close();
}

IoResult<void> fsync_parent(FileOps& ops, const fs::path& path) { return fsync_dir(ops, folder_of(path)); }

IoResult<OwnedFd> create_new(FileOps& ops, const fs::path& path, mode_t mode) {
  return open_owned(ops, path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

IoResult<void> write_sync_close(FileOps& ops, OwnedFd& fd, std::string_view bytes) {
  if (auto written = write_all(ops, fd.get(), bytes); !written) return written;
  if (auto synced = ops.fsync(fd.get()); !synced) return synced;
  return fd.close();
}

IoResult<void> write_new_file(FileOps& ops, const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_new_file(ops, path, bytes, FolderSync::kSync, mode);
}

IoResult<void> write_new_file(FileOps& ops, const fs::path& path, std::string_view bytes, FolderSync sync,
                              mode_t mode) {
  auto fd = create_new(ops, path, mode);
  // This return comes before the clean-up below, so a file that already had the name is not
  // unlinked.
  if (!fd) return tl::unexpected(fd.error());
  if (auto done = write_sync_close(ops, *fd, bytes); !done) {
    (void)fd->close();
    (void)ops.unlink(path);
    return done;
  }
  if (sync == FolderSync::kSkip) return {};
  return fsync_parent(ops, path);
}

namespace {

// Tries the deepest folder first and climbs only on ENOENT, then makes the missing ones on the way
// back. For "a/b/c" with only "a" present, the first mkdir fails, the recursion makes "a/b", and
// the second mkdir makes "a/b/c". `noted` may be null.
IoResult<void> make_folders_noting(FileOps& ops, const fs::path& dir, FolderSync sync, mode_t mode,
                                   std::vector<fs::path>* noted) {
  if (dir.empty()) return {};
  auto is_folder_now = [&](const fs::path& at) -> IoResult<void> {
    // `stat` follows links, so a link to a folder passes here, unlike in the `InsideRoot` version.
    auto st = ops.stat(at);
    if (!st) return tl::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return os_error(EEXIST);
    return {};
  };
  auto made_here = [&](const fs::path& at) -> IoResult<void> {
    // A new folder lasts only once the folder holding it is synced; otherwise a crash
    // can take it, and every file later synced inside it, away.
    if (noted) noted->push_back(at);
    if (sync == FolderSync::kSync) return fsync_parent(ops, at);
    return {};
  };
  // The common case, the parent exists, costs one call.
  auto made = ops.mkdir(dir, mode);
  if (made) return made_here(dir);
  if (made.error().code == EEXIST) return is_folder_now(dir);
  fs::path parent = dir.parent_path();
  // The parent tests end the climb: "a" has an empty parent, and "/" is its own parent and would
  // recurse for ever.
  if (made.error().code != ENOENT || parent.empty() || parent == dir) return made;
  if (auto above = make_folders_noting(ops, parent, sync, mode, noted); !above) return above;
  auto again = ops.mkdir(dir, mode);
  if (again) return made_here(dir);
  // Someone else may have made the folder since the first attempt, so the name is judged by what
  // it is now.
  if (again.error().code == EEXIST) return is_folder_now(dir);
  return again;
}

}  // namespace

IoResult<void> create_folders(FileOps& ops, const fs::path& dir, FolderSync sync, mode_t mode) {
  return make_folders_noting(ops, dir, sync, mode, nullptr);
}

IoResult<void> create_folders(FileOps& ops, const fs::path& dir, std::vector<fs::path>& made, mode_t mode) {
  return make_folders_noting(ops, dir, FolderSync::kSkip, mode, &made);
}

IoResult<void> create_folders(FileOps& ops, const fs::path& dir, const InsideRoot& inside, FolderSync sync,
                              mode_t mode) {
  const auto refused = [&]() -> IoResult<void> {
    return tl::unexpected(IoError{0, std::string(inside.refusal)});
  };
  auto step = dir.begin();
  for (const auto& part : inside.root) {
    if (part.empty()) continue;  // a trailing separator of the root
    // The comparison goes by whole components, not by characters. With root "/data/music", the
    // path "/data/music2/x" is refused because "music2" is not "music", although the text begins
    // the same.
    if (step == dir.end() || *step != part) return refused();
    ++step;
  }
  fs::path current = inside.root;
  for (; step != dir.end(); ++step) {
    if (step->empty()) continue;
    current /= *step;
    // lstat, not stat: a link on the way could lead anywhere.
    auto st = ops.lstat(current);
    // A missing name is made and needs no further check. If mkdir answers EEXIST, another process
    // was quicker, and the second lstat puts its entry through the same test as one found at
    // first, so a link put there is refused.
    if (!st && st.error().code == ENOENT) {
      auto made = ops.mkdir(current, mode);
      if (made) {
        if (sync == FolderSync::kSync) {
          if (auto synced = fsync_parent(ops, current); !synced) return synced;
        }
        continue;
      }
      if (made.error().code != EEXIST) return made;
      st = ops.lstat(current);
    }
    if (!st) return tl::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return refused();
  }
  return {};
}

IoResult<void> durable_replace(FileOps& ops, const fs::path& target, std::string_view bytes, mode_t mode) {
  ReplaceOptions options;
  options.mode = mode;
  auto done = durable_replace_with(ops, target, bytes, options);
  // The step is dropped here; callers that need to know whether the target was already replaced
  // use `durable_replace_with`.
  if (!done) return tl::unexpected(std::move(done.error().error));
  return {};
}

namespace {

// Whether the file holds exactly `expected`, read piece by piece against the bytes in
// memory: a large file is not copied a second time to be compared.
IoResult<bool> file_holds(FileOps& ops, const fs::path& path, std::string_view expected) {
  auto fd = open_owned(ops, path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  auto st = ops.fstat(fd->get());
  if (!st) return tl::unexpected(st.error());
  // A regular file of another size cannot match, so it is answered without reading.
  if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) != expected.size()) return false;
  std::size_t at = 0;
  bool differs = false;
  std::array<char, kPieceBytes> buffer{};
  auto read = read_pieces(ops, fd->get(), buffer, [&](std::string_view piece) {
    // The length is tested first, so `memcmp` does not run past the end of `expected`. With 100
    // bytes expected and 90 matched, a piece of 20 exceeds the 10 left and counts as a difference.
    if (piece.size() > expected.size() - at ||
        std::memcmp(piece.data(), expected.data() + at, piece.size()) != 0) {
      differs = true;
      return false;
    }
    at += piece.size();
    return true;
  });
  if (!read) return tl::unexpected(read.error());
  // `at` falls short when the file ended early, even though every piece that was read matched.
  return !differs && at == expected.size();
}

}  // namespace

tl::expected<void, ReplaceFailure> durable_replace_with(FileOps& ops, const fs::path& target,
                                                        std::string_view bytes,
                                                        const ReplaceOptions& options) {
  auto failed = [](ReplaceStep step, IoError error) {
    return tl::unexpected(ReplaceFailure{step, std::move(error)});
  };
  fs::path temp_path;
  OwnedFd fd;
  if (options.temp) {
    // O_EXCL refuses whatever has the name; O_TRUNC reuses a file left there by an earlier run.
    const int flags = O_WRONLY | O_CREAT | (options.create_new ? O_EXCL : O_TRUNC);
    auto opened = open_owned(ops, *options.temp, flags, options.mode);
    if (!opened) return failed(ReplaceStep::kCreate, opened.error());
    temp_path = *options.temp;
    fd = std::move(*opened);
  } else {
    auto temp = create_temp_beside(ops, target, options.mode);
    if (!temp) return failed(ReplaceStep::kCreate, temp.error());
    temp_path = std::move(temp->first);
    fd = std::move(temp->second);
  }
  // For failures after the temporary file exists and before it is renamed. The close does nothing
  // if `write_sync_close` already closed the descriptor, and the results of the clean-up are
  // ignored so that the first error reaches the caller.
  auto abandon = [&](ReplaceStep step, IoError error) {
    (void)fd.close();
    (void)ops.unlink(temp_path);
    return failed(step, std::move(error));
  };
  if (auto done = write_sync_close(ops, fd, bytes); !done) return abandon(ReplaceStep::kWrite, done.error());
  if (options.verify) {
    // Runs after the close and opens the file again by its path, since `fd` was opened for writing
    // only.
    auto same = file_holds(ops, temp_path, bytes);
    if (!same) return abandon(ReplaceStep::kReadBack, same.error());
    if (!*same) return abandon(ReplaceStep::kVerify, IoError{0, std::string(kReadBackDiffers)});
  }
  if (auto renamed = ops.rename(temp_path, target); !renamed)
    return abandon(ReplaceStep::kRename, renamed.error());
  // Uses `failed`, not `abandon`: the rename has taken the temporary name away, so there is
  // nothing left to unlink.
  if (auto synced = fsync_parent(ops, target); !synced)
    return failed(ReplaceStep::kSyncFolder, synced.error());
  return {};
}

bool is_replace_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 16;
  // "." + at least one byte of stem + "." + 16 hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size()) return false;
  if (name.front() != '.' || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view hex = name.substr(name.size() - kSuffix.size() - kHex, kHex);
  for (char c : hex) {
    if (!is_hex_digit(c)) return false;
  }
  // In that 23-character name the index is 23 - 4 - 16 - 1 = 2, the dot between stem and digits.
  return name[name.size() - kSuffix.size() - kHex - 1] == '.';
}

IoResult<void> rename_noreplace_by_link(FileOps& ops, const fs::path& from, const fs::path& to,
                                        int refused_code) {
  // The link comes first because it fails when `to` exists, which is what keeps an existing file
  // from being replaced. `from` is removed only after the second name is in place.
  if (auto linked = ops.link(from, to); !linked) {
    if (linked.error().code == EPERM) return os_error(refused_code);
    return linked;
  }
  return ops.unlink(from);
}

namespace {

IoResult<void> rename_as(FileOps& ops, const fs::path& from, const fs::path& to, Overwrite overwrite) {
  return overwrite == Overwrite::kAllow ? ops.rename(from, to) : ops.rename_noreplace(from, to);
}

// The folder syncs that make a done rename last: the target's folder, and the source's
// when it is another.
IoResult<void> sync_renamed(FileOps& ops, const fs::path& from, const fs::path& to) {
  // Normalising lets "a/./b" and "a/b" count as one folder, which is then synced once. It works on
  // the text alone, so a folder reached through a link counts as another and gets a second sync.
  fs::path to_dir = folder_of(to).lexically_normal();
  fs::path from_dir = folder_of(from).lexically_normal();
  if (auto synced = fsync_dir(ops, to_dir); !synced) return synced;
  if (from_dir != to_dir) return fsync_dir(ops, from_dir);
  return {};
}

}  // namespace

IoResult<void> durable_rename(FileOps& ops, const fs::path& from, const fs::path& to, Overwrite overwrite) {
  if (auto renamed = rename_as(ops, from, to, overwrite); !renamed) return renamed;
  return sync_renamed(ops, from, to);
}

IoResult<StagedFile> StagedFile::create(FileOps& ops, fs::path temp, int create_flags, mode_t mode) {
  auto fd = open_owned(ops, temp, O_WRONLY | O_CREAT | create_flags, mode);
  if (!fd) return tl::unexpected(fd.error());
  return StagedFile(ops, std::move(*fd), std::move(temp));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : ops_(other.ops_),
      fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      finished_(other.finished_),
      committed_(other.committed_) {
  // A moved-from path is not guaranteed to be empty, so this flag, not `temp_`, keeps the source's
  // destructor from unlinking the file the new object owns.
  other.moved_from_ = true;
}

IoResult<void> StagedFile::write(std::string_view bytes) { return write_all(*ops_, fd_.get(), bytes); }

IoResult<void> StagedFile::finish() {
  // `commit` calls this again after a caller has finished the file to check it. The descriptor is
  // closed by then, and another fsync on it would fail.
  if (finished_) return {};
  if (auto synced = ops_->fsync(fd_.get()); !synced) return synced;
  if (auto closed = fd_.close(); !closed) return closed;
  finished_ = true;
  return {};
}

IoResult<void> StagedFile::commit(const fs::path& target, Overwrite overwrite) {
  if (auto done = finish(); !done) {
    (void)discard();
    // The result of the discard is ignored, so the caller gets the error that stopped the commit.
    return done;
  }
  if (auto renamed = rename_as(*ops_, temp_, target, overwrite); !renamed) {
    (void)discard();
    return renamed;
  }
  // Set before the folder sync, so a failure there still reports `committed()` and a later
  // `discard` does nothing.
  committed_ = true;
  return sync_renamed(*ops_, temp_, target);
}

IoResult<void> StagedFile::discard() {
  if (moved_from_ || committed_ || temp_.empty()) return {};
  (void)fd_.close();
  auto removed = ops_->unlink(temp_);
  // Cleared even when the unlink failed: the removal is tried once, and the destructor does not
  // repeat it.
  temp_.clear();
  return removed;
}

IoResult<bool> is_real_directory(FileOps& ops, const fs::path& path) {
  auto st = ops.lstat(path);
  if (!st) {
    // ENOTDIR means that an earlier component is not a folder, so nothing can exist at `path`, and
    // the answer is false as for a missing name.
    if (st.error().code == ENOENT || st.error().code == ENOTDIR) return false;
    return tl::unexpected(st.error());
  }
  return S_ISDIR(st->st_mode);
}

IoResult<void> refuse_link(FileOps& ops, const fs::path& path) {
  auto st = ops.lstat(path);
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return tl::unexpected(st.error());
  }
  if (S_ISLNK(st->st_mode)) return os_error(ELOOP);
  return {};
}

IoResult<void> remove_recursively(FileOps& ops, const fs::path& path, RemoveErrors errors) {
  // `lstat` describes the link itself, where `stat` would report its target and the ELOOP below
  // could not be reached for it.
  auto st = ops.lstat(path);
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return tl::unexpected(st.error());
  }
  // A link planted anywhere below is removed as a name; what it points to is never
  // entered, so nothing outside the folder can be deleted through it.
  if (!S_ISDIR(st->st_mode)) return ops.unlink(path);
  // Starts out as success, so a true value means that nothing has failed yet.
  IoResult<void> first_failure;
  // Keeps the first failure and answers whether to stop now. Under kKeepGoing it answers false
  // even for a failure, so the loop goes on and the error waits in `first_failure`.
  auto failed = [&](IoResult<void> step) {
    const bool bad = !step;
    if (bad && first_failure) first_failure = std::move(step);
    return bad && errors == RemoveErrors::kStop;
  };
  auto entries = ops.list_dir(path);
  if (!entries) {
    // Under kKeepGoing an unreadable folder still gets its rmdir below, which succeeds if the
    // folder is empty; the listing error is answered all the same.
    if (failed(tl::unexpected(entries.error()))) return first_failure;
  } else {
    for (const auto& entry : *entries) {
      if (failed(remove_recursively(ops, path / entry.name, errors))) return first_failure;
    }
  }
  (void)failed(ops.rmdir(path));
  return first_failure;
}

bool changed_before(const struct stat& st, std::chrono::system_clock::time_point before) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The comparison is strict: an entry modified exactly at `before` does not count as older and is
  // kept by `remove_own_leftovers`.
  return changed < before;
}

IoResult<void> remove_own_leftovers(FileOps& ops, const fs::path& folder,
                                    const std::function<bool(std::string_view name, bool is_folder)>& is_own,
                                    std::chrono::system_clock::time_point older_than) {
  auto entries = ops.list_dir(folder);
  if (!entries) {
    if (entries.error().code == ENOENT) return {};
    return tl::unexpected(entries.error());
  }
  IoResult<void> first_failure;
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    auto st = ops.lstat(path);
    // An entry that can no longer be examined, for example because it vanished after the listing,
    // is passed over without counting as a failure.
    if (!st || S_ISLNK(st->st_mode)) continue;
    const bool is_folder = S_ISDIR(st->st_mode);
    if (!is_folder && !S_ISREG(st->st_mode)) continue;
    if (!is_own(entry.name, is_folder) || !changed_before(*st, older_than)) continue;
    // Uses the default kStop, so a failure ends the removal inside this entry, while the loop goes
    // on to the next one.
    auto removed = remove_recursively(ops, path);
    if (!removed && first_failure) first_failure = removed;
  }
  return first_failure;
}

IoResult<void> remove_replace_temp_leftovers(FileOps& ops, const fs::path& folder,
                                             std::chrono::system_clock::time_point older_than) {
  return remove_own_leftovers(
      ops, folder,
      [](std::string_view name, bool is_folder) { return !is_folder && is_replace_temp_name(name); },
      older_than);
}

IoResult<FileLock> FileLock::acquire(FileOps& ops, const fs::path& path) {
  auto fd = open_owned(ops, path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!fd) return tl::unexpected(fd.error());
  // If the lock fails, the local `fd` closes the file; on success it moves into the `FileLock`,
  // whose lifetime then decides how long the lock is held.
  if (auto locked = ops.flock(fd->get(), LOCK_EX); !locked) return tl::unexpected(locked.error());
  return FileLock(std::move(*fd));
}

IoResult<std::optional<FileLock>> FileLock::try_acquire(FileOps& ops, const fs::path& path) {
  auto fd = open_owned(ops, path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!fd) return tl::unexpected(fd.error());
  if (auto locked = ops.flock(fd->get(), LOCK_EX | LOCK_NB); !locked) {
    // Being held elsewhere is a normal answer here, not an error. Closing this call's own
    // descriptor leaves the holder's lock alone, because that lock belongs to another open of the
    // file.
    if (locked.error().code == EWOULDBLOCK) return std::optional<FileLock>();
    return tl::unexpected(locked.error());
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

// Closing the descriptor is what drops the lock. A second call does nothing, since
// `OwnedFd::close` returns at once when it holds no descriptor.
void FileLock::release() { (void)fd_.close(); }

}  // namespace zdz::files
