#pragma once
// Real temporary folders and the store helpers the journal is given, for the journal
// tests: the durable replace with read-back, the per-file lock with its 5-second
// deadline, and the storage identity pair of a migrated folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"
#include "local_store/replica_journal.hpp"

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
inline constexpr std::string_view kStagedVerificationFailed = "Staged entity file failed verification.";

// The store's helpers over `ops`. `before_write`, when set, may refuse a durable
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
