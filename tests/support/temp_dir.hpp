#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes, even where a test took its own permissions away.

#include <filesystem>
#include <string>
#include <string_view>

namespace zdz::test_support {

namespace fs = std::filesystem;

// A new folder "<prefix>-XXXXXX" (mkdtemp) inside `parent`, kept when the program ends;
// a failure aborts the program.
fs::path make_unique_folder(const fs::path& parent, std::string_view prefix);

// For bench programs: one folder per prefix for the whole run, made on first use under
// the folder that the environment variable `base_variable` names when it is set, else
// under the system's temporary folder. The program removes it when it is done.
fs::path run_folder(std::string_view prefix, const char* base_variable = nullptr);

// `parent`/`name`, emptied: removed with everything in it, then made again.
fs::path fresh_folder(const fs::path& parent, const std::string& name);

class TempDir {
 public:
  // The folder is named "<prefix>-XXXXXX"; a failure to make it aborts the test program.
  explicit TempDir(std::string_view prefix = "zdz-test");
  // The same, made inside `parent` rather than the system's temporary folder.
  TempDir(std::string_view prefix, const fs::path& parent);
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
