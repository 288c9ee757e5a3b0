#pragma once
// Real temporary folders and the helpers the journal is given, for the journal tests:
// the store's durable replace and file locks, and a stand-in for the storage identity
// pair of a migrated folder that follows the layout code's contract.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_state.hpp"

namespace zdz::journal_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The sentences of the identity stand-in.
inline constexpr std::string_view kDamagedIdentity = "Damaged or redirected storage identity.";
inline constexpr std::string_view kInvalidIdentity = "Invalid storage identity.";
inline constexpr std::string_view kMissingMigratedFolder =
    "A migrated storage directory is missing or redirected. Restore the verified copy before reopening.";
inline constexpr std::string_view kIdentityChanged = "Storage identity changed. Keep both copies for recovery.";

// The storage identity stand-in over `ops`.
local_store::StorageIdentityFns identity_stand_in(files::FileOps& ops);

// The journal's helpers over `ops`. `before_write`, when set, may refuse a durable
// replace of a path (its sentence is the write's error).
struct EnvOptions {
  std::function<Result<void>(const fs::path& target)> before_write;
};
local_store::JournalFileEnv journal_env(files::FileOps& ops, EnvOptions options = {});

// Whole-file helpers for the tests' own looks at the disk.
std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view bytes);
bool on_disk(const fs::path& path);

}  // namespace zdz::journal_test
