// The durable-file operations the partitioned layout needs, in their plain form (see the
// header). The recovery evidence here is the first and second backup, the plain
// temporary and orphan staged temporaries of the file.

#include <cerrno>

#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/store_files_interim.hpp"

namespace zdz::store {

namespace {

// Entity files are replaced through a staged copy that is synced, read back and compared before a
// rename puts it in place, and are read back as JSON arrays. The reader and the writer are tied by
// file names: a write cut short leaves a staged temporary, which the reader counts as evidence
// when the main file is gone. Identifier checks stand apart and decide which names may reach the
// disk. Nothing is kept between calls, and all file access goes through the caller's `FileOps`.
constexpr std::string_view kInvalidLogicalShowId = "Invalid logical show identifier.";
constexpr std::string_view kStagedVerificationFailed = "Staged entity file failed verification.";
constexpr std::string_view kAtomicReplaceFailed = "Atomic store replacement failed: {}";
constexpr std::string_view kCannotRead = "Cannot read {}: {}";
constexpr std::string_view kSavedDataUnreadable = "Saved data {} is unreadable: {}.";
constexpr std::string_view kSavedDataMissing = "Saved data {} is missing and recovery files exist.";

// Swaps only the last extension, so "game.json" with "json.bak" gives "game.json.bak".
fs::path with_extension(const fs::path& file, std::string_view extension) {
  fs::path out = file;
  out.replace_extension(std::string(".") + std::string(extension));
  return out;
}

// A symbolic link does not count, since `lstat` does not follow it; a failed `lstat` reads as "not
// there".
bool is_regular_no_follow(files::FileOps& fs, const fs::path& path) {
  auto st = fs.lstat(path);
  return st && S_ISREG(st->st_mode);
}

// Tries the fixed names first and lists the folder only when none exists.
Result<bool> has_evidence(files::FileOps& fs, const fs::path& file) {
  for (auto ext : {"json.bak", "json.bak.1", "json.tmp"})
    if (is_regular_no_follow(fs, with_extension(file, ext))) return true;
  auto entries = fs.list_dir(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  if (!entries) {
    // A folder that does not exist holds no evidence; other listing errors are passed on, so they
    // can't pass for "no rows".
    if (entries.error().code == ENOENT) return false;
    return fail(entries.error().message);
  }
  std::string prefix = file.filename().string() + ".";
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    // For "game.json" the prefix has 10 characters and ".tmp" 4, so a staged name of 50 leaves a
    // 36-character UUID. The length test also keeps the subtraction below from wrapping.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - 4);
    if (parse_uuid(middle) && is_regular_no_follow(fs, file.parent_path() / name)) return true;
  }
  return false;
}

}  // namespace

bool validate_store_identifier(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  std::string upper(text);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  // Exactly four characters: "com1" is refused, while "COM0" and "COM10" pass.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return false;
  return true;
}

Result<std::string> validate_logical_show_id(std::string_view text) {
  if (text.empty() || text.size() > 96) return fail(std::string(kInvalidLogicalShowId));
  bool has_colon = false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':';
    if (!ok) return fail(std::string(kInvalidLogicalShowId));
    has_colon = has_colon || c == ':';
  }
  // A colon fails the store identifier check, so only identifiers without one are held to it.
  if (!has_colon && !validate_store_identifier(text)) return fail(std::string(kInvalidLogicalShowId));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string folder = "s-";
  // "a:b" becomes "s-613a62". Hex keeps "A" (41) and "a" (61) apart even where file names ignore
  // case. The unsigned type keeps the shift's result within the table.
  for (unsigned char c : text) {
    folder.push_back(kHex[c >> 4]);
    folder.push_back(kHex[c & 0xf]);
  }
  return folder;
}

// Writes straight to the final name, with no staging or read-back.
Result<void> write_and_sync_new_file(files::FileOps& fs, const fs::path& path, std::string_view bytes) {
  auto fd = files::create_new(fs, path);
  if (!fd) return fail(fd.error().message);
  if (auto w = files::write_all(fs, fd->get(), bytes); !w) return fail(w.error().message);
  if (auto s = fs.fsync(fd->get()); !s) return fail(s.error().message);
  if (auto c = fd->close(); !c) return fail(c.error().message);
  return {};
}

Result<void> write_staged_verified(files::FileOps& fs, const fs::path& target, std::string_view bytes) {
  // This name must keep the form `has_evidence` looks for, or orphans go unnoticed.
  fs::path staged = with_extension(target, "json." + new_uuid_v4_text() + ".tmp");
  bool created = false;
  auto failed = [&](std::string message) -> Result<void> {
    // The unlink's own result is dropped so that the first error is the one reported.
    if (created) (void)fs.unlink(staged);
    return fail(std::move(message));
  };
  {
    auto fd = files::create_new(fs, staged);
    // Nothing was created by this call, so nothing is removed.
    if (!fd) return fail(fd.error().message);
    created = true;
    if (auto w = files::write_all(fs, fd->get(), bytes); !w) return failed(w.error().message);
    if (auto s = fs.fsync(fd->get()); !s) return failed(s.error().message);
    if (auto c = fd->close(); !c) return failed(c.error().message);
  }
  auto back = files::read_file(fs, staged);
  if (!back) return failed(back.error().message);
  if (*back != bytes) return failed(std::string(kStagedVerificationFailed));
  if (auto r = fs.rename(staged, target); !r) return failed(fmt::format(kAtomicReplaceFailed, r.error().message));
  // The rename has used up the staged name, so there is no temporary left to unlink.
  if (auto s = files::fsync_parent(fs, target); !s) return fail(s.error().message);
  return {};
}

Result<Json> read_entity_rows(files::FileOps& fs, const fs::path& file) {
  auto bytes = files::read_file(fs, file);
  if (!bytes) {
    // Only these two codes mean the file is absent; a permission error, for one, is reported as it
    // is.
    if (bytes.error().code != ENOENT && bytes.error().code != ENOTDIR)
      return fail(kCannotRead, text::path_to_text_lossy(file), bytes.error().message);
    auto evidence = has_evidence(fs, file);
    if (!evidence) return fail(evidence.error());
    if (*evidence) return fail(kSavedDataMissing, text::path_to_text_lossy(file));
    return Json::array();
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail(kSavedDataUnreadable, text::path_to_text_lossy(file), parsed.error());
  // Valid JSON of another kind, such as an object, is refused too, so callers get an array or an
  // error.
  if (!parsed->is_array())
    return fail(kSavedDataUnreadable, text::path_to_text_lossy(file), json::invalid_type(*parsed, "a sequence"));
  return std::move(*parsed);
}

}  // namespace zdz::store
