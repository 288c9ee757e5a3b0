#pragma once
// The fake neighbours of the lifecycle tests: services that record what the shell asks
// of them and answer what a test tells them, over the fake desktop; and the program's
// folders moved into a temporary folder.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/lifecycle.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace zdz::shell::test_support {

namespace fs = std::filesystem;

inline constexpr std::string_view kIdentifier = "com.zideruduzu.desktop";
inline constexpr std::string_view kProductName = "Zideruduzu";

// Records every call in order; flushes answer from a queue (success when empty) and
// may be held until a test releases them.
class FakeServices {
 public:
  FakeServices() = default;
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  void queue_flush(Result<void> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_results_.push_back(std::move(result));
  }
  void hold_flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release_flushes() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // None: no store opened in this process.
  void set_reset(std::optional<Result<void>> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    reset_result_ = std::move(result);
  }
  void set_gate(Result<void> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_result_ = std::move(result);
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Waits until `call` has been made `times` times (at most 10 s).
  bool wait_for(const std::string& call, int times) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::count(calls_.begin(), calls_.end(), call) >= times; });
  }

  // Each call is noted with the windows open at that moment: "flush[main]".
  const LifecycleServices& services() { return services_; }

 private:
  void note(desktop::App* app, std::string call) {
    if (app != nullptr) {
      std::string open;
      for (const auto& info : app->windows()) open += (open.empty() ? "" : ",") + info.label;
      call += "[" + open + "]";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::deque<Result<void>> flush_results_;
  std::optional<Result<void>> reset_result_;
  Result<void> gate_result_;
  bool held_ = false;

  LifecycleServices services_{
      .storage_gate =
          [this](desktop::App& app) {
            note(&app, "gate");
            std::lock_guard<std::mutex> lock(mutex_);
            return gate_result_;
          },
      .flush_local_store = [this](desktop::App&) -> Result<void> {
        // Not noted with the windows: listing them from the pool would wait on a
        // main thread that may be the one waiting for this flush.
        note(nullptr, "flush");
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        if (flush_results_.empty()) return {};
        Result<void> result = flush_results_.front();
        flush_results_.pop_front();
        return result;
      },
      .reset_local_store =
          [this](desktop::App& app) {
            note(&app, "reset");
            std::lock_guard<std::mutex> lock(mutex_);
            return reset_result_;
          },
      .emit_local_store_health = [this](desktop::App& app) { note(&app, "health"); },
      .stop_local_wifi = [this](desktop::App&) { note(nullptr, "stop_wifi"); },
      .install_panic_log = [this](std::string_view id) { note(nullptr, "panic_log:" + std::string(id)); },
  };
};

// Points the program's folders (XDG_STATE_HOME and XDG_DATA_HOME) at a temporary
// folder for the life of the object.
class MovedFolders {
 public:
  MovedFolders() {
    for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directories(dir_.path / "state");
    fs::create_directories(dir_.path / "data");
    ::setenv("XDG_STATE_HOME", (dir_.path / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path / "data").c_str(), 1);
  }
  ~MovedFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  fs::path local() const { return dir_.path / "state" / std::string(kIdentifier); }
  const fs::path& root() const { return dir_.path; }

 private:
  ::zdz::test_support::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline desktop::WindowConfig entry(std::string label, std::string page = "index.html") {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.url = desktop::WebviewUrl::app(std::move(page));
  c.title = "Zideruduzu";
  return c;
}

inline desktop::AppBuilder app_builder(std::string identifier = std::string(kIdentifier),
                                       std::optional<std::string> product = std::string(kProductName)) {
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{std::move(identifier), std::move(product), "0.2.496", {}});
  // The window gate exactly as the program registers it, and nothing else of window
  // management's services.
  auto services = std::make_shared<windows::WindowServices>();
  services->gate_window = window_services(program_lifecycle_services())->gate_window;
  builder.manage(services);
  return builder;
}

// The labels of the windows the fake window system created and destroyed, in order.
inline std::vector<std::string> labels_of(const desktop::fake::FakeBackend& backend, std::string_view op) {
  std::vector<std::string> labels;
  for (const auto& o : backend.operations()) {
    if (o.op == op) labels.push_back(o.label);
  }
  return labels;
}

// The operations on one window, by name, in order.
inline std::vector<std::string> ops_on(const desktop::fake::FakeBackend& backend, std::string_view label) {
  std::vector<std::string> ops;
  for (const auto& o : backend.operations()) {
    if (o.label == label) ops.push_back(o.op);
  }
  return ops;
}

inline std::optional<desktop::fake::FakeOperation> created(const desktop::fake::FakeBackend& backend,
                                                           std::string_view label) {
  for (const auto& o : backend.operations()) {
    if (o.op == "created" && o.label == label) return o;
  }
  return std::nullopt;
}

}  // namespace zdz::shell::test_support
