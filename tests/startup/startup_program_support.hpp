#pragma once
// The start-up check as the program runs it: a user profile of temporary folders that
// the XDG variables point at, and a launch of the application on the fake window
// system with the real start-up services (media library, local store, entity files)
// and the command dispatcher. A page's calls go through the real command table.

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/file_ops_forwarding.hpp"
#include "core/folders.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "media/media.hpp"
#include "media/media_states.hpp"
#include "shell/dispatch.hpp"
#include "shell/startup.hpp"
#include "shell/startup_app.hpp"
#include "startup/startup_test_support.hpp"
#include "support/wait.hpp"

namespace zdz::shell::test_support {

inline constexpr const char* kIdentifier = "com.zideruduzu.desktop";
inline constexpr const char* kProductName = "Zideruduzu";
inline constexpr const char* kVersion = "0.2.496";

// Real files, with `open` of chosen paths refused (as for a file the user may not
// read, which a test running as root cannot make with permissions), and a count of the
// opens of every path.
class RefusingFileOps final : public files::ForwardingFileOps {
 public:
  RefusingFileOps() : ForwardingFileOps(files::real_file_ops()) {}
  void refuse(const fs::path& path, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_[path] = code;
  }
  // How often `file` has been opened so far.
  int opened(const fs::path& file) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opened_.find(file);
    return it == opened_.end() ? 0 : it->second;
  }
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = refused_.find(path); it != refused_.end()) {
        return tl::unexpected(files::io_error_from_errno(it->second));
      }
    }
    auto fd = ForwardingFileOps::open(path, flags, mode);
    if (fd) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++opened_[path];
    }
    return fd;
  }

 private:
  mutable std::mutex mutex_;
  std::map<fs::path, int> refused_;
  std::map<fs::path, int> opened_;
};

// HOME and the XDG variables pointed at a temporary folder for the life of the value.
class Profile {
 public:
  Profile() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = ::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("HOME", (temp_.path / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp_.path / "roaming").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (temp_.path / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_.path / "config").c_str(), 1);
    fs::create_directories(temp_.path / "home");
  }
  ~Profile() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  fs::path local() const { return temp_.path / "state" / kIdentifier; }
  fs::path library() const { return temp_.path / "roaming" / kIdentifier / "local-first"; }
  fs::path media() const { return temp_.path / "home" / "Documents" / "Zideruduzu"; }
  fs::path record() const { return local() / (std::string("startup-files-") + kVersion + ".json"); }

 private:
  TempDir temp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// One launch of the program. Destroying it waits for a running check first, since the
// check thread uses what the launch owns.
class Launch {
 public:
  explicit Launch(files::FileOps& fs) {
    state_ = new_startup_state();
    recovery_ =
        local_store::never_recovered_services(fs, [] { return folders::roaming_data_dir(kIdentifier); });
    warnings_ = media_startup_warnings(state_);

    StartupHost host;
    host.files = &fs;
    host.version = kVersion;
    host.local_data_dir = [] { return folders::local_data_dir(kIdentifier); };
    host.media = media::system_media_app(kIdentifier, std::string(kProductName));
    host.media.file_ops = &fs;
    host.media.startup_warnings = warnings_.get();
    host.store.identifier = kIdentifier;
    host.store.roaming_data_dir = [] { return folders::roaming_data_dir(kIdentifier); };
    host.store.recovery = recovery_.get();
    host.store.files = &fs;
    local_store::LocalStoreOptions options;
    options.env.files = &fs;
    host.store_state = std::make_shared<local_store::LocalStoreState>(host.store, std::move(options));
    media_ = host.media;

    desktop::AppBuilder builder;
    builder.info(desktop::AppInfo{kIdentifier, std::string(kProductName), kVersion, {}});
    builder.manage<StartupState>(state_);
    // The check and the application's commands work with one set of media locks.
    builder.manage(media_.states);
    builder.manage<StartupServices>(new_app_startup_services(std::move(host)));
    builder.invoke_handler(invoke_handler);
    auto started = desktop::fake::FakeDesktop::start(std::move(builder));
    if (!started) throw std::runtime_error(started.error());
    desk_ = std::move(*started);
    desktop::WindowConfig main;
    if (!desk_->create_window(main)) throw std::runtime_error("no main window");
  }
  ~Launch() {
    state_->wait_until_no_worker(std::chrono::seconds(120));
    desk_.reset();
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  desktop::fake::FakeDesktop& desk() { return *desk_; }
  StartupState& state() { return *state_; }
  // The media library as this launch built it (its warnings bridge included).
  const media::MediaApp& media_app() const { return media_; }

  desktop::InvokeReply call(const std::string& command, Json args = Json::object()) {
    return desk_->invoke(command, std::move(args));
  }
  // Polls the status as the front end does until the run has ended; the last reply.
  Json poll_until_done(std::chrono::seconds limit = std::chrono::seconds(120)) {
    Json last;
    zdz::test_support::wait_until(
        [&] {
          desktop::InvokeReply reply = call("native_startup_status");
          last = std::move(reply.value);
          if (!reply.ok) return true;
          const std::string phase = last.value("phase", "");
          return phase == "ready" || phase == "error";
        },
        limit, std::chrono::milliseconds(5));
    return last;
  }

 private:
  std::shared_ptr<StartupState> state_;
  std::unique_ptr<local_store::RecoveryServices> recovery_;
  std::shared_ptr<media::StartupWarnings> warnings_;
  media::MediaApp media_;
  std::unique_ptr<desktop::fake::FakeDesktop> desk_;
};

}  // namespace zdz::shell::test_support
