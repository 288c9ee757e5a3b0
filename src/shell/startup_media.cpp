// The last stage of a check run: every media file is read once, through one buffer,
// unless the verified-files record says it passed before and its size and last-write
// time are unchanged. Problems with single files become warnings; only a folder that
// cannot be listed stops the stage.
//
// The record is rewritten through a temporary file, a rename and a folder sync, so a
// crash leaves the old record or the new one, never a torn one.
//
// Lock order: only the report's lock, for single updates; never across a read.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "shell/messages.hpp"

namespace zdz::shell {

namespace {

std::string path_text(const fs::path& path) { return text::path_to_text_lossy(path); }

MediaFileOutcome warn(std::string message) { return MediaFileWarning{std::move(message)}; }

}  // namespace

std::string verified_files_record_name(std::string_view version) {
  return "startup-files-" + std::string(version) + ".json";
}

std::optional<std::string> media_file_stamp(std::uint64_t size, const struct timespec& last_write) {
  if (last_write.tv_sec < 0) return std::nullopt;
  return sentence("{}:{}:{}", size, last_write.tv_sec, last_write.tv_nsec);
}

std::optional<std::string> media_file_stamp(const struct stat& st) {
  return media_file_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

std::optional<VerifiedFiles> read_verified_files(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  VerifiedFiles entries;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    entries[key] = value.get<std::string>();
  }
  return entries;
}

std::string verified_files_json(const VerifiedFiles& entries) {
  // Written member by member: inserting thousands of names into one value would look
  // each up among the ones before it. The names are unique already.
  std::string text = "{";
  for (const auto& [path, stamp] : entries) {
    if (text.size() > 1) text += ',';
    text += json::write_compact(Json(path));
    text += ':';
    text += json::write_compact(Json(stamp));
  }
  text += '}';
  return text;
}

Result<void> collect_media_files(files::FileOps& fs, const fs::path& folder, std::vector<fs::path>& out) {
  // An explicit stack rather than recursion: the check thread's stack is small and the
  // depth of a user's folders is not ours to choose. Sub-folders are taken in listing
  // order, each walked whole before the next.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.list_dir(current);
    if (!entries) return fail(kCannotInspectFolder, path_text(current), entries.error().message);
    std::vector<fs::path> folders;
    for (const files::DirEntry& entry : *entries) {
      if (entry.is_symlink) continue;  // never follow a link out of the media folder
      if (entry.is_dir) {
        folders.push_back(current / entry.name);
        continue;
      }
      if (entry.name.starts_with('.')) continue;
      out.push_back(current / entry.name);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

MediaFileOutcome check_media_file(files::FileOps& fs, const fs::path& file, const VerifiedFiles& previous,
                                  std::vector<char>& buffer, StartupState& state) {
  auto before = fs.stat(file);
  if (!before) return warn(sentence(kCannotInspectFile, before.error().message));
  // Only a regular file can be played; a pipe or device in the media folder could
  // block the read for ever.
  if (before->st_size == 0 || !S_ISREG(before->st_mode)) return warn(std::string(kFileEmptyOrUnavailable));
  const std::optional<std::string> stamp = media_file_stamp(*before);

  // This system has no offline or recall-on-access files, so an unchanged stamp is
  // enough to trust the earlier read.
  if (stamp) {
    auto known = previous.find(path_text(file));
    if (known != previous.end() && known->second == *stamp) return MediaFilePassed{stamp};
  }

  auto opened = files::open_owned(fs, file, O_RDONLY | O_NONBLOCK);
  if (!opened) return warn(sentence(kCannotOpenFile, opened.error().message));
  auto at_open = fs.fstat(opened->get());
  if (!at_open) return warn(std::move(at_open.error().message));
  const auto expected = static_cast<std::uint64_t>(at_open->st_size);

  std::uint64_t sum = 0;
  for (;;) {
    // A large file takes long to read: a stopped run leaves it at the next read.
    if (state.stop_requested()) return warn(std::string(kStartupCheckStopped));
    auto got = fs.read(opened->get(), buffer.data(), buffer.size());
    if (!got) return warn(sentence(kCannotReadFile, got.error().message));
    if (*got == 0) break;
    sum += *got;
    // Progress inside large files: the front end sees every read.
    state.update([n = *got](StartupReport& report) { report.bytes += n; });
  }

  auto at_end = fs.fstat(opened->get());
  if (!at_end) return warn(std::move(at_end.error().message));
  const std::optional<std::string> open_stamp = media_file_stamp(*at_end);
  auto after = fs.stat(file);
  if (!after) return warn(std::move(after.error().message));
  const std::optional<std::string> path_stamp = media_file_stamp(*after);

  if (sum == 0 || sum != expected || open_stamp != stamp || path_stamp != stamp) {
    return warn(std::string(kFileChangedDuringCheck));
  }
  return MediaFilePassed{stamp};
}

Result<void> verify_media_files(files::FileOps& fs, const fs::path& media_root, const fs::path& local_root,
                                std::string_view version, StartupState& state, std::uint64_t count) {
  std::vector<fs::path> found;
  if (auto walked = collect_media_files(fs, media_root, found); !walked) return walked;
  std::sort(found.begin(), found.end());

  const fs::path record = local_root / verified_files_record_name(version);
  VerifiedFiles previous;
  if (auto bytes = files::read_file(fs, record)) {
    if (auto entries = read_verified_files(*bytes)) previous = std::move(*entries);
  }

  state.update([&](StartupReport& report) { report.total = count + found.size(); });
  std::vector<char> buffer(kMediaReadBufferBytes);
  VerifiedFiles passed;
  for (const fs::path& file : found) {
    // A stopped run keeps the earlier record: one listing only the files seen so far
    // would cost the rest a full read next time.
    if (state.stop_requested()) return fail(std::string(kStartupCheckStopped));
    std::string detail = sentence(kDetailReadingMedia, path_text(file.filename()));
    state.update([&](StartupReport& report) { report.detail = std::move(detail); });
    MediaFileOutcome outcome = check_media_file(fs, file, previous, buffer, state);
    if (state.stop_requested()) return fail(std::string(kStartupCheckStopped));
    if (auto* warning = std::get_if<MediaFileWarning>(&outcome)) {
      add_startup_warning(state, file, std::move(warning->message));
    } else if (auto& ok = std::get<MediaFilePassed>(outcome); ok.stamp) {
      passed[path_text(file)] = *ok.stamp;
    }
    state.update([](StartupReport& report) { report.checked += 1; });
  }

  // The record lists exactly the files that passed in this run. A record that cannot
  // be written only costs a full read next time.
  (void)files::durable_replace(fs, record, verified_files_json(passed));
  return {};
}

}  // namespace zdz::shell
