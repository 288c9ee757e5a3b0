#include "local_store_journals/journal_test_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "store/store.hpp"

namespace zdz::journal_test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zdz-journals-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

Result<void> staged_verified(files::FileOps& ops, const fs::path& target, std::string_view bytes) {
  return store::write_staged_verified(ops, target, bytes);
}

fs::path marker_of(const fs::path& folder) {
  fs::path marker = folder;
  marker += ".installed";
  return marker;
}

Result<std::optional<std::string>> read_identity(files::FileOps& ops, const fs::path& path) {
  auto meta = ops.lstat(path);
  if (!meta) {
    if (meta.error().code == ENOENT) return std::optional<std::string>();
    return fail(meta.error().message);
  }
  if (!S_ISREG(meta->st_mode) || meta->st_size != 36) return fail(std::string(kDamagedIdentity));
  auto bytes = files::read_file(ops, path);
  if (!bytes) return fail(bytes.error().message);
  if (!is_canonical_uuid(*bytes)) return fail(std::string(kInvalidIdentity));
  return std::optional<std::string>(*bytes);
}

Result<bool> check_identity(files::FileOps& ops, const fs::path& folder) {
  auto marker = read_identity(ops, marker_of(folder));
  if (!marker) return fail(marker.error());
  auto meta = ops.lstat(folder);
  if (!meta) {
    if (meta.error().code != ENOENT) return fail(meta.error().message);
    if (*marker) return fail(std::string(kMissingMigratedFolder));
    return false;
  }
  if (!S_ISDIR(meta->st_mode)) return fail(std::string(kMissingMigratedFolder));
  if (!*marker) return true;
  auto inner = read_identity(ops, folder / ".installation-id");
  if (!inner) return fail(inner.error());
  if (!*inner || **inner != **marker) return fail(std::string(kIdentityChanged));
  return true;
}

Result<void> write_identity(files::FileOps& ops, const fs::path& folder) {
  const fs::path marker = marker_of(folder);
  auto marker_meta = ops.lstat(marker);
  if (!marker_meta) {
    if (marker_meta.error().code != ENOENT) return fail(marker_meta.error().message);
    auto inner = read_identity(ops, folder / ".installation-id");
    if (!inner) return fail(inner.error());
    if (!*inner) {
      if (auto w = staged_verified(ops, folder / ".installation-id", new_uuid_v4_text()); !w) return w;
      inner = read_identity(ops, folder / ".installation-id");
      if (!inner) return fail(inner.error());
      if (!*inner) return fail(std::string("Missing storage identity."));
    }
    if (auto w = staged_verified(ops, marker, **inner); !w) return w;
  }
  auto back = read_identity(ops, marker);
  if (!back) return fail(back.error());
  if (!*back) return fail(std::string("Storage identity readback failed."));
  auto checked = check_identity(ops, folder);
  if (!checked) return fail(checked.error());
  if (!*checked) return fail(std::string("Storage identity readback failed."));
  return {};
}

}  // namespace

local_store::StorageIdentityFns identity_stand_in(files::FileOps& ops) {
  return {[&ops](const fs::path& folder) { return check_identity(ops, folder); },
          [&ops](const fs::path& folder) { return write_identity(ops, folder); }};
}

local_store::JournalFileEnv journal_env(files::FileOps& ops, EnvOptions options) {
  store::StoreEnv store_env;
  store_env.files = &ops;
  local_store::JournalFileEnv env = local_store::journal_file_env(store_env, identity_stand_in(ops));
  if (options.before_write) {
    env.write_staged_verified = [write = env.write_staged_verified, before = options.before_write](
                                    const fs::path& target, std::string_view bytes) -> Result<void> {
      if (auto allowed = before(target); !allowed) return allowed;
      return write(target, bytes);
    };
  }
  return env;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool on_disk(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zdz::journal_test
