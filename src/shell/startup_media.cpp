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
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"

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
  // Made for every file of every run: three numbers in decimal, without a format pass.
  std::string stamp;
  stamp.reserve(48);
  auto append = [&](auto number) {
    char digits[24];
    stamp.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  };
  append(size);
  stamp += ':';
  append(last_write.tv_sec);
  stamp += ':';
  append(last_write.tv_nsec);
  return stamp;
}

std::optional<std::string> media_file_stamp(const struct stat& st) {
  return media_file_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

namespace {

// Reads the record straight into its entries, without a value tree in between: one
// object whose every member is a string, a repeated name keeping its last value. Any
// other shape stops the read.
class VerifiedFilesReader final : public nlohmann::json_sax<Json> {
 public:
  VerifiedFiles entries;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1 || !key_) return false;
    entries.insert_or_assign(std::move(*key_), std::move(value));
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::optional<std::string> key_;
};

// The record as this program writes it, names and stamps without escapes: read in one
// pass over the bytes. Nothing for anything else (an escape, a byte the JSON reader
// would look at more closely, another shape), which the JSON reader then reads.
std::optional<VerifiedFiles> read_plain_record(std::string_view bytes) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < bytes.size() &&
           (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r'))
      ++at;
  };
  auto take = [&](char c) {
    skip_space();
    if (at >= bytes.size() || bytes[at] != c) return false;
    ++at;
    return true;
  };
  auto plain_string = [&]() -> std::optional<std::string> {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at;
    bool ascii = true;
    for (; at < bytes.size() && bytes[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(bytes[at]);
      if (c < 0x20 || c == '\\') return std::nullopt;
      if (c >= 0x80) ascii = false;
    }
    if (at >= bytes.size()) return std::nullopt;
    std::string_view text = bytes.substr(start, at - start);
    ++at;
    if (!ascii && !text::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  };
  VerifiedFiles entries;
  if (!take('{')) return std::nullopt;
  skip_space();
  if (at < bytes.size() && bytes[at] == '}') {
    ++at;
  } else {
    for (;;) {
      auto name = plain_string();
      if (!name || !take(':')) return std::nullopt;
      auto stamp = plain_string();
      if (!stamp) return std::nullopt;
      entries.insert_or_assign(std::move(*name), std::move(*stamp));
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
  }
  skip_space();
  if (at != bytes.size()) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<VerifiedFiles> read_verified_files(std::string_view bytes) {
  if (auto plain = read_plain_record(bytes)) return plain;
  VerifiedFilesReader reader;
  const bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return std::move(reader.entries);
}

namespace {

// The record's text of entries in ascending order of their names, each name once.
template <class Entries>
std::string record_text(const Entries& entries) {
  // Written member by member: inserting thousands of names into one value would look
  // each up among the ones before it.
  std::size_t size = 2;
  for (const auto& [path, stamp] : entries) size += path.size() + stamp.size() + 6;
  std::string text;
  text.reserve(size);
  text += '{';
  for (const auto& [path, stamp] : entries) {
    if (text.size() > 1) text += ',';
    json::append_canonical_string(text, path);
    text += ':';
    json::append_canonical_string(text, stamp);
  }
  text += '}';
  return text;
}

}  // namespace

std::string verified_files_json(const VerifiedFiles& entries) { return record_text(entries); }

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
                                  PageBuffer& buffer, StartupState& state) {
  return check_media_file(fs, file, path_text(file), previous, buffer, state);
}

MediaFileOutcome check_media_file(files::FileOps& fs, const fs::path& file, const std::string& key,
                                  const VerifiedFiles& previous, PageBuffer& buffer, StartupState& state) {
  auto before = fs.stat(file);
  if (!before) return warn(sentence(kCannotInspectFile, before.error().message));
  // Only a regular file can be played; a pipe or device in the media folder could
  // block the read for ever.
  if (before->st_size == 0 || !S_ISREG(before->st_mode)) return warn(std::string(kFileEmptyOrUnavailable));
  const std::optional<std::string> stamp = media_file_stamp(*before);

  // This system has no offline or recall-on-access files, so an unchanged stamp is
  // enough to trust the earlier read.
  if (stamp) {
    auto known = previous.find(key);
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

namespace {}  // namespace

bool media_path_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Paths of one folder share a long head: skip it a word at a time.
  while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1; };
  return rank(a[i]) < rank(b[i]);
}

Result<void> verify_media_files(files::FileOps& fs, const fs::path& media_root, const fs::path& local_root,
                                std::string_view version, StartupState& state, std::uint64_t count) {
  std::vector<fs::path> found;
  if (auto walked = collect_media_files(fs, media_root, found); !walked) return walked;
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return media_path_before(a.native(), b.native()); });

  const fs::path record = local_root / verified_files_record_name(version);
  VerifiedFiles previous;
  std::optional<std::string> previous_bytes;
  if (auto bytes = files::read_file(fs, record)) {
    if (auto entries = read_verified_files(*bytes)) {
      previous = std::move(*entries);
      previous_bytes = std::move(*bytes);
    }
  }

  state.update([&](StartupReport& report) { report.total = count + found.size(); });
  PageBuffer buffer(kMediaReadBufferBytes);
  // In path order; sorted by name for the record only where the two orders differ.
  std::vector<std::pair<std::string, std::string>> passed;
  passed.reserve(found.size());
  for (const fs::path& file : found) {
    // A stopped run keeps the earlier record: one listing only the files seen so far
    // would cost the rest a full read next time.
    if (state.stop_requested()) return fail(std::string(kStartupCheckStopped));
    // The name is the text after the last separator: no second path is built for it.
    const std::string& native = file.native();
    const std::string name = text::utf8_lossy(std::string_view(native).substr(native.rfind('/') + 1));
    std::string detail = sentence(kDetailReadingMedia, name);
    state.update([&](StartupReport& report) { report.detail = std::move(detail); });
    std::string key = path_text(file);
    MediaFileOutcome outcome = check_media_file(fs, file, key, previous, buffer, state);
    if (state.stop_requested()) return fail(std::string(kStartupCheckStopped));
    if (auto* warning = std::get_if<MediaFileWarning>(&outcome)) {
      add_startup_warning(state, file, std::move(warning->message));
    } else if (auto& ok = std::get<MediaFilePassed>(outcome); ok.stamp) {
      passed.emplace_back(std::move(key), std::move(*ok.stamp));
    }
    state.update([](StartupReport& report) { report.checked += 1; });
  }

  // The record lists exactly the files that passed in this run. A record that cannot
  // be written only costs a full read next time. One that already holds these bytes
  // stays as it is: an unchanged folder costs no durable write.
  std::string next;
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(passed.begin(), passed.end(), by_name) &&
      std::adjacent_find(passed.begin(), passed.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }) == passed.end()) {
    next = record_text(passed);
  } else {
    // Names made alike by the lossy text, or ordered otherwise as text than as paths:
    // the record keeps the last entry of each name, in name order.
    VerifiedFiles by_text;
    for (auto& [name, stamp] : passed) by_text.insert_or_assign(std::move(name), std::move(stamp));
    next = record_text(by_text);
  }
  if (previous_bytes != next) (void)files::durable_replace(fs, record, next);
  return {};
}

}  // namespace zdz::shell
