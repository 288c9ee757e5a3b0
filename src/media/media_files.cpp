#include "media/media_files.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zdz::media::mfiles {

Result<void> create_directories(files::FileOps& fs, const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    if (part.empty()) continue;
    current /= part;
    auto st = fs.stat(current);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return fail(files::io_error_from_errno(ENOTDIR).message);
      continue;
    }
    if (st.error().code != ENOENT) return fail(st.error().message);
    auto made = fs.mkdir(current);
    if (made) {
      // A new folder lasts only once its parent's entries do.
      if (auto synced = files::fsync_parent(fs, current); !synced) return fail(synced.error().message);
      continue;
    }
    if (made.error().code != EEXIST) return fail(made.error().message);
    auto again = fs.stat(current);
    if (!again) return fail(again.error().message);
    if (!S_ISDIR(again->st_mode)) return fail(files::io_error_from_errno(ENOTDIR).message);
  }
  return {};
}

Result<fs::path> create_folder_inside(files::FileOps& fs, const fs::path& root, const fs::path& relative,
                                      std::string_view refusal) {
  fs::path current = root;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    current /= part;
    auto st = fs.lstat(current);
    if (!st && st.error().code == ENOENT) {
      auto made = fs.mkdir(current);
      if (made) continue;
      if (made.error().code != EEXIST) return fail(made.error().message);
      st = fs.lstat(current);
    }
    if (!st) return fail(st.error().message);
    if (!S_ISDIR(st->st_mode)) return fail(std::string(refusal));
  }
  return current;
}

files::IoResult<std::string> read_rest(files::FileOps& fs, int fd, std::size_t block) {
  std::string out;
  std::string buffer(block, '\0');
  for (;;) {
    auto got = fs.read(fd, buffer.data(), buffer.size());
    if (!got) {
      if (got.error().code == EINTR) continue;
      return tl::unexpected(got.error());
    }
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

Result<void> replace_through_temp(files::FileOps& fs, const fs::path& target, const fs::path& temp,
                                  std::string_view bytes) {
  auto abandon = [&](const files::IoError& error) -> Result<void> {
    (void)fs.unlink(temp);
    return fail(error.message);
  };
  auto fd = files::open_owned(fs, temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fd.error().message);
  if (auto wrote = files::write_all(fs, fd->get(), bytes); !wrote) {
    (void)fd->close();
    return abandon(wrote.error());
  }
  // A failed fsync loses this write: the next save writes the file afresh.
  if (auto synced = fs.fsync(fd->get()); !synced) {
    (void)fd->close();
    return abandon(synced.error());
  }
  if (auto closed = fd->close(); !closed) return abandon(closed.error());
  if (auto renamed = fs.rename(temp, target); !renamed) return abandon(renamed.error());
  if (auto synced = files::fsync_parent(fs, target); !synced) return fail(synced.error().message);
  return {};
}

std::int64_t timespec_ns(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace zdz::media::mfiles
