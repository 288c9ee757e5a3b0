// Store identifiers and durable entity files: the durable replace, backups, file locks
// and the reading of entity files with the rules that tell a harmless missing file from
// a sign of damage. No state of its own; callers hold the entity file's lock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json_messages.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

namespace {

using files::FileOps;
using files::IoError;

// The UUID forms an orphan staged name may carry: hyphenated, 32 plain hex digits,
// braced, or with the urn:uuid: prefix.
bool is_uuid_text(std::string_view s) { return parse_uuid(s).has_value(); }

// Text for failure messages only: the conversion may lose bytes, so never open a file by its
// result.
std::string path_text(const fs::path& p) { return text::path_to_text_lossy(p); }

// A path's length in UTF-16 code units, as the long-path rule counts it.
std::size_t utf16_length(std::string_view s) {
  auto decoded = text::decode_utf8(s);
  if (!decoded) return s.size();  // not text: count bytes, which is never less
  std::size_t units = 0;
  // A character above U+FFFF takes two UTF-16 units, a surrogate pair, so an emoji counts 2
  // although it fills four UTF-8 bytes.
  for (char32_t c : *decoded) units += c > 0xffff ? 2 : 1;
  return units;
}

// A rename survives a power loss only once the folder that holds the name is synced. A bare file
// name has an empty parent, which stands for the current folder.
Result<void> sync_folder(FileOps& fs, const fs::path& folder) {
  auto r = files::fsync_dir(fs, folder.empty() ? fs::path(".") : folder);
  if (!r) return fail(r.error());
  return {};
}

// Uses lstat, so a symbolic link at the path does not count, whatever it points to. A path that
// cannot be examined gives false, not a failure.
bool is_regular_no_follow(FileOps& fs, const fs::path& path) {
  auto st = fs.lstat(path);
  return st && S_ISREG(st->st_mode);
}

// Renames the staged file over the destination, then syncs the folder. Short absolute paths go
// straight to the rename; all others are first rebuilt on the canonical folder. Both names must
// then share one parent.
tl::expected<void, SaveFailure> replace_detailed(FileOps& fs, const fs::path& staged,
                                                 const fs::path& destination) {
  fs::path from = staged;
  fs::path to = destination;
  constexpr std::size_t kLongPath = 260;
  // The limit is exclusive and each path is measured alone: 259 units still go direct, 260 take
  // the canonical route.
  bool direct = staged.is_absolute() && destination.is_absolute() &&
                utf16_length(staged.native()) < kLongPath && utf16_length(destination.native()) < kLongPath;
  if (!direct) {
    // Long and relative paths are renamed inside their one canonical folder.
    if (staged.empty()) return tl::unexpected(SaveFailure{std::string(msg::kMissingStagedDirectory)});
    // The parents are compared as written, before anything is resolved, so "a/x" and "./a/y" are
    // refused although they lie in the same folder.
    fs::path parent = staged.parent_path();
    if (destination.empty() || destination.parent_path() != parent)
      return tl::unexpected(SaveFailure{std::string(msg::kExpectedSiblings)});
    // An empty parent is the current folder.
    auto canonical = fs.canonical(parent.empty() ? fs::path(".") : parent);
    if (!canonical) return tl::unexpected(SaveFailure{canonical.error().message});
    if (!staged.has_filename()) return tl::unexpected(SaveFailure{std::string(msg::kMissingStagedFilename)});
    if (!destination.has_filename())
      return tl::unexpected(SaveFailure{std::string(msg::kMissingDestinationFilename)});
    // Only the folder was resolved. The last name is appended untouched, so a symbolic link there
    // is itself renamed or replaced, not followed.
    from = *canonical / staged.filename();
    to = *canonical / destination.filename();
  }
  // Both names lie in one folder on the canonical route, so the rename is a single atomic step: a
  // reader sees the old file or the new one, never a mixture.
  auto renamed = fs.rename(from, to);
  if (!renamed)
    return tl::unexpected(SaveFailure{fmt::format(msg::kAtomicReplaceFailed, renamed.error().message)});
  // From here the destination already holds the new bytes. A failed sync is therefore marked with
  // true, telling the caller that the file may have changed although the save failed.
  auto synced = sync_folder(fs, to.parent_path());
  if (!synced) return tl::unexpected(SaveFailure{synced.error(), true});
  return {};
}

// The store's staged write is core's durable replace through a staged name of its own
// (which the folder scans recognise) with the read-back check; only its sentences are
// the store's.

tl::expected<void, SaveFailure> write_staged_detailed(FileOps& fs, const fs::path& target,
                                                      std::string_view bytes) {
  files::ReplaceOptions options;
  options.temp = staged_temp_path(target);
  // Each staged temporary carries a fresh UUID, so two writers of one file never meet in it.
  options.create_new = true;
  options.verify = true;
  auto replaced = files::durable_replace_with(fs, target, bytes, options);
  if (replaced) return {};
  auto& failure = replaced.error();
  // Turns the step that failed into the store's sentence. Only the folder sync sets the
  // may-have-changed mark; save_file_entity_detailed relies on it to decide whether its memory of
  // the file still holds.
  switch (failure.step) {
    case files::ReplaceStep::kVerify:
      return tl::unexpected(SaveFailure{std::string(msg::kStagedVerificationFailed)});
    case files::ReplaceStep::kRename:
      return tl::unexpected(SaveFailure{fmt::format(msg::kAtomicReplaceFailed, failure.error.message)});
    case files::ReplaceStep::kSyncFolder:
      return tl::unexpected(SaveFailure{std::move(failure.error.message), true});
    default:
      return tl::unexpected(SaveFailure{std::move(failure.error.message)});
  }
}

// Bytes that do not parse answer false, not a failure, so a damaged backup is passed over without
// stopping the load or save.
Result<bool> parses_as_rows(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  return parsed && parsed->is_array();
}

// The folder of an entity file for the evidence search, listed.
Result<std::vector<files::DirEntry>> list_entity_folder(FileOps& fs, const fs::path& file) {
  // A missing folder is a failure here, not an empty listing. Reading an entity file whose folder
  // is gone therefore fails instead of yielding no rows.
  if (!file.has_parent_path()) return fail(std::string(msg::kMissingStoreDirectory));
  auto entries = fs.list_dir(file.parent_path());
  if (!entries) {
    if (entries.error().code == ENOENT || entries.error().code == ENOTDIR)
      return fail(std::string(msg::kMissingStoreDirectory));
    return fail(entries.error());
  }
  return std::move(*entries);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Identifiers

bool validate_store_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  // Device names are reserved by Windows in any letter case, so the comparison runs on an
  // upper-case copy. Only whole names are refused: "con" fails, "console" passes.
  std::string upper(text);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  // Covers COM1 to COM9 and LPT1 to LPT9. "COM0" has the wrong digit and "COM10" is five
  // characters long, so both pass.
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      upper[3] >= '1' && upper[3] <= '9')
    return false;
  return true;
}

// Checks the identifier and returns the folder name for it: "s-" followed by two hex digits for
// each byte. "A:1" gives "s-413a31". The colon never reaches the file system, and "a" and "A" stay
// apart (61 and 41) even where names ignore case.
Result<std::string> validate_logical_show_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return fail(std::string(msg::kInvalidLogicalShowId));
  bool has_colon = false;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (c == ':') has_colon = true;
    if (!ok && c != ':') return fail(std::string(msg::kInvalidLogicalShowId));
  }
  // An identifier without a colon must also pass the device-name check, so "nul" is refused
  // although its hex form would be a harmless folder name.
  if (!has_colon && !validate_store_identifier(text)) return fail(std::string(msg::kInvalidLogicalShowId));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string folder = "s-";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    folder.push_back(kHex[b >> 4]);
    folder.push_back(kHex[b & 0x0f]);
  }
  return folder;
}

// ---------------------------------------------------------------------------------------
// Names

fs::path first_backup_path(const fs::path& file) {
  // The last extension is replaced, not extended, so files that differ only in their extension
  // share one backup name.
  return fs::path(file).replace_extension(kFirstBackupExtension);
}
fs::path second_backup_path(const fs::path& file) {
  return fs::path(file).replace_extension(kSecondBackupExtension);
}
fs::path plain_temp_path(const fs::path& file) {
  return fs::path(file).replace_extension(kTemporaryExtension);
}
// Each call makes a new UUID and so a new name. Keep the returned path for the write, the rename
// and the cleanup; a second call would not find the same file.
fs::path staged_temp_path(const fs::path& file) {
  return fs::path(file).replace_extension(staged_temporary_extension(new_uuid_v4_text()));
}

// ---------------------------------------------------------------------------------------
// Locks

EntityFileLock::EntityFileLock(EntityFileLock&& other) noexcept : fs_(other.fs_), fd_(other.fd_) {
  // The source gives up the descriptor, so its destructor closes nothing. Two owners would close
  // the number twice, perhaps after it had been reused for another file.
  other.fd_ = -1;
}

EntityFileLock& EntityFileLock::operator=(EntityFileLock&& other) noexcept {
  if (this != &other) {
    // The lock already held is dropped before the new one is taken over; otherwise its descriptor
    // would leak and the lock would stay held.
    release();
    fs_ = other.fs_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

EntityFileLock::~EntityFileLock() { release(); }

// Closing the descriptor ends the flock, as no duplicate of it is made here. The lock file itself
// stays on disk for the next holder. Resetting to -1 makes a repeated call harmless.
void EntityFileLock::release() {
  if (fd_ >= 0 && fs_ != nullptr) (void)fs_->close(fd_);
  fd_ = -1;
}

// Takes an exclusive lock on a file of the same name in the locks folder, not on the entity file.
// Saves replace the entity file by rename, so a lock on it would stay with the old file while
// another writer locked the new one.
Result<EntityFileLock> lock_entity_file(const StoreEnv& env, const fs::path& file) {
  FileOps& fs = *env.files;
  if (!file.has_parent_path()) return fail(std::string(msg::kMissingEntityDirectory));
  if (!file.has_filename()) return fail(std::string(msg::kMissingEntityName));
  fs::path locks = file.parent_path() / kLocksFolder;
  fs::path lock_file = locks / file.filename();
  auto deadline = env.clock->monotonic_now() + kEntityLockDeadline;
  // Every save takes its lock: the folder of the locks is made only when it is missing.
  auto fd = fs.open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!fd && (fd.error().code == ENOENT || fd.error().code == ENOTDIR)) {
    auto made = files::create_folders(fs, locks, files::FolderSync::kSkip);
    if (!made) return fail(made.error());
    fd = fs.open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (!fd) return fail(msg::kCannotLock, path_text(file), fd.error().message);
  // Ownership passes to the guard before the first attempt, so each failing return below closes
  // the descriptor.
  EntityFileLock hold(fs, *fd);
  for (;;) {
    // A non-blocking attempt with a pause between tries lets the deadline be kept, which a
    // blocking flock would not.
    auto locked = fs.flock(*fd, LOCK_EX | LOCK_NB);
    if (locked) return hold;
    // Held by another, or interrupted by a signal: worth another try. Any other error ends the
    // wait at once. The deadline is checked after the attempt, so at least one attempt is made.
    bool busy =
        locked.error().code == EWOULDBLOCK || locked.error().code == EAGAIN || locked.error().code == EINTR;
    if (!busy || env.clock->monotonic_now() >= deadline)
      return fail(msg::kCannotLock, path_text(file), locked.error().message);
    if (env.sleep)
      env.sleep(kEntityLockPoll);
    else
      std::this_thread::sleep_for(kEntityLockPoll);
  }
}

// ---------------------------------------------------------------------------------------
// Durable files

Result<void> write_and_sync_new_file(FileOps& fs, const fs::path& path, std::string_view bytes) {
  // The folder sync is left out because a staged name need not survive a crash; the replace that
  // follows syncs the folder once the final name is in place.
  auto written = files::write_new_file(fs, path, bytes, files::FolderSync::kSkip);
  if (!written) return fail(written.error());
  return {};
}

Result<void> write_staged_verified(FileOps& fs, const fs::path& target, std::string_view bytes) {
  auto r = write_staged_detailed(fs, target, bytes);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> replace_store_files_atomically(FileOps& fs, const fs::path& staged,
                                            const fs::path& destination) {
  auto r = replace_detailed(fs, staged, destination);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Gives destination the content of source without disturbing source. A hard link avoids writing
// the bytes again; where linking fails, source_bytes are written instead, so they must be what
// source holds now. Sharing one file through a link works because saves put a new file in place by
// rename and do not write into the old one.
Result<void> copy_file_staged(FileOps& fs, const fs::path& source, const fs::path& destination,
                              std::string_view source_bytes) {
  fs::path staged = staged_temp_path(destination);
  auto linked = fs.link(source, staged);
  if (!linked) {
    auto written = write_and_sync_new_file(fs, staged, source_bytes);
    if (!written) {
      (void)fs.unlink(staged);
      return written;
    }
  }
  // When both names are already links to one file, POSIX rename succeeds and leaves the staged
  // name behind. The unlink that follows removes it, and also clears up after a failed replace;
  // after an ordinary rename it finds nothing.
  auto replaced = replace_store_files_atomically(fs, staged, destination);
  (void)fs.unlink(staged);
  return replaced;
}

// Three outcomes: the bytes, an empty optional when the file or a folder on its path does not
// exist, and a failure for any other error. Callers must not treat a failure as a missing file, or
// they could overwrite data they were unable to read.
Result<std::optional<std::string>> read_file_if_present(FileOps& fs, const fs::path& path) {
  auto bytes = files::read_file(fs, path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<std::string>();
  return fail(msg::kCannotRead, path_text(path), bytes.error().message);
}

// The writer reports trouble by throwing; here that becomes an ordinary failure. The saves compare
// these bytes with the earlier ones to decide whether anything changed.
Result<std::string> serialize_entity_rows(const Json& rows) {
  try {
    return json::write_canonical(rows);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Valid JSON is not enough: the top level must be an array, so an object is reported as unreadable
// data too.
Result<Json> parse_entity_rows(std::string_view bytes, const fs::path& path) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(msg::kSavedDataUnreadable, path_text(path), parsed.error());
  if (!parsed->is_array())
    return fail(msg::kSavedDataUnreadable, path_text(path),
                json::invalid_type(*parsed, json::messages::kExpectSequence));
  return std::move(*parsed);
}

// Returns the two backups and the plain temporary first, whether or not they exist, then the
// orphaned staged files that were found, oldest first. Callers must check the first three
// themselves.
Result<std::vector<fs::path>> list_recovery_candidates(FileOps& fs, const fs::path& file) {
  std::vector<fs::path> out{first_backup_path(file), second_backup_path(file), plain_temp_path(file)};
  auto name = file.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return fail(std::string(msg::kMissingEntityFilename));
  auto entries = list_entity_folder(fs, file);
  if (!entries) return fail(entries.error());
  std::string prefix = name + ".";
  constexpr std::string_view kSuffix = kTemporarySuffix;
  struct Orphan {
    std::int64_t sec;
    std::int64_t nsec;
    fs::path path;
  };
  std::vector<Orphan> orphans;
  for (const auto& entry : *entries) {
    const std::string& n = entry.name;
    // The length test comes first, so prefix and suffix cannot overlap and the subtraction for the
    // middle part cannot wrap below zero.
    if (n.size() < prefix.size() + kSuffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    std::string_view middle(n.data() + prefix.size(), n.size() - prefix.size() - kSuffix.size());
    if (!is_uuid_text(middle)) continue;
    fs::path p = file.parent_path() / n;
    auto st = fs.lstat(p);
    // A file that vanished after the listing, a folder or a symbolic link is skipped without
    // failing the search.
    if (!st || !S_ISREG(st->st_mode)) continue;
    orphans.push_back(Orphan{static_cast<std::int64_t>(st->st_mtim.tv_sec),
                             static_cast<std::int64_t>(st->st_mtim.tv_nsec), std::move(p)});
  }
  // Ordered by seconds, then nanoseconds, then path: (100, 5) comes before (100, 9), and equal
  // times still give the same order on each run.
  std::sort(orphans.begin(), orphans.end(), [](const Orphan& a, const Orphan& b) {
    return std::tie(a.sec, a.nsec, a.path) < std::tie(b.sec, b.nsec, b.path);
  });
  for (auto& o : orphans) out.push_back(std::move(o.path));
  return out;
}

// Tells whether a missing entity file looks lost rather than never written. One regular file among
// the candidates is enough. A folder or neighbouring file that cannot be read is a failure, not a
// "no", since a "no" lets callers start from empty rows.
Result<bool> has_recovery_evidence(FileOps& fs, const fs::path& file) {
  auto candidates = list_recovery_candidates(fs, file);
  if (!candidates) return fail(candidates.error());
  for (const auto& c : *candidates)
    if (is_regular_no_follow(fs, c)) return true;
  if (file.stem().native() != kGameSessionClass) return false;
  // A missing show list is suspicious when other files still speak of shows.
  auto entries = list_entity_folder(fs, file);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    std::string lower = text::ascii_lower(entry.name);
    fs::path p = file.parent_path() / entry.name;
    // Names are matched in lower case, but the path keeps the spelling on disk. A regular file
    // such as "GameSession.old" counts as evidence; a folder of that name does not.
    if (lower.rfind("gamesession", 0) == 0 && lower != "gamesession.json") {
      if (is_regular_no_follow(fs, p)) return true;
      continue;
    }
    if (lower == "team.json" || lower == "hopperstate.json" || lower == "feudgameconfig.json" ||
        lower == "gamemoduleav.json") {
      auto bytes = read_file_if_present(fs, p);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) continue;
      // A neighbour that is not an array of rows says nothing about shows and is passed over.
      // Otherwise a single row with a non-empty string in game_session_id settles the matter;
      // null, a number or an absent field does not.
      auto rows = json::parse(**bytes);
      if (!rows || !rows->is_array()) continue;
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto it = row.find("game_session_id");
        if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return true;
      }
    }
  }
  return false;
}

// An empty array is returned only when the file is missing and nothing hints at lost data, so a
// first start works while a vanished file is reported.
Result<Json> read_entity_rows(FileOps& fs, const fs::path& file) {
  auto bytes = read_file_if_present(fs, file);
  if (!bytes) return fail(bytes.error());
  if (*bytes) return parse_entity_rows(**bytes, file);
  auto evidence = has_recovery_evidence(fs, file);
  if (!evidence) return fail(evidence.error());
  if (*evidence) return fail(msg::kSavedDataMissing, path_text(file));
  return Json::array();
}

Result<LoadedEntityFile> read_entity_file(FileOps& fs, const fs::path& file) {
  auto bytes = read_file_if_present(fs, file);
  if (!bytes) return fail(bytes.error());
  LoadedEntityFile loaded;
  if (*bytes) {
    auto rows = parse_entity_rows(**bytes, file);
    if (!rows) return fail(rows.error());
    loaded.rows = std::move(*rows);
    // The bytes are moved out only after parsing has finished reading them. When the file is
    // missing, last_written stays unset, and the next rotation then has nothing to back up.
    loaded.last_written = std::move(**bytes);
  } else {
    auto evidence = has_recovery_evidence(fs, file);
    if (!evidence) return fail(evidence.error());
    if (*evidence) return fail(msg::kSavedDataMissing, path_text(file));
  }
  return loaded;
}

Result<LoadedEntityFile> read_entity_file_with_backups(FileOps& fs, const fs::path& file) {
  auto read = read_entity_file(fs, file);
  if (!read) return read;
  LoadedEntityFile& loaded = *read;
  auto backup = read_file_if_present(fs, first_backup_path(file));
  // A missing or unreadable backup does not spoil a good load; backup_bytes just stays unset.
  // Bytes equal to the file's need no check because those have already parsed, and others are kept
  // only if they are rows, so damage is not carried into the second backup.
  if (!backup || !*backup) return read;
  // Most often the first backup holds what the file holds: then both share one buffer.
  if (loaded.last_written == **backup)
    loaded.backup_bytes = loaded.last_written;
  else if (parses_as_rows(**backup).value_or(false))
    loaded.backup_bytes = std::move(**backup);
  return read;
}

// Moves each generation down one place, from memory and not from disk. With B in the file and A in
// the first backup, the second backup receives A and the first B, after which the caller can write
// C. The second must be written first, or A would have no copy on disk while B replaces it.
Result<void> rotate_entity_backups(const StoreEnv& env, const fs::path& file, FileState& state) {
  if (!state.last_written) return {};
  if (state.backup_bytes) {
    auto second = write_staged_verified(*env.files, second_backup_path(file), *state.backup_bytes);
    if (!second) return second;
  }
  auto first = write_staged_verified(*env.files, first_backup_path(file), *state.last_written);
  if (!first) return first;
  // Memory changes only after both writes succeed. After a failure the next save repeats the
  // rotation with the same bytes, and rotated_at does not hold it back.
  state.backup_bytes = state.last_written;
  state.rotated_at = env.clock->monotonic_now();
  return {};
}

// Saves without a FileState: what to back up is read from disk each time. A current file that does
// not parse stops the save, so damaged data is neither overwritten nor copied over a good backup.
Result<void> write_entity_file_with_backups(FileOps& fs, const fs::path& file, const Json& rows) {
  auto bytes = serialize_entity_rows(rows);
  if (!bytes) return fail(bytes.error());
  auto current = read_file_if_present(fs, file);
  if (!current) return fail(current.error());
  if (*current) {
    auto parsed = parse_entity_rows(**current, file);
    if (!parsed) return fail(parsed.error());
    // Equal bytes return before any backup moves; saving the same rows twice would otherwise push
    // the older generation out.
    if (**current == *bytes) return {};
    fs::path bak = first_backup_path(file);
    auto first = read_file_if_present(fs, bak);
    if (!first) return fail(first.error());
    // Only a first backup that still parses moves on to the second place, so a damaged one cannot
    // replace a good second backup.
    if (*first && parses_as_rows(**first).value_or(false)) {
      auto moved = copy_file_staged(fs, bak, second_backup_path(file), **first);
      if (!moved) return moved;
    }
    auto backed = copy_file_staged(fs, file, bak, **current);
    if (!backed) return backed;
    return write_staged_verified(fs, file, *bytes);
  }
  auto evidence = has_recovery_evidence(fs, file);
  if (!evidence) return fail(evidence.error());
  // Writing now would make the file look healthy and hide the loss, so the save is refused while
  // traces of earlier data remain.
  if (*evidence) return fail(msg::kRepairBeforeSaving, path_text(file));
  return write_staged_verified(fs, file, *bytes);
}

// Saves against the remembered state, without reading the file back. When prepared is given it is
// written in place of rows, so it must be the serialised form of the same rows.
tl::expected<void, SaveFailure> save_file_entity_detailed(const StoreEnv& env, const fs::path& file,
                                                          const Json& rows, FileState& state,
                                                          SharedBytes prepared) {
  // The lock is taken here, so the caller must not hold it already: flock treats a second open of
  // the lock file as a rival even within one process, and the call would wait until its deadline
  // and fail.
  auto lock = lock_entity_file(env, file);
  if (!lock) return tl::unexpected(SaveFailure{lock.error()});
  Result<SharedBytes> bytes =
      prepared ? Result<SharedBytes>(std::move(prepared)) : serialize_entity_rows(rows);
  if (!bytes) return tl::unexpected(SaveFailure{bytes.error()});
  if (state.last_written == *bytes) return {};
  // At most one rotation a minute, so a burst of saves does not fill both backups with nearly
  // equal states. The age is cut to whole seconds: 59.9 counts as 59 and skips, 60 rotates.
  // Without an earlier rotation the save tries one at once.
  bool rotated_recently = state.rotated_at && std::chrono::duration_cast<std::chrono::seconds>(
                                                  env.clock->monotonic_now() - *state.rotated_at)
                                                      .count() < 60;
  if (!rotated_recently) {
    // A failed rotation ends the save before the entity file is touched, leaving its current
    // content in place.
    auto rotated = rotate_entity_backups(env, file, state);
    if (!rotated) return tl::unexpected(SaveFailure{rotated.error()});
  }
  auto written = write_staged_detailed(*env.files, file, bytes->view());
  if (!written) {
    if (written.error().file_may_have_changed) {
      // The file holds the new bytes, but they may not last: forget what it holds, so
      // the next save writes from memory whatever it compares equal to.
      state.last_written.reset();
    }
    return tl::unexpected(std::move(written.error()));
  }
  // Remembered only after the write has succeeded. Set earlier, a failed save would make the retry
  // compare equal and return without writing.
  state.last_written = std::move(*bytes);
  return {};
}

Result<void> save_file_entity(const StoreEnv& env, const fs::path& file, const Json& rows, FileState& state) {
  auto r = save_file_entity_detailed(env, file, rows, state);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace zdz::store
