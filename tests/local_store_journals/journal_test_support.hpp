#pragma once
// Real temporary folders and the store's own helpers for the journal tests.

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

// The journal's helpers over `ops`: the store's durable replace, file locks and
// storage identity. `before_write`, when set, may refuse a durable replace of a path
// (its sentence is the write's error).
struct EnvOptions {
  std::function<Result<void>(const fs::path& target)> before_write;
};
local_store::JournalFileEnv journal_env(files::FileOps& ops, EnvOptions options = {});

// Whole-file helpers for the tests' own looks at the disk.
std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view bytes);
bool on_disk(const fs::path& path);

}  // namespace zdz::journal_test
