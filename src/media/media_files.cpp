#include "media/media_files.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zdz::media::mfiles {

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
