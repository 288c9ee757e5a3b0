#pragma once
// The recovery selection: the one small file in the root (the roaming application-data
// folder of the identifier) that says which recovery is under way, which browser
// profile and which recovery profile belong to it, and how far it has come.
//
//   <root>/local-first-recovery-selection.json   the selection, canonical bytes only
//   <root>/local-first-profile-<uuid>/           a recovery profile: local-first/ and
//                                                binding.json, nothing else
//
// The file has exactly one acceptable byte form (compact JSON, keys in the order of
// `Selection`, `folder` as null when absent, no line end); every write goes through the
// staged and verified replacement and is read back; every reader refuses links, FIFOs,
// sockets and devices. After the recovery state's initialisation every read and write
// happens under the broker lock, so the functions here take no lock of their own.
//
// Phases, as stored in `phase`:
//   no selection -> preparing (folder null)   select_recovery
//   preparing    -> preparing (folder set)    the profile preparation
//   preparing    -> prepared                  verification with the old storage cleared
//   prepared     -> prepared | flat           the same, in the same run | in a later run
//   flat         -> split                     mark_selection_split, finishing a recovery
// A phase written during a run governs the run after the next start.
//
// Plain functions on the caller's thread (the blocking pool, or the one-time
// initialisation). Errors are whole sentences (messages.hpp), the store's sentences of
// the staged write unchanged, or the system's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "recovery/rollback.hpp"
#include "recovery/storage_recovery.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

namespace fs = std::filesystem;

inline constexpr std::string_view kSelectionFile = "local-first-recovery-selection.json";
inline constexpr std::string_view kProfileFolderPrefix = "local-first-profile-";
inline constexpr std::string_view kBindingFile = "binding.json";
inline constexpr std::size_t kMaxSelectionBytes = 2048;

// True for exactly the four phase texts (storage_recovery.hpp: kPreparingPhase,
// kPreparedPhase, kFlatMode, kSplitMode).
bool is_recovery_phase(std::string_view phase);

struct Selection {
  std::uint8_t version = 1;
  std::string id;                     // the exit export's id: a canonical UUID
  std::string receipt;                // the exit export's receipt: 64 lower-case hexadecimal digits
  std::string browser;                // names <local folder>/recovery-browser-<browser>: a canonical UUID
  std::optional<std::string> folder;  // "local-first-profile-<canonical UUID>" once prepared
  std::string phase;                  // one of the four phase texts
  std::string prepared_process;       // the run that created it or last marked it prepared

  // An object of the seven keys, each at most once and no other (`folder` may be
  // absent), or the array of the seven values in this order; the reader's complaint
  // otherwise. Nothing is validated here.
  static Result<Selection> read_json(const json::Source& source);
  // The seven keys in declared order, `folder` as null when absent.
  Json to_json() const;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// "Invalid recovery selection. Keep both copies." on the first broken rule: version 1;
// canonical UUIDs for id, browser and prepared_process; the receipt's 64 digits; one of
// the four phases; folder null or the profile prefix plus a canonical UUID; a folder in
// every phase but `preparing`.
Result<void> validate_selection(const Selection& selection);

// The one byte form of the file (the compact writing of `to_json`).
Result<std::string> canonical_selection_bytes(const Selection& selection);

enum class RecoveryPathKind { kFolder, kFile };

// The path itself (never followed) must exist as the kind expected: the system's text
// when it cannot be examined (missing included); "Unexpected recovery path. Keep both
// copies." for a link or the wrong kind; "Redirected recovery path." for a FIFO, socket
// or device where a file is expected.
Result<void> check_recovery_path(files::FileOps& fs, const fs::path& path, RecoveryPathKind kind);

// The selection of `root`, none when the file does not exist. Refused: a file that is
// not a plain file ("Unexpected recovery path. Keep both copies." and the rest of
// `check_recovery_path`), over 2048 bytes ("Oversized recovery selection."), not a
// `Selection` ("Unreadable recovery selection."), one that breaks a rule (as
// `validate_selection`), or one whose bytes are not the canonical ones ("Changed
// recovery selection.").
Result<std::optional<Selection>> read_recovery_selection(files::FileOps& fs, const fs::path& root);

// Validates (nothing written on failure), writes the canonical bytes with the staged and
// verified replacement, then reads the file back: the reader's error, or "Recovery
// selection readback failed." when it reads back absent or different. A failed write
// leaves the previous file in place.
Result<void> write_recovery_selection(files::FileOps& fs, const fs::path& root, const Selection& selection);

// Chooses the recovery of `plan` once the exit export of <root>/local-first, computed
// again, still has its id and receipt ("Recovery plan changed."): writes a new
// selection in phase `preparing` with a new browser profile and the broker's process,
// succeeds without a write when the same recovery is already selected, and answers
// "Another recovery is selected." for any other selection. The caller holds the broker
// (under its lock, once the state has one).
Result<void> select_recovery(const store::StoreEnv& env, const RecoveryBroker& broker,
                             const RecoveryPlan& plan);

// <root>/<name> once the name is the profile prefix plus a canonical UUID ("Invalid
// recovery folder."), the folder, its local-first and its binding.json are what they
// should be (`check_recovery_path`), a selection exists ("Missing selection.") and
// binding.json is JSON ("Unreadable recovery binding.") equal as a value to
// {"version":1,"receipt":<the selection's receipt>,"folder":<the name's UUID>}
// ("Recovery profile binding differs.").
Result<fs::path> verify_profile_folder(files::FileOps& fs, const fs::path& root, std::string_view name);

// The last step of finishing a recovery: `selection` in phase `split`, written to the
// root it was read from (and read back). The caller holds the broker lock and the store
// lock with the writer stopped; the new phase governs the next start.
Result<void> mark_selection_split(files::FileOps& fs, const Selection& selection, const fs::path& root);

}  // namespace zdz::recovery
