#pragma once
// Helpers of the partitioned-layout tests: a temporary store root and direct writers of
// index and partition files that bypass the code under test.

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "store/partition_manifest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::store::ptest {

namespace fs = std::filesystem;
using ::zdz::test_support::names_in;
using ::zdz::test_support::put;
using ::zdz::test_support::slurp;
using ::zdz::test_support::TempDir;

inline Json parse_or_die(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) std::abort();
  return *parsed;
}

// Writes the rows (JSON text) as a new generation of `entity` for `show` (none: global)
// below `root` and answers its part.
inline Part write_partition(const fs::path& root, const std::string& entity, std::optional<std::string> show,
                            std::string_view rows_text) {
  Json rows = parse_or_die(rows_text);
  std::string bytes = json::write_canonical(rows);
  Part part;
  part.show_id = std::move(show);
  part.generation = new_uuid_v4_text();
  part.sha256 = crypto::sha256_hex(bytes);
  for (const auto& row : rows) part.ids.push_back(row.at("id").get<std::string>());
  auto path = partition_file_path(root, entity, part);
  if (!path) std::abort();
  fs::create_directories(path->parent_path());
  put(*path, bytes);
  return part;
}

// A manifest of the parts, `order` the ids of all parts in part order.
inline Manifest manifest_of(const std::string& entity, std::vector<Part> parts) {
  Manifest m = empty_manifest(entity);
  for (const auto& p : parts) m.order.insert(m.order.end(), p.ids.begin(), p.ids.end());
  m.parts = std::move(parts);
  return m;
}

inline void write_index(const fs::path& root, const Manifest& m) {
  fs::create_directories(root / "index");
  put(index_file_path(root, m.entity), *serialize_partition_index(m));
}

}  // namespace zdz::store::ptest

#include <functional>
#include <optional>

#include "core/file_ops_forwarding.hpp"

namespace zdz::store::ptest {

// A seam that asks a hook before the path calls it cares about; the hook answers an
// errno to fail the call with, or nothing to let it through (it may also end the
// process, for crash tests).
class HookFileOps final : public files::ForwardingFileOps {
 public:
  using Hook = std::function<std::optional<int>(std::string_view op, const fs::path& path)>;
  explicit HookFileOps(Hook hook, files::FileOps& inner = files::real_file_ops())
      : ForwardingFileOps(inner), hook_(std::move(hook)) {}

  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    if (auto e = ask("open", path)) return tl::unexpected(files::io_error_from_errno(*e));
    return ForwardingFileOps::open(path, flags, mode);
  }
  files::IoResult<struct stat> lstat(const fs::path& path) override {
    if (auto e = ask("lstat", path)) return tl::unexpected(files::io_error_from_errno(*e));
    return ForwardingFileOps::lstat(path);
  }
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (auto e = ask("rename", to)) return tl::unexpected(files::io_error_from_errno(*e));
    return ForwardingFileOps::rename(from, to);
  }
  files::IoResult<void> unlink(const fs::path& path) override {
    if (auto e = ask("unlink", path)) return tl::unexpected(files::io_error_from_errno(*e));
    return ForwardingFileOps::unlink(path);
  }
  files::IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override {
    if (auto e = ask("mkdir", path)) return tl::unexpected(files::io_error_from_errno(*e));
    return ForwardingFileOps::mkdir(path, mode);
  }

 private:
  std::optional<int> ask(std::string_view op, const fs::path& path) {
    return hook_ ? hook_(op, path) : std::nullopt;
  }
  Hook hook_;
};

}  // namespace zdz::store::ptest
