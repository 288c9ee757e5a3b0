#pragma once
// The desktop transfer's manifest (docs/desktop-transfer.md) and the files behind its
// items, as the preparation builds them and the transfer server serves them.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::content {

namespace fs = std::filesystem;

// One file placed in the manifest: where it is on disk and what it looked like when it
// was hashed, so the server can refuse a file that changed since.
struct TransferFile {
  std::string id;
  fs::path file;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// The modification time the server compares, in nanoseconds.
inline std::int64_t modified_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct PreparedTransfer {
  Json manifest;                    // {format, version, build, scope, items}
  std::vector<TransferFile> files;  // the items that are not missing, by id
  const TransferFile* find(std::string_view id) const;
};

// One source of the preparation before it is hashed: a local file with its place in
// the manifest, or an item that could not be placed.
struct TransferSource {
  // Empty for an unplaced item.
  fs::path file;
  // Where the path of the item comes from: the media root, or "External"/"Downloads"
  // with the file's own name.
  enum class Origin { kMediaRoot, kExternal, kDownloads } origin = Origin::kMediaRoot;
  std::string name;                  // the file's own name (the unplaced item's name)
  std::optional<std::string> error;  // the sentence of an unplaced item
};

// What the manifest's item gets of the classification of its path.
struct ItemClass {
  std::string module;
  std::string folder;
  std::string status;
};
using Classify = std::function<ItemClass(const std::string& relative_path)>;

// Builds the manifest: sources merged by canonical path (the first place wins), each
// file hashed (read through `fs`, never following a link), items named by the SHA-256
// of their path, a path already taken moved under "Alternate Copies/<n>/". The error
// is the system's text of a file that cannot be read.
Result<PreparedTransfer> build_transfer(files::FileOps& fs, const fs::path& media_root,
                                        const std::vector<TransferSource>& sources, const Json& scope,
                                        const std::string& build, const Classify& classify);

}  // namespace zdz::content
