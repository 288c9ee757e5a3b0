// The recovery selection file: its record, its one byte form, the path checks every
// recovery file shares, the recovery profile folder check and the choice of a recovery.

#include "recovery/recovery_selection.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "recovery/storage_recovery.hpp"

namespace zdz::recovery {

namespace {

constexpr std::size_t kReceiptDigits = 64;
// binding.json is a few hundred bytes; anything far larger is not one and is not read
// into memory whole.
constexpr std::uint64_t kMaxBindingReadBytes = 64 * 1024;

// Upper-case digits are refused so a receipt has one spelling: select_recovery compares it as
// plain text, and verify_profile_folder as a JSON string, so "AB…" and "ab…" would otherwise count
// as two receipts.
bool is_receipt(std::string_view text) {
  if (text.size() != kReceiptDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The UUID text of a profile folder name, when the name is the prefix and a canonical UUID.
std::optional<std::string_view> profile_folder_uuid(std::string_view name) {
  // The prefix test must come first: it guarantees the name is long enough for the substr below.
  // The returned view points into `name`, so the caller has to keep that text alive while it uses
  // the UUID.
  if (!name.starts_with(kProfileFolderPrefix)) return std::nullopt;
  std::string_view uuid = name.substr(kProfileFolderPrefix.size());
  if (!is_canonical_uuid(uuid)) return std::nullopt;
  return uuid;
}

fs::path selection_path(const fs::path& root) { return root / std::string(kSelectionFile); }

}  // namespace

bool is_recovery_phase(std::string_view phase) {
  return phase == kPreparingPhase || phase == kPreparedPhase || phase == kFlatMode || phase == kSplitMode;
}

Result<Selection> Selection::read_json(const json::Source& source) {
  Selection r;
  // The array form is accepted by this parser, but read_recovery_selection still refuses such a
  // file, because the canonical bytes it compares with are those of the object form.
  json::RecordReader reader(source, "Selection",
                            {.form = json::Form::kObjectOrArray, .unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("version", r.version)
      .field("id", r.id)
      .field("receipt", r.receipt)
      .field("browser", r.browser)
      .optional("folder", r.folder)
      .field("phase", r.phase)
      .field("prepared_process", r.prepared_process);
  return reader.finish(r);
}

Json Selection::to_json() const {
  // Key names and their order are part of the file's byte form. Changing either here makes
  // read_recovery_selection refuse files written before the change, even though they still parse.
  return json::RecordWriter()
      .field("version", static_cast<unsigned>(version))
      .field("id", id)
      .field("receipt", receipt)
      .field("browser", browser)
      .field("folder", folder)
      .field("phase", phase)
      .field("prepared_process", prepared_process)
      .done();
}

Result<void> validate_selection(const Selection& s) {
  // The last two clauses tie folder and phase together. A null folder with `preparing` passes and
  // with `prepared` fails, while a well-formed folder passes with any of the four phases, since a
  // profile can be recorded before it is prepared.
  const bool valid = s.version == 1 && is_canonical_uuid(s.id) && is_receipt(s.receipt) &&
                     is_canonical_uuid(s.browser) && is_canonical_uuid(s.prepared_process) &&
                     is_recovery_phase(s.phase) && (!s.folder || profile_folder_uuid(*s.folder)) &&
                     (s.folder || s.phase == kPreparingPhase);
  if (!valid) return fail(std::string(kInvalidSelection));
  return {};
}

Result<std::string> canonical_selection_bytes(const Selection& selection) {
  return json::write_compact(selection.to_json());
}

Result<void> check_recovery_path(files::FileOps& fs, const fs::path& path, RecoveryPathKind kind) {
  // lstat describes the path itself, so a link is seen as a link and not as whatever it points to.
  auto meta = fs.lstat(path);
  if (!meta) return fail(meta.error());
  const mode_t mode = meta->st_mode;
  if (S_ISLNK(mode)) return fail(std::string(kUnexpectedRecoveryPath));
  // For a folder, everything that is not a directory fails here. For a file, only a directory
  // does, which leaves special files to the next test: a FIFO gets the redirected sentence where a
  // file is expected, but the unexpected one where a folder is.
  if (kind == RecoveryPathKind::kFolder ? !S_ISDIR(mode) : S_ISDIR(mode)) {
    return fail(std::string(kUnexpectedRecoveryPath));
  }
  // A FIFO, socket or device where a file belongs: opening one could block for good.
  if (!S_ISDIR(mode) && !S_ISREG(mode)) return fail(std::string(kRedirectedRecoveryPath));
  return {};
}

Result<std::optional<Selection>> read_recovery_selection(files::FileOps& fs, const fs::path& root) {
  const fs::path path = selection_path(root);
  // Examined here before check_recovery_path, which reports a missing path as an error; for the
  // selection, a missing file is a normal answer.
  auto meta = fs.lstat(path);
  if (!meta) {
    // Only ENOENT means that there is no selection. If another failure, such as a denied
    // permission, were answered the same way, select_recovery would go on to write a fresh
    // selection over an existing one.
    if (meta.error().code == ENOENT) return std::optional<Selection>();
    return fail(meta.error());
  }
  // Must precede the read: opening a FIFO could block.
  if (auto kind = check_recovery_path(fs, path, RecoveryPathKind::kFile); !kind)
    return fail(std::move(kind.error()));
  auto bytes = files::read_file(fs, path, kMaxSelectionBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return fail(std::string(kOversizedSelection));
    return fail(bytes.error());
  }
  auto selection = json::read_record<Selection>(*bytes);
  if (!selection) return fail(std::string(kUnreadableSelection));
  if (auto valid = validate_selection(*selection); !valid) return fail(std::move(valid.error()));
  auto canonical = canonical_selection_bytes(*selection);
  if (!canonical) return fail(std::move(canonical.error()));
  // One byte form only: a file that parses but was written some other way was not
  // written by this program, and is not trusted to mean what it seems to.
  if (*canonical != *bytes) return fail(std::string(kChangedSelection));
  return std::optional<Selection>(std::move(*selection));
}

Result<void> write_recovery_selection(files::FileOps& fs, const fs::path& root, const Selection& selection) {
  // Checked before anything touches the disk, so a selection that the reader would refuse cannot
  // replace a good file.
  if (auto valid = validate_selection(selection); !valid) return valid;
  auto bytes = canonical_selection_bytes(selection);
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto written = store::write_staged_verified(fs, selection_path(root), *bytes); !written) return written;
  // Going through the normal reader repeats the path, size, rule and canonical form checks on what
  // is now on disk; the comparison below then covers every field.
  auto back = read_recovery_selection(fs, root);
  if (!back) return fail(std::move(back.error()));
  if (!*back || **back != selection) return fail(std::string(kSelectionReadbackFailed));
  return {};
}

Result<void> select_recovery(const store::StoreEnv& env, const RecoveryBroker& broker,
                             const RecoveryPlan& plan) {
  // The export is proved again here because the plan may be older than the library it was made
  // from. Only its id and receipt are compared, so the rows are dropped.
  const auto scopes = local_store::entity_scope_table();
  auto exported = load_exit_export(env, broker.root / std::string(local_store::kFlatStoreFolder), scopes,
                                   ExportTables::dropped);
  if (!exported) return fail(std::move(exported.error()));
  if (exported->id != plan.id || exported->receipt != plan.receipt)
    return fail(std::string(kRecoveryPlanChanged));
  auto current = read_recovery_selection(*env.files, broker.root);
  if (!current) return fail(std::move(current.error()));
  if (!*current) {
    // The folder stays null, which validate_selection allows only in `preparing`; the profile
    // preparation fills it in later.
    Selection fresh;
    fresh.id = plan.id;
    fresh.receipt = plan.receipt;
    fresh.browser = new_uuid_v4_text();
    fresh.phase = std::string(kPreparingPhase);
    fresh.prepared_process = broker.process;
    return write_recovery_selection(*env.files, broker.root, fresh);
  }
  // The stored selection is left as it is, whatever its phase, so a repeated call keeps the
  // browser UUID and the progress already recorded. Its prepared_process is not changed to this
  // broker's either.
  if ((*current)->id == plan.id && (*current)->receipt == plan.receipt) return {};
  return fail(std::string(kAnotherRecoverySelected));
}

Result<fs::path> verify_profile_folder(files::FileOps& fs, const fs::path& root, std::string_view name) {
  // The name is checked before it is joined to the root, so text such as "../x" never becomes part
  // of a path. `uuid` is a view into `name` and is used again for the expected binding.
  auto uuid = profile_folder_uuid(name);
  if (!uuid) return fail(std::string(kInvalidRecoveryFolder));
  const fs::path profile = root / std::string(name);
  const fs::path binding_path = profile / std::string(kBindingFile);
  if (auto c = check_recovery_path(fs, profile, RecoveryPathKind::kFolder); !c)
    return fail(std::move(c.error()));
  if (auto c = check_recovery_path(fs, profile / std::string(local_store::kFlatStoreFolder),
                                   RecoveryPathKind::kFolder);
      !c) {
    return fail(std::move(c.error()));
  }
  if (auto c = check_recovery_path(fs, binding_path, RecoveryPathKind::kFile); !c)
    return fail(std::move(c.error()));

  auto selection = read_recovery_selection(fs, root);
  if (!selection) return fail(std::move(selection.error()));
  if (!*selection) return fail(std::string(kMissingSelection));

  auto bytes = files::read_file(fs, binding_path, kMaxBindingReadBytes);
  if (!bytes) {
    // A file over the limit cannot be the small expected binding, so it is reported as a differing
    // one and not with the system's text.
    if (bytes.error().code == EFBIG) return fail(std::string(kBindingDiffers));
    return fail(bytes.error());
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail(std::string(kUnreadableBinding));
  Json expected = Json::object();
  expected["version"] = 1u;
  expected["receipt"] = (*selection)->receipt;
  // The binding holds the bare UUID, without the folder prefix that the selection's own `folder`
  // includes.
  expected["folder"] = std::string(*uuid);
  // Compared as values: an older writer's key order or spacing is fine, another value
  // (1.0 for the version included) is not.
  if (!json::equal(*parsed, expected)) return fail(std::string(kBindingDiffers));
  return profile;
}

Result<void> mark_selection_split(files::FileOps& fs, const Selection& selection, const fs::path& root) {
  // Only the phase changes, so the copy must already name a folder: with a null one
  // validate_selection refuses `split`, and the file on disk stays as it was.
  Selection split = selection;
  split.phase = std::string(kSplitMode);
  return write_recovery_selection(fs, root, split);
}

}  // namespace zdz::recovery
