#pragma once
// Shared fixture of the media tests: a temporary home with a Documents folder and a
// local application-data folder, and a MediaApp pointing at them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "media/media.hpp"
#include "media/media_states.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media::testing {

namespace fs = std::filesystem;

using ::zdz::test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
  ::zdz::test_support::put_making_folders(path, bytes);
}
inline std::string read_file(const fs::path& path) { return ::zdz::test_support::slurp(path); }

inline std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Records the paths whose warnings registration asked to clear.
class RecordingStartupWarnings final : public StartupWarnings {
 public:
  void clear_warnings_for(const fs::path& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cleared_.push_back(path);
  }
  Verdict media_file_verdict(const fs::path& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& warned : warned_) {
      if (warned == path) return Verdict::kUnusable;
    }
    return verdict_;
  }
  void warn(const fs::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    warned_.push_back(path);
  }
  void set_verdict(Verdict verdict) {
    std::lock_guard<std::mutex> lock(mutex_);
    verdict_ = verdict;
  }
  std::vector<fs::path> cleared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleared_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> cleared_;
  std::vector<fs::path> warned_;
  Verdict verdict_ = Verdict::kUndecided;
};

// A standard build whose Documents and local folder lie in a temporary folder.
class MediaFixture : public ::testing::Test {
 protected:
  MediaFixture() {
    app_.file_ops = &files::real_file_ops();
    app_.identifier = std::string(kStandardIdentifier);
    app_.product_name = std::string(kStandardNamespace);
    app_.documents_dir = [this]() -> Result<fs::path> { return documents(); };
    app_.local_data_dir = [this]() -> Result<fs::path> { return local(); };
    app_.startup_warnings = &warnings_;
    app_.states = std::make_shared<MediaStates>();
  }

  MediaStates& states() const { return *app_.states; }

  fs::path documents() const { return home_.path() / "Documents"; }
  fs::path local() const { return home_.path() / "state" / app_.identifier; }
  fs::path root() const { return documents() / "Zideruduzu"; }
  fs::path map_file() const { return local() / "media-state" / ".zideruduzu-media-map.json"; }

  TempDir home_;
  RecordingStartupWarnings warnings_;
  MediaApp app_;
};

// Runs `body` in a child process and gives what it returned. For cases that poison a
// lock or begin the exit on purpose, kept apart from the test process.
using ::zdz::test_support::run_in_child;

}  // namespace zdz::media::testing
