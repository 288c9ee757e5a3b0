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
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::journal_test {

namespace fs = std::filesystem;

using ::zdz::test_support::TempDir;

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
using ::zdz::test_support::on_disk;

}  // namespace zdz::journal_test
