#pragma once
// Direct looks at the disk for tests and bench programs, never through the seam under
// test: whole-file reads and writes, folder listings, open-descriptor counts.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zdz::test_support {

namespace fs = std::filesystem;

// The whole file; empty when it cannot be read.
std::string slurp(const fs::path& path);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> slurp_if_present(const fs::path& path);
// Writes (truncating) `bytes` to `path`; the folder must exist.
void put(const fs::path& path, std::string_view bytes);
// `put`, creating the missing folders above it first.
void put_making_folders(const fs::path& path, std::string_view bytes);
// Whether the name exists, as anything (a dangling link too).
bool on_disk(const fs::path& path);
// Names in a folder, sorted by bytes.
std::vector<std::string> names_in(const fs::path& dir);
// The inode of the name itself (not followed); 0 when missing.
ino_t inode_of(const fs::path& path);
// Descriptors open in this process: code that leaks one on a failure path shows here.
std::size_t open_fd_count();

}  // namespace zdz::test_support
