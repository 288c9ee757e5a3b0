/*
 * Makes uniquely named folders through mkdtemp and clears them away again. make_unique_folder is
 * the base for both run_folder, which remembers its result per prefix, and TempDir, whose
 * destructor first restores permissions and then deletes the tree.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace zdz::test_support {

fs::path make_unique_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside `pattern` itself, so `made` points into that string and is
  // copied on return.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return made;
}

fs::path run_folder(std::string_view prefix, const char* base_variable) {
  static std::mutex mutex;
  static std::map<std::string, fs::path, std::less<>> made;
  // Held while the folder is made, so two threads with one prefix get the same folder.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(prefix);
  if (it != made.end()) return it->second;
  fs::path base = fs::temp_directory_path();
  if (base_variable != nullptr) {
    if (const char* dir = std::getenv(base_variable)) base = dir;
  }
  return made.emplace(std::string(prefix), make_unique_folder(base, prefix)).first->second;
}

fs::path fresh_folder(const fs::path& parent, const std::string& name) {
  fs::path dir = parent / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  // Path's implicit assignment hides the one taking a plain fs::path, so the base part is
  // assigned.
  static_cast<fs::path&>(path) = make_unique_folder(parent, prefix);
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ignored;
  // A test that made a folder unreadable or unwritable must not leave it behind.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it =
           fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Each folder is opened up before the increment descends into it. Links are skipped because
    // permissions would follow them to a target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  ignored.clear();
  fs::remove_all(path, ignored);
}

}  // namespace zdz::test_support
