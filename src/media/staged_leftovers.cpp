// The program's own staging inside the media root: how it is recognised, so that the
// library's counts never include it, and how what a killed process left is removed at
// the next start.

#include <sys/stat.h>

#include <vector>

#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "media/media.hpp"
#include "media/media_package.hpp"

namespace zdz::media {

namespace {

constexpr std::string_view kStageFolderPrefixes[] = {".portable-stage-", ".content367-stage-"};
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kUuidLength = 36;

bool is_stage_folder_name(std::string_view name) {
  for (std::string_view prefix : kStageFolderPrefixes) {
    if (name.starts_with(prefix) && is_canonical_uuid(name.substr(prefix.size()))) return true;
  }
  return false;
}

bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(kPartSuffix) || name.size() < kUuidLength + kPartSuffix.size()) return false;
  const std::size_t uuid_at = name.size() - kPartSuffix.size() - kUuidLength;
  if (!is_canonical_uuid(name.substr(uuid_at, kUuidLength))) return false;
  return uuid_at == 0 || name[uuid_at - 1] == '.';
}

}  // namespace

bool is_staged_name(std::string_view name) { return is_stage_folder_name(name) || is_temporary_name(name); }

void remove_staged_leftovers(const MediaApp& app, std::chrono::system_clock::time_point before) {
  auto root = media_root_dir(app);
  if (!root) return;
  files::FileOps& fs = app.fs();
  std::vector<fs::path> pending{*root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.list_dir(folder);
    if (!entries) continue;
    for (const files::DirEntry& entry : *entries) {
      const fs::path path = folder / entry.name;
      if (entry.is_symlink) continue;
      if (entry.is_dir) {
        // Staging folders lie directly in the root; any other folder is the library's.
        if (folder == *root && is_stage_folder_name(entry.name)) {
          if (auto st = fs.lstat(path); st && S_ISDIR(st->st_mode) && files::changed_before(*st, before)) {
            remove_folder_tree(fs, path);
          }
          continue;
        }
        pending.push_back(path);
        continue;
      }
      if (!is_temporary_name(entry.name)) continue;
      if (auto st = fs.lstat(path); st && S_ISREG(st->st_mode) && files::changed_before(*st, before))
        (void)fs.unlink(path);
    }
  }
}

}  // namespace zdz::media
