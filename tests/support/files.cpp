/*
 * Plain disk helpers built on streams, std::filesystem and lstat, in which most failures turn into
 * an empty or zero result instead of an error.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zdz::test_support {

std::string slurp(const fs::path& path) { return slurp_if_present(path).value_or(std::string()); }

std::optional<std::string> slurp_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file gives "" here, which stays distinct from the nullopt of one that cannot be
  // opened.
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_making_folders(const fs::path& path, std::string_view bytes) {
  // A failure to create the folders is not reported; `put` then cannot open the file and writes
  // nothing.
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  put(path, bytes);
}

// A lookup that fails for another reason gives type none and counts as absent too.
bool on_disk(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found &&
         fs::symlink_status(path, ignored).type() != fs::file_type::none;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The listing's own descriptor is counted as well, so compare two counts rather than rely on one.
std::size_t open_fd_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace zdz::test_support
