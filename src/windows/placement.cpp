// Viewer placement memory: one small file per window label in `viewer-windows` of the
// local folder. Reading and saving never fail: whatever goes wrong gives no placement or
// writes nothing. The file is rewritten in place on every move (no temporary file), as
// a torn write does not parse and the next move writes it whole again.
//
// The folder is the user's: whatever else sits at a label's name is left alone. The
// file is opened without following a link (a link's target would be read or
// overwritten, a dangling one's created) and without waiting for a pipe's other end
// (the main thread saves on every move), and only a regular file is read or written.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace {

constexpr std::string_view kPlacementFolder = "viewer-windows";
// A placement is a few dozen bytes; anything this large is not one.
constexpr std::uint64_t kMaxPlacementBytes = 4096;
constexpr std::int64_t kCornerSlack = 100;

struct PlacementRecord {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  static Result<PlacementRecord> read_json(const json::Source& source) {
    PlacementRecord r;
    json::RecordReader reader(source, "Rect", {.form = json::Form::kObjectOrArray});
    reader.field("x", r.x).field("y", r.y).field("w", r.w).field("h", r.h);
    return reader.finish(r);
  }
};

std::int64_t saturate(std::int64_t v) {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

// The label's file, opened as the header says; ENOENT for a missing one (when not
// creating), EINVAL for anything but a regular file.
files::IoResult<files::OwnedFd> open_placement(files::FileOps& fs, const std::filesystem::path& path,
                                               int flags) {
  auto fd = files::open_owned(fs, path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fd;
  auto st = fs.fstat(fd->get());
  if (!st) return tl::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return tl::unexpected(files::io_error_from_errno(EINVAL));
  return fd;
}

}  // namespace

std::optional<Rect> parse_placement(std::string_view bytes) {
  auto record = json::read_record<PlacementRecord>(bytes);
  if (!record) return std::nullopt;
  return Rect{record->x, record->y, record->w, record->h};
}

std::string placement_text(const Rect& rect) {
  return "{\"x\":" + std::to_string(rect.x) + ",\"y\":" + std::to_string(rect.y) +
         ",\"w\":" + std::to_string(rect.w) + ",\"h\":" + std::to_string(rect.h) + "}";
}

bool placement_on_monitors(const Rect& rect, const std::vector<desktop::Monitor>& monitors) {
  for (const desktop::Monitor& m : monitors) {
    const std::int64_t left = m.position.x;
    const std::int64_t top = m.position.y;
    if (left < saturate(std::int64_t{rect.x} + kCornerSlack) &&
        top < saturate(std::int64_t{rect.y} + kCornerSlack) && rect.x < saturate(left + m.size.width) &&
        rect.y < saturate(top + m.size.height)) {
      return true;
    }
  }
  return false;
}

std::optional<Rect> viewer_placement_store(desktop::App& app, std::string_view label) {
  detail::Neighbours n = detail::neighbours(app);
  auto folder = n.local_folder(app);
  if (!folder) return std::nullopt;
  auto file = open_placement(*n.files, *folder / kPlacementFolder / (std::string(label) + ".json"), O_RDONLY);
  if (!file) return std::nullopt;
  std::string bytes(kMaxPlacementBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto got = n.files->read(file->get(), bytes.data() + have, bytes.size() - have);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    have += *got;
  }
  if (have > kMaxPlacementBytes) return std::nullopt;
  bytes.resize(have);
  auto rect = parse_placement(bytes);
  if (!rect) return std::nullopt;
  auto monitors = app.monitors();
  if (!monitors || !placement_on_monitors(*rect, *monitors)) return std::nullopt;
  return Rect{rect->x, rect->y, std::max(rect->w, kPlacementMinWidth),
              std::max(rect->h, kPlacementMinHeight)};
}

void save_viewer_placement(desktop::Window& window) {
  auto fullscreen = window.is_fullscreen();
  auto maximized = window.is_maximized();
  auto minimized = window.is_minimized();
  auto resizable = window.is_resizable();
  if (!fullscreen || !maximized || !minimized || !resizable) return;
  if (*fullscreen || *maximized || *minimized || !*resizable) return;
  auto position = window.outer_position();
  auto size = window.inner_size();
  desktop::App& app = window.app();
  detail::Neighbours n = detail::neighbours(app);
  auto folder = n.local_folder(app);
  if (!folder) return;
  std::filesystem::path dir = *folder / kPlacementFolder;
  if (!files::create_folders(*n.files, dir, files::FolderSync::kSkip)) return;
  if (!position || !size) return;
  if (size->width < kPlacementMinWidth || size->height < kPlacementMinHeight) return;
  Rect rect{position->x, position->y, size->width, size->height};
  // Emptied only once it is known to be the label's own regular file.
  auto file = open_placement(*n.files, dir / (window.label() + ".json"), O_WRONLY | O_CREAT);
  if (!file || !n.files->ftruncate(file->get(), 0)) return;
  (void)files::write_all(*n.files, file->get(), placement_text(rect));
}

}  // namespace zdz::windows
