#pragma once
// The few durable-file operations of the entity store that the partitioned layout
// builds on, with the store's own contracts. They stand here until the store's
// durable file module joins this tree; then that module's declarations (same names,
// same signatures) take their place and this file goes.
//
// No state; any thread. Errors are whole sentences, the system's text where the
// system refused.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// True for 1 to 96 bytes of A-Z, a-z, 0-9, "-" and "_" that are not a reserved device
// name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any letter case).
bool validate_store_identifier(std::string_view text);

// The show's folder name "s-" followed by the identifier's bytes in lower-case hex, or
// "Invalid logical show identifier.". Allows ":" as well; an identifier without ":" must
// also be a store identifier.
Result<std::string> validate_logical_show_id(std::string_view text);

// Writes `bytes` to a fresh staged temporary beside `target` (create-new), fsyncs it,
// reads it back and compares, renames it over `target` and fsyncs the folder. On a
// failure the staged file is removed and `target` keeps its previous content.
Result<void> write_staged_verified(files::FileOps& fs, const fs::path& target, std::string_view bytes);

// Creates `path` (it must not exist), writes all of `bytes` and fsyncs it.
Result<void> write_and_sync_new_file(files::FileOps& fs, const fs::path& path, std::string_view bytes);

// The rows of an entity file. A missing file reads as no rows unless recovery evidence
// lies beside it: "Saved data {path} is missing and recovery files exist.".
// Unparseable content: "Saved data {path} is unreadable: {reason}.".
Result<Json> read_entity_rows(files::FileOps& fs, const fs::path& file);

}  // namespace zdz::store
