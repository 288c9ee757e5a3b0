#pragma once
// The floor of the hashing benches: the system's own `sha256sum` of one file.

#include <cstdio>
#include <filesystem>
#include <string>

namespace zdz::bench {

// The hex digest `sha256sum` prints for `path`, or "" when it cannot run. It also
// brings the file into the page cache.
inline std::string sha256sum_of(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char out[65] = {};
  const std::size_t got = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, got);
}

}  // namespace zdz::bench
