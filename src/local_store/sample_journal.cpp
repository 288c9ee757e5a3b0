// The sample journal's files: loading with its document rules, and the write through
// "journal.tmp" and "journal.bak" with a read-back, all inside "journal.lock".
//
// Lock order: the application's journal lock, then the folder's lock file. Nothing is
// repaired here: a "journal.tmp" or "journal.bak" left by an interrupted write stops
// every request for that journal until someone removes it outside the program.

#include "local_store/sample_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "desktop/event_sink.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

namespace {

// Serves reads and patches of one JSON journal per folder, guarded by a revision number the writer
// must know. run_d1_sample_journal screens the request, takes the in-process lock and picks the
// folder; d1_journal_apply then holds the lock file while it loads the document and, if there is a
// patch, hands it to write_document. A write ends by loading the file again, so the reply to a
// patch is what the disk holds. contains_credential_keys screens patches, merged documents and
// loaded files alike.
constexpr std::string_view kJournalName = "journal.json";
constexpr std::string_view kTempName = "journal.tmp";
constexpr std::string_view kBackupName = "journal.bak";
constexpr std::string_view kLockName = "journal.lock";

constexpr std::array<std::string_view, 8> kCredentialNames = {
    "access_token", "refresh_token", "authorization", "bearer_token",
    "api_key",      "private_key",   "secret_key",    "password",
};

Failure code(std::string_view c) { return fail(std::string(c)); }

// The whole name has to match, whatever its case: "Password" counts, "password_hint" does not.
bool is_credential_name(std::string_view name) {
  // The cast is needed because char may be signed; a byte such as 0xC3 would then be negative and
  // pass as ASCII.
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower;
  if (ascii) {
    lower = text::ascii_lower(name);
  } else {
    lower = text::to_lower(name);
  }
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), lower) != kCredentialNames.end();
}

std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Accepts 1 in signed or unsigned form, but not 1.0 or true.
bool is_integer_one(const Json& value) {
  return value.is_number_integer() &&
         (value.is_number_unsigned() ? value.get<std::uint64_t>() == 1 : value.get<std::int64_t>() == 1);
}

// The document rules of a load: version the integer 1, a non-negative integer
// revision, an object of values, and no credentials anywhere.
bool passes_document_rules(const Json& doc) {
  if (!doc.is_object()) return false;
  auto version = doc.find("version");
  auto revision = doc.find("revision");
  auto values = doc.find("values");
  if (version == doc.end() || !is_integer_one(*version)) return false;
  if (revision == doc.end() || !non_negative(*revision)) return false;
  if (values == doc.end() || !values->is_object()) return false;
  return !contains_credential_keys(doc, 0);
}

// The start of a journal that has no file yet. It exists in memory only until a first patch, which
// must expect revision 0, writes it as revision 1.
Json new_document(const Json& context) {
  Json doc = Json::object();
  doc["context"] = json::sorted(context);
  doc["revision"] = std::uint64_t{0};
  doc["values"] = Json::object();
  doc["version"] = std::uint64_t{1};
  return doc;
}

// Removes the lock file on every way out of a request; a failed removal is ignored
// (the next request then answers busy, which is the safe side).
class LockFileHold {
 public:
  LockFileHold(files::FileOps& fs, fs::path path) : fs_(fs), path_(std::move(path)) {}
  LockFileHold(const LockFileHold&) = delete;
  LockFileHold& operator=(const LockFileHold&) = delete;
  ~LockFileHold() { (void)fs_.unlink(path_); }

 private:
  files::FileOps& fs_;
  fs::path path_;
};

// Expects a loaded document that passed the load rules, and the lock file held by the caller. Up
// to the creation of the temporary file a refusal leaves the disk unchanged; after that, a failure
// can leave files behind that make later loads ask for recovery.
Result<Json> write_document(files::FileOps& fs, const fs::path& dir, const Json& loaded,
                            std::uint64_t expected_revision, const Json& patch) {
  // Detects a writer working from an old copy: with revision 4 on disk, expecting 4 writes 5,
  // while expecting 3 is a conflict.
  if (non_negative(loaded.at("revision")) != expected_revision) return code(msg::kD1Conflict);

  static const std::set<std::string_view> kPatchNames = {"pending", "state", "working"};
  if (!patch.is_object() || patch.empty()) return code(msg::kD1PatchRefused);
  for (const auto& [name, value] : patch.items()) {
    (void)value;
    if (!kPatchNames.contains(name)) return code(msg::kD1PatchRefused);
  }
  if (contains_credential_keys(patch, 0)) return code(msg::kD1PatchRefused);

  const Json& values = loaded.at("values");
  auto pending = patch.find("pending");
  // A pending value can't be replaced by a different one. It has to be cleared with null in an
  // earlier patch; sending an equal value again is accepted.
  if (pending != patch.end() && !pending->is_null()) {
    auto held = values.find("pending");
    if (held != values.end() && !held->is_null() && !json::equal(*held, *pending))
      return code(msg::kD1PendingExists);
  }

  Json doc = loaded;
  Json& new_values = doc["values"];
  const Json sorted_patch = json::sorted(patch);
  for (const auto& [name, value] : sorted_patch.items()) {
    // In a patch null means removal, so a null is not stored as a value of its own. Names the
    // patch leaves out keep their old values.
    if (value.is_null()) {
      new_values.erase(name);
    } else {
      json::set_sorted_member(new_values, name, json::sorted(value));
    }
  }
  // Patch members sit one level deeper in the document than in the patch, so a patch
  // that passed its own screen can still make a document that no load would accept.
  // Refuse it before any file is touched.
  if (contains_credential_keys(doc, 0)) return code(msg::kD1PatchRefused);

  if (expected_revision > kD1MaxExpectedRevision) return code(msg::kD1RevisionExhausted);
  doc["revision"] = expected_revision + 1;
  json::sort_members(doc);

  const std::string bytes = json::write_canonical(doc);
  // The limit d1_journal_load also reads with, so a document too big to be loaded again is refused
  // before the old one is moved.
  if (bytes.size() > kD1JournalBudget) return code(msg::kD1BudgetExceeded);

  const fs::path journal = dir / kJournalName;
  const fs::path temp = dir / kTempName;
  const fs::path backup = dir / kBackupName;
  {
    // A temporary file left by a failed write stays: it is the sign that stops later
    // requests until recovery.
    auto fd = files::create_new(fs, temp);
    if (!fd || !files::write_sync_close(fs, *fd, bytes)) return code(msg::kD1WriteFailed);
  }
  bool backed_up = false;
  if (auto moved = fs.rename(journal, backup); moved) {
    backed_up = true;
  } else if (moved.error().code != ENOENT) {
    return code(msg::kD1WriteFailed);
  }
  if (!files::durable_rename(fs, temp, journal, files::Overwrite::kAllow)) return code(msg::kD1WriteFailed);
  // Must come before the reload, which refuses a folder that still holds a backup. If the removal
  // fails, the new journal is already in place but the caller is told that recovery is needed.
  if (backed_up && !fs.unlink(backup)) return code(msg::kD1RecoveryRequired);

  auto reread = d1_journal_load(fs, dir, doc["context"]);
  if (!reread) return reread;
  if (!json::equal(*reread, doc)) return code(msg::kD1ReadbackFailed);
  return reread;
}

}  // namespace

// Answers true when in doubt about depth: nesting beyond the limit counts as a hit, which also
// bounds the recursion. Object members, array elements and JSON inside strings each add one level.
bool contains_credential_keys(const Json& value, std::size_t depth) {
  if (depth > kD1ScreenMaxDepth) return true;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      (void)member;
      if (is_credential_name(name)) return true;
    }
    for (const auto& [name, member] : value.items()) {
      (void)name;
      if (contains_credential_keys(member, depth + 1)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (contains_credential_keys(element, depth + 1)) return true;
    }
    return false;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Text that starts like an object or array is parsed and screened too, so the string
    // {"password":"x"} is a hit. Text that does not parse counts as plain text.
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
    auto parsed = json::parse(text);
    return parsed && contains_credential_keys(*parsed, depth + 1);
  }
  return false;
}

// The identity check comes first because copyId from the request becomes a folder name.
Result<fs::path> d1_journal_dir(const D1Records& records, const fs::path& roaming, const Json& context) {
  if (!d1_identity_matches(records, context)) return code(msg::kD1RequestRefused);
  auto copy_id = context.find("copyId");
  if (copy_id != context.end() && copy_id->is_string()) {
    return roaming / kD1MatchedFolder / copy_id->get_ref<const std::string&>();
  }
  return roaming / kD1SampleFolder;
}

Result<Json> d1_journal_load(files::FileOps& fs, const fs::path& dir, const Json& context) {
  for (std::string_view stray : {kBackupName, kTempName}) {
    // lstat looks at the entry itself, so even a link that leads nowhere counts as a leftover.
    if (fs.lstat(dir / stray)) return code(msg::kD1RecoveryRequired);
  }
  const fs::path journal = dir / kJournalName;
  auto meta = fs.lstat(journal);
  if (!meta) {
    if (meta.error().code == ENOENT) return new_document(context);
    return code(msg::kD1ReadFailed);
  }
  auto bytes = files::read_file(fs, journal, kD1JournalBudget);
  // A file over the budget is reported as an invalid document, not as a read failure.
  if (!bytes) return code(bytes.error().code == EFBIG ? msg::kD1Invalid : msg::kD1ReadFailed);
  auto doc = json::parse(*bytes);
  if (!doc || !passes_document_rules(*doc)) return code(msg::kD1Invalid);
  if (!json::equal((*doc)["context"], context)) return code(msg::kD1ContextMismatch);
  return std::move(*doc);
}

Result<Json> d1_journal_apply(files::FileOps& fs, const D1Records& records, const fs::path& dir,
                              const Json& context, std::optional<std::uint64_t> expected_revision,
                              const std::optional<Json>& patch) {
  // Revision and patch come together or not at all: both make a write, neither makes a read.
  if (!d1_identity_matches(records, context) || expected_revision.has_value() != patch.has_value()) {
    return code(msg::kD1RequestRefused);
  }
  if (!files::create_folders(fs, dir, files::FolderSync::kSkip)) return code(msg::kD1StorageUnavailable);
  const fs::path lock_path = dir / kLockName;
  {
    auto lock = files::create_new(fs, lock_path);
    // Creation fails if the file exists, which is what makes it a lock. Closing the descriptor
    // gives nothing up, because the file's presence is the lock.
    if (!lock) return code(msg::kD1BusyOrRecoveryRequired);
    (void)lock->close();
  }
  // Built only after the creation succeeded; any earlier, a request turned away as busy would
  // delete the lock of the one that holds it.
  LockFileHold hold(fs, lock_path);

  auto loaded = d1_journal_load(fs, dir, context);
  if (!loaded || !patch) return loaded;
  return write_document(fs, dir, *loaded, *expected_revision, *patch);
}

Result<Json> run_d1_sample_journal(const D1JournalEnv& env, const D1JournalRequest& request) {
  const D1Records& records = *env.records;
  // A build of a test edition serves only its own record; every other build none.
  for (const D1EditionRecord& edition : records.editions) {
    // Refuses when exactly one side is true. In the build of edition A, a request for A passes
    // this record and any other is refused; in a build with another identifier, a request for A is
    // refused.
    if (d1_edition_record_matches(edition, request.context) != (env.identifier == edition.identifier)) {
      return code(msg::kD1RequestRefused);
    }
  }
  // Held to the end of the call, so requests sharing this lock wait their turn instead of meeting
  // each other's lock file and answering busy.
  PoisonGuard guard(*env.lock);
  if (guard.poisoned()) return code(msg::kD1LockFailed);
  auto roaming = env.roaming_data_dir();
  if (!roaming) return code(msg::kD1StorageUnavailable);
  auto dir = d1_journal_dir(records, *roaming, request.context);
  if (!dir) return fail(dir.error());
  auto reply =
      d1_journal_apply(*env.files, records, *dir, request.context, request.expected_revision, request.patch);
  // A patch that clears "working" with null is announced as well. The event carries just the new
  // revision, and a failed send doesn't change the reply, since the write is already done.
  if (reply && request.patch && request.patch->is_object() && request.patch->contains("working")) {
    Json payload = Json::object();
    payload["revision"] = (*reply)["revision"];
    (void)desktop::emit_progress_event(*env.windows, kD1SampleChangedEvent, payload);
  }
  return reply;
}

Json d1_sample_identity(std::string_view identifier, const std::optional<std::string>& product_name) {
  Json out = Json::object();
  out["identifier"] = std::string(identifier);
  // A missing name is written as null, so the member is present in either case.
  out["productName"] = product_name ? Json(*product_name) : Json(nullptr);
  return out;
}

}  // namespace zdz::local_store
