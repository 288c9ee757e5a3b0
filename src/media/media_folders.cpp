// The upkeep of the media folder: initialisation, the library's totals, duplicate
// sound-effect copies, clearing the mapped files and opening a folder.
//
// Lock order: the media index lock alone, held only for loading, changing and saving
// the map (and while clearing, for the deletions and the count); hashing, folder
// creation and counting otherwise run without it.

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "core/files_result.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_hash.hpp"
#include "media/media_internal.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

// The name split as its stem and its last extension: ".wav" and ".." have none.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// "name (N)" with N an unsigned 32-bit decimal (an optional "+") of at least 2: the
// base stem "name"; nothing otherwise.
std::optional<std::string_view> copy_base_stem(std::string_view stem) {
  if (!text::is_valid_utf8(stem) || stem.empty() || stem.back() != ')') return std::nullopt;
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = stem.substr(open + 2, stem.size() - 1 - (open + 2));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number < 2) return std::nullopt;
  return stem.substr(0, open);
}

std::optional<std::uint64_t> regular_size(files::FileOps& fs, const fs::path& path) {
  auto st = fs.lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

bool is_map_file_name(std::string_view name) {
  return name == kMediaMapFileName || name == kMediaMapTempName;
}

MediaPathResult library_result(files::FileOps& fs, const fs::path& root) {
  MediaPathResult result = media_path_result(fs, root);
  const MediaCount count = count_media_files(fs, root);
  result.count = count.files;
  result.bytes = count.bytes;
  return result;
}

// The root that a page's folder name selects, where the build allows it.
Result<fs::path> root_for_folder_name(const MediaApp& app, std::string_view folder_name) {
  const NamespaceRow* row = namespace_row(app.identifier);
  if (row == nullptr) return fail(std::string(kUnknownMediaNamespace));
  const bool shares_product_name = app.product_name && row->media_namespace == *app.product_name;
  if (row->edition != nullptr && !shares_product_name) {
    if (folder_name != row->media_namespace) {
      return fail(sentence(fmt::runtime(kDedicatedMediaFolder), row->edition->short_name));
    }
  }
  const std::string cleaned = clean_media_name_keeping_dots(folder_name, kStandardNamespace);
  // Documents itself or its parent is no media folder.
  if (cleaned == "." || cleaned == "..") return fail(std::string(kInvalidMediaSubfolder));
  auto documents = app.documents_dir();
  if (!documents) return fail(documents.error());
  return *documents / cleaned;
}

// Adds the missing url:: alias of every http(s) key; saves when the map file is new
// or a key was added.
Result<void> update_map_aliases(const MediaApp& app, const fs::path& root) {
  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
  const auto path = media_map_path(app);
  const bool existed = path && app.fs().stat(*path).has_value();
  MediaMap map = load_media_map(app, root);
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [key, value] : map) {
    if (!text::starts_with(key, "http://") && !text::starts_with(key, "https://")) continue;
    std::string alias = url_key(key);
    if (!map.contains(alias)) added.emplace_back(std::move(alias), value);
  }
  // Two keys may normalise to one alias: the first in map order gives its value.
  for (auto& [alias, value] : added) map.emplace(std::move(alias), std::move(value));
  if (existed && added.empty()) return {};
  return save_media_map(app, map);
}

Result<MediaPathResult> prepare_and_count(const MediaApp& app, const fs::path& root, bool update_map,
                                          const std::optional<std::vector<std::string>>& folders) {
  files::FileOps& fs = app.fs();
  if (auto made = files::create_folders(fs, root, files::FolderSync::kSync); !made) return fail(made.error());
  if (update_map) {
    if (auto updated = update_map_aliases(app, root); !updated) return fail(updated.error());
  }
  if (auto deduped = dedupe_sfx_copies(app, root); !deduped) return fail(deduped.error());
  if (folders) {
    for (const std::string& entry : *folders) {
      auto relative = check_media_subfolder(entry);
      if (!relative) continue;
      auto made = mfiles::create_folder_inside(fs, root, *relative, kInvalidMediaSubfolder);
      // A folder that would pass through a link is skipped like an invalid entry.
      if (!made && made.error() != kInvalidMediaSubfolder) return fail(made.error());
    }
  }
  return library_result(fs, root);
}

}  // namespace

Result<MediaInitRequest> MediaInitRequest::read_json(const json::Source& source) {
  MediaInitRequest request;
  json::RecordReader reader(source, "MediaInitRequest", {.form = json::Form::kObjectOrArray});
  reader.optional("folderName", request.folder_name).optional("folders", request.folders);
  return reader.finish(request);
}

Result<MediaPathResult> initialize_media_folders(const MediaApp& app,
                                                 std::optional<std::string_view> folder_name,
                                                 const std::optional<std::vector<std::string>>& folders) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (folder_name && !text::is_blank(*folder_name)) {
    root = root_for_folder_name(app, *folder_name);
    if (!root) return fail(root.error());
  }
  return prepare_and_count(app, *root, true, folders);
}

Result<MediaPathResult> media_info(const MediaApp& app) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  return prepare_and_count(app, *root, false, std::nullopt);
}

Result<std::uint64_t> dedupe_sfx_copies(const MediaApp& app, const fs::path& media_root) {
  files::FileOps& fs = app.fs();
  const fs::path folder = media_root / "Shared" / "SFX";
  // Both levels must be real folders, so nothing outside the root is ever deleted.
  auto shared = files::is_real_directory(fs, media_root / "Shared");
  auto sfx = files::is_real_directory(fs, folder);
  if (!shared || !*shared || !sfx || !*sfx) return 0;
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());

  std::vector<std::string> copies;
  for (const files::DirEntry& entry : *entries) {
    if (entry.is_dir || entry.is_symlink) continue;
    const fs::path copy = folder / entry.name;
    const auto copy_size = regular_size(fs, copy);
    if (!copy_size) continue;
    const NameParts parts = split_name(entry.name);
    const auto base_stem = copy_base_stem(parts.stem);
    if (!base_stem) continue;
    std::string base_name(*base_stem);
    if (parts.extension && !parts.extension->empty()) {
      base_name.push_back('.');
      base_name.append(*parts.extension);
    }
    const fs::path base = folder / base_name;
    const auto base_size = regular_size(fs, base);
    if (!base_size || *base_size != *copy_size || *copy_size == 0) continue;
    const auto copy_hash = hash_file_sha256(fs, copy);
    if (!copy_hash) continue;
    const auto base_hash = hash_file_sha256(fs, base);
    if (!base_hash || *base_hash != *copy_hash) continue;
    copies.push_back(entry.name);
  }

  std::vector<std::string> deleted;
  std::uint64_t removed_here = 0;
  std::optional<std::string> failure;
  for (const std::string& name : copies) {
    if (auto removed = fs.unlink(folder / name); removed) {
      ++removed_here;
    } else if (removed.error().code != ENOENT) {
      failure = removed.error().message;
      break;
    }
    // A copy that is already gone was removed by an initialisation running at the
    // same time (the start-up check and a page may both run one): the aim is reached,
    // so it is no failure, and its entries go like those of the others.
    deleted.push_back("Shared/SFX/" + name);
  }
  // The entries of copies already deleted go even when a later deletion failed, so
  // the map never names a file that is gone.
  if (!deleted.empty()) {
    PoisonGuard lock(media_index_lock(app));
    if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
    MediaMap map = load_media_map(app, media_root);
    for (const std::string& relative : deleted) forget_media_path_entries(map, relative);
    if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  }
  if (failure) return fail(*failure);
  return removed_here;
}

MediaCount count_media_files(files::FileOps& fs, const fs::path& folder) {
  MediaCount count;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.list_dir(current);
    if (!entries) continue;
    for (const files::DirEntry& entry : *entries) {
      if (is_map_file_name(entry.name) || is_staged_name(entry.name)) continue;
      const fs::path path = current / entry.name;
      // A link to a folder counts as one entry and is never walked: it could loop.
      if (entry.is_dir) {
        pending.push_back(path);
        continue;
      }
      auto st = fs.lstat(path);
      if (!st) continue;
      count.files += 1;
      if (S_ISREG(st->st_mode)) count.bytes += static_cast<std::uint64_t>(st->st_size);
    }
  }
  return count;
}

std::optional<std::string> hash_file_sha256(files::FileOps& fs, const fs::path& path) {
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::nullopt;
  files::OwnedFd guard(fs, *fd);
  auto digest = hash::hash_open_file(fs, *fd);
  if (!digest) return std::nullopt;
  return digest->hex;
}

Result<MediaPathResult> clear_media_library(const MediaApp& app) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  files::FileOps& fs = app.fs();
  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
  const MediaMap map = load_media_map(app, *root);
  const auto canonical_root = fs.canonical(*root);
  std::set<std::string> seen;
  for (const auto& [key, value] : map) {
    if (!seen.insert(value).second) continue;
    auto relative = check_media_subfolder(value);
    if (!relative || relative->empty() || !canonical_root) continue;
    const fs::path file = *root / *relative;
    // Only delete where the file's folder really lies inside the root: a link on the
    // way must not lead the deletion outside.
    auto parent = fs.canonical(file.parent_path());
    if (!parent || !mfiles::is_within(*parent, *canonical_root)) continue;
    (void)fs.unlink(file);
  }
  if (auto saved = save_media_map(app, MediaMap()); !saved) return fail(saved.error());
  return library_result(fs, *root);
}

Result<MediaPathResult> open_media_folder(const MediaApp& app, const MediaPathRequest& request) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  files::FileOps& fs = app.fs();
  fs::path relative;
  if (request.subfolder && !text::is_blank(*request.subfolder)) {
    auto checked = check_media_subfolder(*request.subfolder);
    if (!checked) return fail(checked.error());
    relative = std::move(*checked);
  }
  if (auto made = files::create_folders(fs, *root, files::FolderSync::kSync); !made)
    return fail(made.error());
  auto target = mfiles::create_folder_inside(fs, *root, relative, kInvalidMediaSubfolder);
  if (!target) return fail(target.error());
  auto st = fs.stat(*target);
  if (!st) return fail(st.error());
  if (!app.reveal_folder) return fail(std::string(kRevealUnavailable));
  if (auto shown = app.reveal_folder(*target); !shown) return fail(shown.error());
  MediaPathResult result = media_path_result(fs, *target);
  result.count.reset();
  result.bytes.reset();
  return result;
}

}  // namespace zdz::media
