#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes, even where a test took its own permissions away.

#include <filesystem>
#include <string_view>

namespace zdz::test_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  // The folder is named "<prefix>-XXXXXX"; a failure to make it aborts the test program.
  explicit TempDir(std::string_view prefix = "zdz-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, read either as `dir.path` or as `dir.path()`: tests written against
  // both spellings share this one helper.
  struct Path : fs::path {
    const fs::path& operator()() const { return *this; }
  };
  Path path;

  fs::path operator/(const fs::path& name) const { return path() / name; }
};

}  // namespace zdz::test_support
