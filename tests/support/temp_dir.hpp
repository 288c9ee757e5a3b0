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

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }
  // Takes the folder out of this object's care: nothing is removed at the end.
  fs::path release();

 private:
  fs::path path_;
};

}  // namespace zdz::test_support
