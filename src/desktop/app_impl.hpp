#pragma once
// Inside the App: shared by the layer's own sources, not by the program.
//
// Lock order: windows_mutex, listeners_mutex and queue_mutex are never held together,
// and no handler, backend call or job runs while one is held (queue_mutex is held
// while a job is queued, whose wakeup only signals the loop).

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desktop/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/event_sink.hpp"
#include "desktop/messages.hpp"
#include "desktop/single_instance.hpp"

namespace zdz::desktop {

// Window labels and event names: letters, digits, "-", "/", ":" and "_", at least one.
inline bool valid_name(std::string_view name) { return is_valid_event_name(name); }

struct App::Impl final : BackendHost {
  App* self = nullptr;
  std::unique_ptr<Backend> backend;
  AppInfo info;
  std::map<std::string, SchemeHandler> schemes;
  WindowEventHandler window_handler;
  SetupHook setup;
  InvokeHandler invoke_handler;
  FrameworkAccess framework_access;
  std::vector<std::string> page_scripts;
  std::shared_ptr<AssetScope> scope;
  AssetResolver asset_resolver;
  bool opener_enabled = false;
  bool dialogs_enabled = false;
  SingleInstanceCallback single_instance_callback;
  std::unique_ptr<SingleInstanceServer> single_instance;
  std::unique_ptr<runtime::Runtime> runtime;

  // Main-thread queue; closed once the loop has ended.
  runtime::MainQueue main_queue;
  Mutex queue_mutex;
  bool queue_open ZDZ_GUARDED_BY(queue_mutex) = true;

  // Main thread only.
  RunEventHandler run_handler;
  bool stopping = false;
  bool ran = false;
  RunOutcome outcome;

  struct WindowRecord {
    std::string label;
    NativeWindowHandle handle;
    std::optional<std::string> owner;
  };
  mutable Mutex windows_mutex;
  std::vector<WindowRecord> windows ZDZ_GUARDED_BY(windows_mutex);  // creation order

  // The pages' listeners: the page keeps its handlers and names each by its own id; the
  // layer delivers an event once to every webview with a listener for it.
  struct Listener {
    std::string webview;
    std::string event;
    std::uint64_t handler = 0;
  };
  Mutex listeners_mutex;
  std::vector<Listener> listeners ZDZ_GUARDED_BY(listeners_mutex);
  std::uint64_t next_event_id ZDZ_GUARDED_BY(listeners_mutex) = 1;

  // The service states, last so that they go first: their threads emit through the
  // members above. (`~App` releases them explicitly once the tasks have ended.)
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  // Registration order: the states go in reverse, so one built on an earlier one (a
  // server over a library) ends while what it reaches is still there.
  std::vector<std::type_index> state_order;

  // ---- BackendHost ----
  void loop_ready() override;
  void run_main_jobs() override;
  void window_event(const std::string& label, WindowEvent event) override;
  void window_gone(const std::string& label) override;
  void invoke(InvokeRequest request) override;
  void exit_requested() override;
  std::optional<SchemeResponse> serve(const std::string& scheme, const SchemeRequest& request) override;

  // ---- used by Window, WindowBuilder and the bridge ----
  bool has_window(const std::string& label) const ZDZ_EXCLUDES(windows_mutex);
  std::optional<WindowRecord> find_window(const std::string& label) const ZDZ_EXCLUDES(windows_mutex);
  // Runs `op` on the main thread when the window is open.
  template <class T>
  Result<T> window_call(const std::string& label, std::function<Result<T>(Backend&)> op) {
    return self->run_on_main<T>([this, &label, &op]() -> Result<T> {
      if (!has_window(label)) return fail(std::string(fmt::format(messages::kWindowNotOpen, label)));
      return op(*backend);
    });
  }
  Result<Window> create_window(const WindowSpec& spec);   // main thread
  Result<void> destroy_window(const std::string& label);  // main thread
  void forget_window(const std::string& label)            // main thread
      ZDZ_EXCLUDES(windows_mutex, listeners_mutex);
  void deliver_destroyed(const std::string& label);         // main thread
  void handle_exit(std::optional<int> code, bool restart);  // main thread
  void handle_framework(InvokeRequest request);             // main thread
  // `observed`: the program's emits are reported to the backend; the layer's own window
  // events are not.
  Result<void> emit_to_target(std::string target, std::string_view event, const Json& payload,
                              bool observed = true) ZDZ_EXCLUDES(listeners_mutex);
  void add_listener(const std::string& webview, std::string event, std::uint64_t handler)
      ZDZ_EXCLUDES(listeners_mutex);
  void remove_listener(const std::string& webview, std::uint64_t handler) ZDZ_EXCLUDES(listeners_mutex);
  // Tells the window's page about a window event (zdz://window-moved, …).
  void page_window_event(const std::string& label, const WindowEvent& event);
  void close_queue() ZDZ_EXCLUDES(queue_mutex);
  // Queues a job for the main thread; false once the queue is closed. Any thread.
  bool post(std::function<void()> job) ZDZ_EXCLUDES(queue_mutex);
  void call_run_handler(RunEvent& event);
  Result<DialogAnswer> dialog_blocking(DialogRequest request);
};

}  // namespace zdz::desktop
