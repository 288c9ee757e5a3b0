#pragma once
// The fake desktop as window management sees it: the program's command table and
// window-event handler over the fake backend, neighbours that record what is asked of
// them (flushes answer from a queue and may be held), placement files in a temporary
// folder behind a seam that can fail, and the running-game hooks recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "recovery/messages.hpp"
#include "recovery/storage_recovery.hpp"
#include "shell/dispatch.hpp"
#include "support/files.hpp"
#include "support/recovery_descriptor.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace zdz::windows::test_support {

namespace fs = std::filesystem;
using desktop::fake::CallAs;
using desktop::fake::FakeDesktop;

// Records the running-game hooks window events call.
class RecordingGames {
 public:
  void note(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct DeskOptions {
  std::vector<desktop::Monitor> monitors;  // empty: one 1920 x 1080 at scale 1
  bool close_task = true;
  // A recovery selection captured at start-up, in this mode ("preparing" blocks windows).
  std::optional<std::string> recovery_mode;
  // Further registrations (service states, schemes) before the application is built.
  std::function<void(desktop::AppBuilder&)> configure;
};

inline desktop::Monitor monitor(std::string name, int x, int y, unsigned w, unsigned h, double scale = 1.0) {
  desktop::Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = {{x, y}, {w, h}};
  m.scale_factor = scale;
  return m;
}

class WindowsDesk {
 public:
  explicit WindowsDesk(DeskOptions options = {}) {
    auto services = std::make_shared<WindowServices>();
    services->flush_local_store = [this](desktop::App&) -> Result<void> {
      note("flush");
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !held_; });
      if (throw_next_flush) {
        throw_next_flush = false;
        throw std::runtime_error("flush exploded");
      }
      if (flushes_.empty()) return {};
      Result<void> r = flushes_.front();
      flushes_.pop_front();
      return r;
    };
    services->stop_local_wifi = [this](desktop::App&) { note("stop_wifi"); };
    services->stop_desktop_transfer = [this](desktop::App&) { note("stop_transfer"); };
    if (options.close_task)
      services->close_secondary_windows_task = [this](desktop::App&) { note("close_task"); };
    services->files = &file_ops;
    services->local_folder = [this](desktop::App&) -> Result<fs::path> {
      if (no_folder) return fail(std::string("No local folder."));
      return dir.path;
    };
    services->running_game_window_destroyed = [g = games](desktop::App&, std::string_view label) {
      g->note("destroyed:" + std::string(label));
    };
    services->reposition_hosted_controls = [g = games](desktop::App&) { g->note("reposition"); };
    services->running_game_window_changed = [g = games](desktop::App&, std::string_view label) {
      g->note("changed:" + std::string(label));
    };
    services->gate_window = recovery::apply_storage_recovery_gate;
    desktop::AppBuilder builder;
    builder.info(desktop::AppInfo{"com.zideruduzu.desktop", "Zideruduzu", "0.2.496", {}});
    builder.manage(services);
    if (options.recovery_mode) {
      builder.manage(test::captured_recovery(
          test::RecoveryDescriptor{*options.recovery_mode, "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"}));
    }
    builder.on_window_event(on_window_event);
    builder.invoke_handler(shell::invoke_handler);
    if (options.configure) options.configure(builder);
    desktop::fake::FakeSettings settings;
    settings.monitors = std::move(options.monitors);
    auto started = FakeDesktop::start(std::move(builder), {}, std::move(settings));
    EXPECT_TRUE(started) << started.error();
    desk = std::move(*started);
  }
  ~WindowsDesk() {
    release_flushes();
    desk.reset();
  }

  desktop::fake::FakeBackend& backend() { return desk->backend(); }
  desktop::App& app() { return desk->app(); }

  // Opens a plain window of `label` at `x`, `y` (physical on a scale-1 monitor).
  void open(const std::string& label, double x = 0, double y = 0, double w = 800, double h = 600) {
    desktop::WindowConfig c;
    c.label = label;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    auto made = desk->create_window(c);
    ASSERT_TRUE(made) << made.error();
    desk->settle();
  }

  desktop::InvokeReply call(const std::string& command, Json args = Json::object(), CallAs as = {}) {
    auto reply = desk->invoke(command, std::move(args), std::move(as));
    desk->settle();
    return reply;
  }
  // The reply's value; the call must succeed.
  Json ok(const std::string& command, Json args = Json::object(), CallAs as = {}) {
    auto reply = call(command, std::move(args), std::move(as));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // The reply's error text; the call must fail.
  std::string error(const std::string& command, Json args = Json::object(), CallAs as = {}) {
    auto reply = call(command, std::move(args), std::move(as));
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  // "op" or "op:detail" of every recorded operation on `label`, in order.
  std::vector<std::string> ops(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& op : backend().operations()) {
      if (op.label != label) continue;
      std::string text = op.op;
      if (op.op == "moved") text += ":" + op.detail["x"].dump() + "," + op.detail["y"].dump();
      if (op.op == "resized") text += ":" + op.detail["width"].dump() + "x" + op.detail["height"].dump();
      if (op.detail.contains("value")) text += ":" + op.detail["value"].dump();
      out.push_back(text);
    }
    return out;
  }
  // Every recorded operation as "label op", in order.
  std::vector<std::string> all_ops() {
    std::vector<std::string> out;
    for (const auto& op : backend().operations()) out.push_back(op.label + " " + op.op);
    return out;
  }
  // "event payload" of every emit, in order.
  std::vector<std::string> emits() {
    std::vector<std::string> out;
    for (const auto& e : backend().emits()) out.push_back(e.event + " " + json::write_compact(e.payload));
    return out;
  }
  void clear() { backend().clear_records(); }

  fs::path placement(const std::string& label) const {
    return dir.path / "viewer-windows" / (label + ".json");
  }

  void queue_flush(Result<void> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushes_.push_back(std::move(r));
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
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool wait_for(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

  ::zdz::test_support::TempDir dir;
  files::FaultyFileOps file_ops;
  bool no_folder = false;
  bool throw_next_flush = false;  // guarded by the flush's lock once started
  std::shared_ptr<RecordingGames> games = std::make_shared<RecordingGames>();
  std::unique_ptr<FakeDesktop> desk;

 private:
  void note(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<void>> flushes_;
  std::vector<std::string> calls_;
  bool held_ = false;
};

}  // namespace zdz::windows::test_support
