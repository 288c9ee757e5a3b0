#pragma once
// What the rest of the program reads of the store's one-time split of a flat store and of
// the active layout it leaves: the flat folder's inventory and rows, the byte check of
// the backup beside it, the layout marker of the partitioned store and its fingerprint
// fields. Recovery and rollback check a library against these before they touch it.
//
// Plain blocking functions over paths and values; no state, any thread. Errors are whole
// sentences (messages.hpp), the JSON reader's complaint unchanged, or the system's text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The flat store

// Class name -> rows (file order), classes ascending by bytes.
using RowsMap = std::map<std::string, Json>;

// The names of the files of a flat folder, sorted; `.locks` (a folder) and the instance
// lock file are skipped; any other folder or link refuses the migration.
Result<std::vector<std::string>> flat_store_inventory(files::FileOps& fs, const fs::path& folder);

// The rows of every <Class>.json of the inventory (other names skipped), and a check
// that no class of the table has rows outside the inventory.
Result<RowsMap> read_flat_store_rows(files::FileOps& fs, const fs::path& folder,
                                     const std::vector<std::string>& inventory,
                                     const std::map<std::string, EntityScope>& scopes);

// The canonical text of one class's rows, as the class file writer lays it down, and
// whether the reader takes that text back as those very rows.
struct ClassText {
  std::string text;
  bool reads_back = false;
};
using ClassTexts = std::map<std::string, ClassText>;

// The texts of every class of `rows` (none for rows the writer refuses), class by class
// through `parallel` when it is given.
ClassTexts class_texts(const RowsMap& rows,
                       const std::function<void(std::vector<std::function<void()>>&)>& parallel = {});

// A library may be given as rows and texts together (`RowsMap`, `ClassTexts`): each
// class by its rows, or by a text alone where that text reads back (the text path of a
// whole-library read builds no rows). Its classes, ascending, each once:
std::vector<std::string> library_classes(const RowsMap& rows, const ClassTexts& texts);
// and the rows of every one of them, those given by text read back from it.
Result<RowsMap> library_rows(RowsMap rows, const ClassTexts& texts);

// Whether `read_flat_store_rows` of the inventory gives exactly the library of
// `expected` and `texts` (the same classes, rows equal by `json::equal`), or that read's
// failure. `texts` are the `class_texts` of the classes of `expected` (with the classes
// given by text alone): a class file that holds its text, where the reader takes that
// back as the rows themselves, is not parsed.
Result<bool> flat_store_rows_equal(files::FileOps& fs, const fs::path& folder,
                                   const std::vector<std::string>& inventory,
                                   const std::map<std::string, EntityScope>& scopes, const RowsMap& expected,
                                   const ClassTexts& texts);

// Finds the backup that the active layout of `partitioned` names beside `flat` and
// checks it byte for byte against the flat store; the backup's path.
Result<fs::path> verify_flat_backup(files::FileOps& fs, const fs::path& flat, const fs::path& partitioned);

// Lists every real folder below `folder`; the first listing error.
Result<void> check_directory_tree_readable(files::FileOps& fs, const fs::path& folder);

// ---------------------------------------------------------------------------------------
// The active layout (`<local-first-v2>/layout.json`)

inline constexpr std::uint32_t kActiveLayoutVersion = 2;
inline constexpr std::string_view kActiveLayoutState = "active";

struct ActiveLayout {
  std::uint32_t version = kActiveLayoutVersion;
  std::string state{kActiveLayoutState};
  // A folder name beside the flat store, "local-first-before-split-<uuid>".
  std::string backup_folder;
  // Class names, ascending by bytes; the file may list one twice, the set holds it once.
  std::set<std::string> initial_entities;

  // All four fields; the set compares as a set.
  friend bool operator==(const ActiveLayout&, const ActiveLayout&) = default;

  // The read form: an object with all four keys (a key given twice is refused, unknown
  // keys are skipped); complaints name "struct ActiveLayout". No value rule is checked
  // here; `read_active_layout` checks them.
  static Result<ActiveLayout> read_json(const json::Source& source);
  // The members in declared order.
  Json to_json() const;
};

// Reads and checks `R/layout.json`: any failure to read the file (also a link, anything
// but a regular file, or one over kMaxLayoutBytes) gives "Partitioned
// storage has no valid activation marker."; a document of the wrong shape gives the
// reader's complaint; a version other than 2, a state other than "active" or a backup
// folder that is not the prefix followed by a UUID (any of the four text forms) gives
// "Invalid active storage marker.".
Result<ActiveLayout> read_active_layout(files::FileOps& fs, const fs::path& store_root);

// Feeds the fingerprint text of `layout` into `sink`, which may already hold other bytes:
// `{"version":2,"state":"active","backup_folder":"…","initial_entities":["…"]}`, no
// whitespace, the names in ascending byte order, strings escaped by the canonical writer.
Result<void> serialize_layout_fingerprint_fields(const ActiveLayout& layout, crypto::Sha256& sink);

}  // namespace zdz::store
