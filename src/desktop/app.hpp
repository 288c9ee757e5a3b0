#pragma once
// The application handle and its builder: what every subsystem reaches the desktop
// through. One App per process (tests make their own over the fake backend).
//
// The App owns its backend (the window system), the async runtime, the registered
// service states, the window registry and the command bridge. The thread that calls
// `run` is the main thread: it runs the event loop, every window operation, every
// synchronous command and every handler given to the builder. Other threads reach it
// through `run_on_main` (waits) and `post_to_main` (does not).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desktop/geometry.hpp"
#include "desktop/scheme.hpp"
#include "desktop/services.hpp"
#include "desktop/window.hpp"
#include "desktop/window_config.hpp"

namespace zdz::desktop {

class Backend;
class CommandCall;

// The exit code a restart carries; a restart cannot be vetoed.
inline constexpr int kRestartExitCode = 2147483647;

// What the layer knows of the program it runs.
struct AppInfo {
  std::string identifier;
  std::optional<std::string> product_name;
  std::string version;
  // The configured windows the layer would open by itself. The shell takes them out
  // before building, so this is empty in the program.
  std::vector<WindowConfig> windows;
};

// The request to end the application: a code when some code asked for one, none
// when the last window closed or the window system asked.
class ExitRequest {
 public:
  ExitRequest(std::optional<int> code, bool restart) : code_(code), restart_(restart) {}
  std::optional<int> code() const { return code_; }
  bool is_restart() const { return restart_; }
  // Keeps the application running; has no effect on a restart.
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_ && !restart_; }

 private:
  std::optional<int> code_;
  bool restart_;
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  ExitRequest* exit_request = nullptr;  // ExitRequested only
};

// How `run` ended: the exit code, whether the program must start again, and the fatal
// sentence when start-up failed (the code is then 101).
struct RunOutcome {
  int code = 0;
  bool restart = false;
  std::optional<std::string> fatal_error;
};

struct WindowInfo {
  std::string label;
  NativeWindowHandle handle;
};

// What the bridge asks the access rule about a framework command ("plugin:…").
struct FrameworkCall {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  bool program_page = false;  // the caller is a page the program serves itself
};

using SetupHook = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Takes a program command. Returns false, leaving the call untouched, when the name
// is not a command; the bridge then answers "Command {} not found".
using InvokeHandler = std::function<bool(CommandCall& call)>;
using FrameworkAccess = std::function<bool(const FrameworkCall&)>;
// The running process's side of a later launch: its arguments and working folder.
using SingleInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string working_folder)>;

struct SingleInstanceOptions {
  std::vector<std::string> args;  // this process's arguments, handed over when second
  std::string working_folder;
  // Where the socket and lock file live (default_single_instance_folder gives the
  // program's).
  std::filesystem::path folder;
};

// The outcome of `AppBuilder::build`: an application, or nothing when this process was
// a later launch that handed over to the running one (it then ends with code 0).
struct BuiltApp {
  std::unique_ptr<App> app;
  bool handed_over = false;
  // Handed over, but the running process did not confirm it (for a line on stderr).
  std::optional<std::string> handover_problem;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const;

  // Runs the event loop on the calling thread until an exit passes; once. When the
  // loop is ready it runs the setup hook, then delivers Ready to `handler`. A failed
  // setup ends the run with code 101 and the fatal sentence "Failed to setup app:
  // error encountered during setup hook: …".
  RunOutcome run(RunEventHandler handler = {});

  // ---- service states, registered at build time and read from any thread ----
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  // The same, or the sentence "The service state {type} is not registered."
  template <class T>
  Result<std::shared_ptr<T>> require_state() const {
    if (auto found = state<T>()) return found;
    return zdz::fail(missing_state_text(std::type_index(typeid(T))));
  }
  static std::string missing_state_text(std::type_index type);

  // ---- windows (any thread) ----
  std::optional<Window> get_window(std::string_view label) const;
  // Open windows in the order they were created.
  std::vector<WindowInfo> windows() const;
  Result<std::vector<Monitor>> monitors();
  Result<std::optional<Monitor>> primary_monitor();
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point);

  // ---- events to pages (any thread) ----
  // Fails when the name holds other characters than letters, digits, "-", "/", ":"
  // and "_"; nothing is sent then. A label with no window is no error.
  Result<void> emit(std::string_view event, const Json& payload);
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload);

  // ---- ending (any thread) ----
  // Asks to end the application: the run-event handler sees the request and may
  // prevent it; otherwise the loop ends with `code`, or 0.
  void request_exit(std::optional<int> code = std::nullopt);
  // Ends the application and starts it again; the handler sees the request but
  // cannot prevent it.
  void restart();

  // ---- services ----
  // Native dialogs. From a thread other than the main one these wait for the user's
  // answer (none: cancelled); on the main thread they fail at once, use the `_async`
  // form there, whose `done` runs on the main thread.
  Result<std::optional<std::filesystem::path>> open_file_dialog(DialogRequest request);
  Result<std::optional<std::filesystem::path>> save_file_dialog(DialogRequest request);
  Result<std::optional<std::filesystem::path>> pick_folder_dialog(DialogRequest request);
  Result<bool> message_dialog(DialogRequest request);
  void show_dialog_async(DialogRequest request, std::function<void(Result<DialogAnswer>)> done);
  // Opens an address, or a file with its program, or shows a file in its folder, with
  // the system's handlers; does not wait for them.
  Result<void> open_url(const std::string& url);
  Result<void> open_path(const std::filesystem::path& path);
  Result<void> reveal_path(const std::filesystem::path& path);
  // The asset protocol's run-time scope; without one every grant fails.
  AssetScope& asset_scope();
  // An embedded front-end file; none when absent or no resolver was given.
  std::optional<std::string> embedded_asset(std::string_view key) const;

  // ---- threads ----
  runtime::Runtime& runtime();
  bool on_main_thread() const;
  // Runs `job` on the main thread and waits (at once when already there). Fails with
  // "The desktop event loop has stopped." when the loop no longer runs. What `job`
  // throws is rethrown here.
  Result<void> call_on_main(std::function<void()> job);
  template <class T>
  Result<T> run_on_main(std::function<Result<T>()> job) {
    if (on_main_thread()) return job();
    std::optional<Result<T>> out;
    auto posted = call_on_main([&] { out.emplace(job()); });
    if (!posted) return Failure(posted.error());
    return std::move(*out);
  }
  // Queues `job` for the main thread without waiting; false when the loop has stopped.
  bool post_to_main(std::function<void()> job);

  // ---- for the layer's backends and the bridge ----
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class AppBuilder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& info(AppInfo info);
  // A second process of the same identifier hands its arguments to the running one
  // (whose `callback` then runs on its main thread) and `build` answers handed_over.
  AppBuilder& single_instance(SingleInstanceCallback callback, SingleInstanceOptions options);
  AppBuilder& register_scheme(std::string scheme, SchemeHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& setup(SetupHook hook);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_by_type(std::type_index(typeid(T)), std::move(state));
  }
  AppBuilder& manage_by_type(std::type_index type, std::shared_ptr<void> state);
  // The opener and dialog services for native code; without them `open_*` and the
  // dialogs fail with a sentence saying the service is not registered.
  AppBuilder& opener_service();
  AppBuilder& dialog_service();
  AppBuilder& invoke_handler(InvokeHandler handler);
  // Which framework commands a page may call; without a rule, none.
  AppBuilder& framework_access(FrameworkAccess rule);
  // Scripts added to every page of every webview, before the window's own scripts.
  AppBuilder& page_scripts(std::vector<std::string> scripts);
  AppBuilder& asset_scope(std::shared_ptr<AssetScope> scope);
  AppBuilder& asset_resolver(AssetResolver resolver);
  AppBuilder& runtime_options(runtime::RuntimeOptions options);

  // Builds the application on `backend`. In a later launch of a single-instance
  // program it hands over and answers handed_over without an application. Fails with
  // the backend's or the single-instance service's sentence.
  Result<BuiltApp> build(std::unique_ptr<Backend> backend);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zdz::desktop
