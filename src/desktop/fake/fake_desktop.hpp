#pragma once
// The harness of the unit tests: an application built on the fake backend, its loop
// running on a thread of its own (the application's main thread), and the means to
// act as the user and as a page.
//
//   auto desk = fake::FakeDesktop::start(std::move(builder));
//   desk->create_window(config);                       // or let the setup hook do it
//   InvokeReply r = desk->invoke("mac_local_capabilities");
//   desk->backend().inject_failure("set_focus", "No focus today.");
//
// Every member may be called from the test's thread.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/fake/fake_backend.hpp"

namespace zdz::desktop::fake {

// Who makes a page's call: the window's own webview by default.
struct CallAs {
  std::string webview = "main";
  std::optional<std::string> window;  // set (and different) for a child webview inside it
  std::optional<std::string> url;     // the calling page's address; default the window's
  bool top_frame = true;
};

class FakeDesktop {
 public:
  // Builds the application on a fake backend and starts its loop. Fails with the
  // build's sentence; `handed_over` builds are a failure here.
  static Result<std::unique_ptr<FakeDesktop>> start(AppBuilder builder, RunEventHandler handler = {},
                                                    FakeSettings settings = {});
  // Ends the loop whatever the handlers say, then destroys the application.
  ~FakeDesktop();

  App& app() { return *app_; }
  FakeBackend& backend() { return *backend_; }

  // Runs `job` on the main thread and waits.
  void on_main(std::function<void()> job);
  // Waits until what the loop had to do (events raised by operations, the handlers'
  // consequences) has been done.
  void settle();

  Result<Window> create_window(WindowConfig config);

  std::future<InvokeReply> invoke_async(std::string command,
                                        InvokePayload payload = named_arguments(Json::object()),
                                        CallAs as = {});
  std::future<InvokeReply> invoke_async(std::string command, Json args, CallAs as = {});
  // Calls and waits for the reply (at most 20 s; then an error reply saying so).
  InvokeReply invoke(std::string command, Json args = Json::object(), CallAs as = {});
  InvokeReply invoke_bytes(std::string command, RawBody body, CallAs as = {});
  // The arguments as a page sends them, as text: repeated keys reach the records.
  InvokeReply invoke_text(std::string command, std::string_view args_text, CallAs as = {});

  void user_close(const std::string& label);
  void user_move(const std::string& label, PhysicalPosition position);
  void user_resize(const std::string& label, PhysicalSize size);
  void drop_files(const std::string& label, std::vector<std::filesystem::path> paths);
  bool page_navigate(const std::string& label, const std::string& url);
  NewWindowAction page_new_window(const std::string& label, const std::string& url);
  std::optional<SchemeResponse> request_scheme(const std::string& scheme, SchemeRequest request);
  // The window system asks the application to end.
  void quit();
  // How the loop ended, once it has; none when it still runs after `timeout`.
  std::optional<RunOutcome> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  FakeDesktop() = default;
  void action(std::function<void(BackendHost&)> job);

  FakeBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread loop_;
  std::promise<RunOutcome> outcome_;
  std::shared_future<RunOutcome> finished_;
};

}  // namespace zdz::desktop::fake
