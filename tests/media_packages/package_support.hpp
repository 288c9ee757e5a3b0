#pragma once
// Helpers of the package tests: running Python's zipfile and the zip tools on real
// archives, and writing small fixtures.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace zdz::media::testing {

namespace fs = std::filesystem;

struct CommandOutput {
  int status = -1;
  std::string out;
};

// Runs a shell command line and gives its exit status and standard output + error.
inline CommandOutput run_command(const std::string& line) {
  CommandOutput result;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a Python program (given as text) with arguments.
inline CommandOutput run_python(const std::string& program, const std::string& args = "") {
  return run_command("python3 -c " + quoted(program) + " " + args);
}

// Builds a ZIP with Python's zipfile from a JSON list of members
// [{"name", "data" (text), "deflate"?, "bzip2"?, "symlink"?, "dir"?}], in that order.
inline void python_zip(const fs::path& zip, const Json& members) {
  const std::string program = R"PY(
import json, sys, zipfile
members = json.loads(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for m in members:
        info = zipfile.ZipInfo(m["name"], date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if m.get("deflate") else zipfile.ZIP_STORED
        if m.get("bzip2"):
            info.compress_type = zipfile.ZIP_BZIP2
        if m.get("symlink"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        if m.get("dir"):
            info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, m.get("data", "").encode("utf-8"))
)PY";
  auto ran = run_python(program, quoted(zip.string()) + " " + quoted(json::write_compact(members)));
  ASSERT_EQ(ran.status, 0) << ran.out;
}

inline std::string sha_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace zdz::media::testing
