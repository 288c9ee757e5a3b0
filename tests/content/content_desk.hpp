/*
 * Starts a fake desktop around the program's real dispatcher for each test and points the home and
 * XDG folders into a temporary directory. Tests invoke commands on desk_, which reach the disk
 * through the shared faulty_ seam, so a fault set on it takes effect in the running program. A
 * derived fixture that swaps the seam must do so before calling SetUp here.
 */
#pragma once
// The fake desktop of the content tests: the program's dispatcher, a temporary home
// for the XDG folders, and a file seam a test can fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "content/content.hpp"
#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "media/media_states.hpp"
#include "shell/dispatch.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::content::testing {

namespace fs = std::filesystem;
using desktop::InvokeReply;
using desktop::fake::CallAs;
using desktop::fake::FakeDesktop;

inline constexpr const char* kIdentifier = "com.zideruduzu.content-test";

// A call that unexpectedly succeeds is recorded as a test failure but still returns its value as
// text, so the caller's comparison also prints what came back.
inline std::string error_of(const InvokeReply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

class ContentDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{identifier(), "Zideruduzu", "0.0.1", {}});
    b.manage(std::shared_ptr<files::FileOps>(faulty_));
    content::manage_content_states(b);
    media::manage_media_states(b);
    // Derived fixtures add their own states here, after the content and media ones and before the
    // desktop starts.
    add_states(b);
    b.invoke_handler(shell::invoke_handler);
    b.dialog_service();
    auto started = FakeDesktop::start(std::move(b));
    ASSERT_TRUE(started) << started.error();
    desk_ = std::move(*started);
    ASSERT_TRUE(desk_->create_window({}));
    // Two further windows exist beside the default one, so tests can call as a viewer or as the
    // score editor.
    for (const char* label : {"viewer-1", "corva-score-editor"}) {
      desktop::WindowConfig config;
      config.label = label;
      ASSERT_TRUE(desk_->create_window(config));
    }
  }
  void TearDown() override { desk_.reset(); }
  virtual void add_states(desktop::AppBuilder&) {}
  virtual std::string identifier() const { return kIdentifier; }

  fs::path roaming() const { return home_.path() / "data" / identifier(); }
  fs::path local() const { return home_.path() / "state" / identifier(); }
  fs::path media_root() const { return home_.path() / "Documents" / "Zideruduzu"; }

  test_support::TempDir home_{"zdz-content"};
  std::shared_ptr<files::FaultyFileOps> faulty_ = std::make_shared<files::FaultyFileOps>();
  std::unique_ptr<FakeDesktop> desk_;
};

}  // namespace zdz::content::testing
