// Paths inside a library and the staged, verified copy that repair and import share.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.hpp"
#include "core/files_util.hpp"
#include "core/page_buffer.hpp"
#include "core/uuid.hpp"
#include "music/messages.hpp"
#include "music/music_internal.hpp"

namespace zdz::music::detail {

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

// Device and inode reveal another file under the same name, size and modification time a rewrite
// in place. The change time is left out, so new permissions or another hard link alone do not
// count as a changed source.
bool same_source(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Comparing whole components keeps `/m/lib2/a` out of `/m/lib`, which a comparison of text
// prefixes would let in. The root itself counts as inside. No link is followed here.
bool is_inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // the empty last component of a root ending in "/"
    // A file path that ends before the root does is outside it.
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

Result<fs::path> check_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\')
    return fail(std::string(kInvalidLibraryPath));
  // Refuses a drive prefix such as `C:x`, and with it every name whose second character is a
  // colon.
  if (text.size() >= 2 && text[1] == ':') return fail(std::string(kInvalidLibraryPath));
  fs::path out;
  std::size_t start = 0;
  // Takes one component per round. `a\b/c.mp4` gives `a/b/c.mp4`; `a//b` fails on the empty middle
  // part; for `a/b/` the last round starts at the end of the text and finds the empty file name.
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) {
      // Only the last component may be empty: a path that names a folder.
      if (end == std::string_view::npos) return fail(std::string(kMissingFilename));
      return fail(std::string(kInvalidLibraryPath));
    }
    // `..` could climb out of the library, and a NUL would cut the name short in a system call.
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      return fail(std::string(kInvalidLibraryPath));
    out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Cuts to whole milliseconds: 12 s and 345,678,901 ns give 12,345. A time before 1970 becomes 0
// instead of wrapping to a huge unsigned number.
std::uint64_t modified_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

std::uint64_t changed_ns_of(const struct stat& st) {
  if (st.st_ctim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

bool is_mount_point(files::FileOps& fs, const fs::path& folder) {
  auto self = fs.stat(folder);
  auto parent = fs.stat(folder / "..");
  if (!self || !parent) return false;
  // The inode test matters when both are on one device: it recognises `/`, whose parent is itself.
  // A folder that cannot be examined answers false.
  return self->st_dev != parent->st_dev || self->st_ino == parent->st_ino;
}

// One insert both asks and marks under the lock, so of two threads asking for the same file just
// one gets true.
bool SweptFiles::first_time(const fs::path& file) {
  MutexLock lock(mutex_);
  return swept_.insert(file).second;
}

void sweep_replace_temporaries_once(SweptFiles& swept, files::FileOps& fs, const fs::path& folder,
                                    std::string_view file_name) {
  // The file is marked before the folder is listed, so a failed listing is not tried again with
  // the same `swept`.
  if (!swept.first_time(folder / file_name)) return;
  auto listed = fs.list_dir(folder);
  if (!listed) return;
  const std::string prefix = "." + std::string(file_name) + ".";
  for (const auto& entry : *listed) {
    // Both tests are needed: the prefix ties the entry to this file, the second tells a replace's
    // temporary from another dot-file that starts alike.
    if (entry.is_dir || !entry.name.starts_with(prefix) || !files::is_replace_temp_name(entry.name)) continue;
    (void)fs.unlink(folder / entry.name);
  }
}

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified_s = st.st_mtim.tv_sec;
  stamp.modified_ns = st.st_mtim.tv_nsec;
  stamp.changed_s = st.st_ctim.tv_sec;
  stamp.changed_ns = st.st_ctim.tv_nsec;
  return stamp;
}

// One pass writes and hashes the same pieces, so the hash describes the copy even if the source
// changes meanwhile. Such a change is not an error here: the caller must look at `source_changed`
// before it commits.
files::IoResult<StagedCopy> stage_copy(files::FileOps& fs, const fs::path& source, const fs::path& folder) {
  auto in = files::open_owned(fs, source, O_RDONLY);
  if (!in) return tl::unexpected(in.error());
  auto before = fs.fstat(in->get());
  if (!before) return tl::unexpected(before.error());
  // Anything but a regular file is reported as EISDIR, a pipe or device too.
  if (!S_ISREG(before->st_mode)) return tl::unexpected(files::io_error_from_errno(EISDIR));

  // Not the final name with more on it: a legal final name near the 255-byte limit
  // would leave no room.
  auto out = files::StagedFile::create(fs, folder / fmt::format(".{}.part", new_uuid_v4_text()));
  if (!out) return tl::unexpected(out.error());
  StagedCopy staged{std::move(*out)};

  PageBuffer buffer(kCopyBlock);
  crypto::Sha256 sha;
  auto copied = files::read_pieces(fs, in->get(), buffer.space(), [&](std::string_view chunk) {
    auto written = staged.file.write(chunk);
    // A failed write goes back before the piece is hashed or counted.
    if (!written) return written;
    sha.update(chunk);
    staged.bytes += chunk.size();
    return written;
  });
  if (!copied) return tl::unexpected(copied.error());
  if (auto done = staged.file.finish(); !done) return tl::unexpected(done.error());
  staged.sha256 = sha.finish_hex();

  // The open file kept its size and time, and the name still leads to it.
  auto after = fs.fstat(in->get());
  auto named = fs.stat(source);
  // `after` shows a rewrite of the open file, `named` another file put under its name. Failing to
  // look again counts as a change.
  staged.source_changed = !after || !named || !same_source(*before, *after) ||
                          !same_source(*before, *named) ||
                          staged.bytes != static_cast<std::uint64_t>(before->st_size);
  return staged;
}

}  // namespace zdz::music::detail
