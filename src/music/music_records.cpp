// The records of the music library, its file, and the fingerprints of media files.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "media/media.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

constexpr std::size_t kQuickBlock = 65536;
// A library file this large is no file this program wrote.
constexpr std::uint64_t kMaxLibrariesFileBytes = 256ull * 1024 * 1024;

files::IoResult<void> pread_exact(files::FileOps& fs, int fd, std::span<char> out, std::uint64_t offset) {
  auto got = files::read_full_at(fs, fd, offset, out);
  if (!got) return tl::unexpected(got.error());
  // A file cut short while it is read is a file that changed.
  if (*got < out.size()) return tl::unexpected(files::IoError{0, std::string(kFileChangedWhileReading)});
  return {};
}

Result<std::string> quick_fingerprint(files::FileOps& fs, const fs::path& path) {
  auto fd = files::open_owned(fs, path, O_RDONLY);
  if (!fd) return fail(kFingerprintFailed, fd.error());
  auto st = fs.fstat(fd->get());
  if (!st) return fail(kFingerprintFailed, st.error());
  if (!S_ISREG(st->st_mode))
    return fail(std::string(kFingerprintFailed) + files::io_error_from_errno(EISDIR).message);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  crypto::Sha256 sha;
  std::uint8_t size_bytes[8];
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  sha.update(std::span<const std::uint8_t>(size_bytes, 8));
  std::vector<char> block(kQuickBlock);
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kQuickBlock));
  if (auto read = pread_exact(fs, fd->get(), std::span<char>(block.data(), head), 0); !read)
    return fail(kFingerprintFailed, read.error());
  sha.update(std::string_view(block.data(), head));
  if (size > kQuickBlock) {
    if (auto read = pread_exact(fs, fd->get(), block, size - kQuickBlock); !read)
      return fail(kFingerprintFailed, read.error());
    sha.update(std::string_view(block.data(), kQuickBlock));
  }
  return sha.finish_hex();
}

// ---- records ----

// A path's exact bytes: the readable text, or the bytes key beside it when there is one.
Result<void> exact_path(std::string& path, const std::optional<std::string>& bytes, std::string_view key) {
  if (!bytes) return {};
  auto decoded = base64_decode(*bytes);
  if (!decoded) return fail(fmt::format("invalid value for `{}`: not base64", key));
  path.assign(decoded->begin(), decoded->end());
  return {};
}

// The base64 of a path that is not UTF-8, for the bytes key beside its readable text.
std::optional<std::string> bytes_unless_text(const std::string& path) {
  if (text::is_valid_utf8(path)) return std::nullopt;
  return base64_encode(path);
}

}  // namespace

Result<Track> Track::read_json(const json::Source& source) {
  Track t;
  std::optional<std::string> bytes;
  json::RecordReader reader(source, "Track");
  reader.optional("id", t.id)
      .optional("title", t.title)
      .optional("source", t.source)
      .optional("file_name", t.file_name)
      .optional("library_id", t.library_id)
      .optional("relative_path", t.relative_path)
      .optional("relative_path_bytes", bytes)
      .optional("file_size", t.file_size)
      .optional("modified_ms", t.modified_ms)
      .optional("fingerprint", t.fingerprint)
      .optional("local_path", t.local_path)
      .optional("availability", t.availability)
      .optional("changed_ns", t.changed_ns)
      .optional("inode", t.inode);
  if (auto read = reader.finish(); !read) return fail(read.error());
  if (auto exact = exact_path(t.relative_path, bytes, "relative_path_bytes"); !exact)
    return fail(exact.error());
  return t;
}

Json Track::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("title", title)
      .field("source", source)
      .field("file_name", file_name)
      .field("library_id", library_id)
      .field("relative_path", text::utf8_lossy(relative_path))
      .optional("relative_path_bytes", bytes_unless_text(relative_path))
      .field("file_size", file_size)
      .field("modified_ms", modified_ms)
      .field("fingerprint", fingerprint)
      .field("local_path", local_path)
      .field("availability", availability)
      .field("changed_ns", changed_ns)
      .field("inode", inode)
      .done();
}

Result<Library> Library::read_json(const json::Source& source) {
  Library l;
  std::optional<std::string> bytes;
  json::RecordReader reader(source, "Library");
  reader.optional("id", l.id)
      .optional("name", l.name)
      .optional("root", l.root)
      .optional("root_bytes", bytes)
      .optional("online", l.online)
      .optional("tracks", l.tracks)
      .optional("forgotten", l.forgotten)
      .optional("device", l.device)
      .optional("mount_point", l.mount_point);
  if (auto read = reader.finish(); !read) return fail(read.error());
  if (auto exact = exact_path(l.root, bytes, "root_bytes"); !exact) return fail(exact.error());
  return l;
}

Json Library::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("name", name)
      .field("root", text::utf8_lossy(root))
      .optional("root_bytes", bytes_unless_text(root))
      .field("online", online)
      .field("tracks", tracks)
      .field("forgotten", forgotten)
      .field("device", device)
      .field("mount_point", mount_point)
      .done();
}

// ---- media files and fingerprints ----

const std::vector<std::string>& media_extensions() {
  static const std::vector<std::string> table = {"mp3", "m4a",  "aac", "wav", "flac", "ogg", "opus",
                                                 "aif", "aiff", "mp4", "m4v", "mov",  "webm"};
  return table;
}

bool has_media_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext = text::ascii_lower(std::string_view(ext).substr(1));
  for (const auto& known : media_extensions()) {
    if (known == ext) return true;
  }
  return false;
}

Result<std::string> file_fingerprint(files::FileOps& fs, const fs::path& path, FingerprintMode mode) {
  if (mode == FingerprintMode::kQuick) return quick_fingerprint(fs, path);
  // The media library's streamed hash; it reports no reason, so the reason is looked
  // up again on the way out.
  if (auto full = media::hash_file_sha256(fs, path)) return *full;
  auto st = fs.stat(path);
  return fail(std::string(kFingerprintFailed) +
              (st ? files::io_error_from_errno(EIO).message : st.error().message));
}

bool track_matches(const Track& given, const Track& registered) {
  if (given.file_size != 0 && given.file_size != registered.file_size) return false;
  if (!given.fingerprint.empty()) return given.fingerprint == registered.fingerprint;
  return given.relative_path == registered.relative_path;
}

// ---- the library file ----

std::shared_ptr<MusicState> new_music_state() { return std::make_shared<MusicState>(); }

PoisonableMutex& music_library_lock(const MusicApp& app) { return app.state->library_lock; }

Result<fs::path> libraries_file(const MusicApp& app) {
  auto local = app.local_data_dir();
  if (!local) return fail(std::string(kLocalFolderUnavailable) + local.error());
  return *local / kStateFolder / kLibrariesFileName;
}

namespace detail {

LibrariesSnapshot::LibrariesSnapshot(std::vector<Library> all) : libraries(std::move(all)) {
  for (std::size_t l = 0; l < libraries.size(); ++l) {
    for (std::size_t t = 0; t < libraries[l].tracks.size(); ++t) {
      const Track& track = libraries[l].tracks[t];
      by_track_id[track.id].push_back(TrackRef{l, t});
      by_path[track.relative_path].push_back(TrackRef{l, t});
    }
  }
}

}  // namespace detail

namespace {

Result<std::vector<Library>> parse_libraries_file(const std::string& bytes) {
  auto parsed = json::parse_reporting_duplicates(bytes);
  if (!parsed) return fail(std::string(kCouldNotRead) + parsed.error());
  struct File {
    std::uint64_t version = 0;
    std::vector<Library> libraries;
  } file;
  json::RecordReader reader(json::Source(*parsed), "MusicLibraryFile");
  reader.field("version", file.version).field("libraries", file.libraries);
  if (auto read = reader.finish(); !read) return fail(std::string(kCouldNotRead) + read.error());
  if (file.version != 1)
    return fail(std::string(kCouldNotRead) + fmt::format("unsupported version {}", file.version));
  return std::move(file.libraries);
}

}  // namespace

Result<std::shared_ptr<const detail::LibrariesSnapshot>> detail::load_libraries_snapshot(
    const MusicApp& app) {
  auto path = libraries_file(app);
  if (!path) return fail(std::string(kCouldNotRead) + path.error());
  files::FileOps& fs = app.fs();
  auto before = fs.stat(*path);
  if (before) {
    if (auto hit = app.state->libraries.find(&fs, *path, FileStamp::of(*before))) return hit;
  }
  auto bytes = files::read_file(fs, *path, kMaxLibrariesFileBytes);
  if (!bytes) {
    if (bytes.error().code == ENOENT)
      return std::make_shared<const LibrariesSnapshot>(std::vector<Library>{});
    return fail(kCouldNotRead, bytes.error());
  }
  auto libraries = parse_libraries_file(*bytes);
  if (!libraries) return fail(libraries.error());
  auto snapshot = std::make_shared<const LibrariesSnapshot>(std::move(*libraries));
  // Kept only when nothing replaced the file while it was read.
  auto after = fs.stat(*path);
  if (before && after && FileStamp::of(*before) == FileStamp::of(*after))
    app.state->libraries.put(&fs, *path, FileStamp::of(*after), snapshot);
  return std::shared_ptr<const LibrariesSnapshot>(std::move(snapshot));
}

Result<std::vector<Library>> load_music_libraries(const MusicApp& app) {
  auto snapshot = detail::load_libraries_snapshot(app);
  if (!snapshot) return fail(snapshot.error());
  return (*snapshot)->libraries;
}

Result<void> save_music_libraries(const MusicApp& app, const std::vector<Library>& libraries) {
  auto path = libraries_file(app);
  if (!path) return fail(std::string(kCouldNotSave) + path.error());
  if (auto made = files::create_folders(app.fs(), path->parent_path(), files::FolderSync::kSync); !made)
    return fail(kCouldNotSave, made.error());
  Json list = Json::array();
  for (const auto& library : libraries) list.push_back(library.to_json());
  Json file = Json::object();
  file["version"] = 1;
  file["libraries"] = std::move(list);
  if (auto written = files::durable_replace(app.fs(), *path, json::write_pretty(file)); !written) {
    app.state->libraries.forget();
    return fail(kCouldNotSave, written.error());
  }
  // What was just written is what the next reader would parse.
  if (auto st = app.fs().stat(*path)) {
    app.state->libraries.put(&app.fs(), *path, detail::FileStamp::of(*st),
                             std::make_shared<const detail::LibrariesSnapshot>(libraries));
  } else {
    app.state->libraries.forget();
  }
  return {};
}

}  // namespace zdz::music
