/*
 * Does the media library's file work through FileOps: copying in bounded pieces, creating folders
 * below a root, comparing paths and opening them without links. copy_file_synced opens both ends
 * and leaves the loop to copy_open_file, which reads piece by piece just as read_rest does. A
 * failed open_canonical is meant to be passed to resolve_instead.
 */
#include "media/media_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/page_buffer.hpp"

namespace zdz::media::mfiles {

Result<void> copy_file_synced(files::FileOps& fs, const fs::path& from, const fs::path& to, int create_flags,
                              std::size_t block) {
  auto in = files::open_owned(fs, from, O_RDONLY | O_CLOEXEC);
  if (!in) return fail(in.error());
  auto out = files::open_owned(fs, to, O_WRONLY | O_CLOEXEC | create_flags, 0644);
  if (!out) return fail(out.error());
  if (auto copied = copy_open_file(fs, in->get(), out->get(), block); !copied) return fail(copied.error());
  // Synced and closed explicitly so that late write errors are reported. After any failure the
  // partly written `to` stays for the caller to deal with.
  if (auto synced = fs.fsync(out->get()); !synced) return fail(synced.error());
  if (auto closed = out->close(); !closed) return fail(closed.error());
  return {};
}

Result<fs::path> create_folder_inside(files::FileOps& fs, const fs::path& root, const fs::path& relative,
                                      std::string_view refusal) {
  fs::path folder = root;
  for (const auto& part : relative) {
    // "a/b/" iterates as "a", "b" and an empty part, which would only append a separator.
    if (!part.empty()) folder /= part;
  }
  if (auto made =
          files::create_folders(fs, folder, files::InsideRoot{root, refusal}, files::FolderSync::kSkip);
      !made)
    return fail(made.error());
  return folder;
}

files::IoResult<void> copy_open_file(files::FileOps& fs, int in, int out, std::size_t block) {
  PageBuffer buffer(block);
  return files::read_pieces(fs, in, buffer.space(),
                            [&](std::string_view piece) { return files::write_all(fs, out, piece); });
}

files::IoResult<std::string> read_rest(files::FileOps& fs, int fd, std::size_t block) {
  std::string out;
  PageBuffer buffer(block);
  auto read = files::read_pieces(fs, fd, buffer.space(), [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

std::int64_t timespec_ns(const struct timespec& ts) {
  // Minus 1 s with 999,999,999 ns gives -1.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator of `outer`
    // Whole components are compared, so "/lib/a2" is not within "/lib/a", though its text begins
    // that way.
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

namespace {

bool plain_absolute(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return false;
  if (text.size() == 1) return true;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view part =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "/a//b" and "/a/" both yield an empty part here; "/" alone was accepted above.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

files::IoResult<files::OwnedFd> open_canonical(files::FileOps& fs, const fs::path& path, int flags) {
  // ENOSYS makes resolve_instead answer true, so an unsuitable path takes the same fallback as an
  // unsupported system.
  if (!plain_absolute(path)) return tl::unexpected(files::io_error_from_errno(ENOSYS));
  auto fd = fs.open_without_links(path, flags);
  if (!fd) return tl::unexpected(fd.error());
  return files::OwnedFd(fs, *fd);
}

bool resolve_instead(const files::IoError& error) { return error.code == ELOOP || error.code == ENOSYS; }

}  // namespace zdz::media::mfiles
