#pragma once
// A temporary folder a fuzz target keeps for its whole run and removes at its end, so
// neither a fuzzing session nor a seed replay leaves folders behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zdz::fuzz {

struct RunFolder {
  std::filesystem::path root;
  // `name` ends in "XXXXXX", which mkdtemp replaces.
  explicit RunFolder(const char* name) {
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root = std::filesystem::canonical(templ);
  }
  ~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
};

}  // namespace zdz::fuzz
