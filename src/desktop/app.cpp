/*
 * Runs a desktop program on one main thread. AppBuilder gathers handlers and services into an
 * App::Impl, and `build` either hands the launch over to a running instance or attaches the Impl
 * to a backend and wraps it in an App. `App::run` then turns the backend's loop, while Impl turns
 * window events, exit requests and scheme requests into calls of the program's handlers. Work from
 * other threads enters through the main queue, which accepts jobs until `close_queue`. The window
 * and listener lists have their own mutexes, released before handlers or the backend are called.
 * The loop ends through `stopping` and `outcome`, whose first accepted value is what `run`
 * returns.
 */
#include "desktop/app.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include "core/panic.hpp"
#include "desktop/app_impl.hpp"
#include "desktop/messages.hpp"
#include "desktop/origin.hpp"

// Lock order: see app_impl.hpp.

namespace zdz::desktop {

namespace {

// The asset scope of a build that was given none: every grant fails.
class NoAssetScope final : public AssetScope {
 public:
  Result<void> allow_file(const std::filesystem::path&) override {
    return fail(std::string(messages::kNoAssetScope));
  }
  Result<void> allow_directory(const std::filesystem::path&) override {
    return fail(std::string(messages::kNoAssetScope));
  }
};

}  // namespace

// ---------------------------------------------------------------- App::Impl

void App::Impl::call_run_handler(RunEvent& event) {
  // An exception from the handler is reported and ends here, so the caller carries on as if the
  // handler had returned. In `handle_exit` that means a handler that throws before preventing the
  // exit does not stop it.
  if (!run_handler) return;
  try {
    run_handler(*self, event);
  } catch (...) {
    report_panic(panic_info_from_current_exception());
  }
}

// Runs the setup step once the loop turns, then sends Ready. A setup that returns a failure and
// one that throws end the same way: exit code 101 with the failure's text in the outcome, and no
// Ready event.
void App::Impl::loop_ready() {
  if (setup) {
    Result<void> result;
    try {
      result = setup(*self);
    } catch (...) {
      PanicInfo info = panic_info_from_current_exception();
      report_panic(info);
      // The exception may carry no message; a fixed text then stands in, so the setup failure
      // shown to the user is not blank.
      result = fail(info.message.empty() ? std::string("the setup step panicked") : info.message);
    }
    if (!result) {
      // The stop does not go through `handle_exit`, so no ExitRequested is sent and the handler
      // cannot prevent it. With `stopping` set, any later exit request returns at once and code
      // 101 stays in the outcome.
      stopping = true;
      outcome = RunOutcome{101, false, fmt::format(messages::kSetupFailed, result.error())};
      backend->stop_loop();
      return;
    }
  }
  RunEvent ready{RunEvent::Kind::Ready, nullptr};
  call_run_handler(ready);
}

void App::Impl::run_main_jobs() {
  // Jobs posted while a batch runs are taken by the next call; their wakeup has been made.
  main_queue.run_pending();
}

// Locks `windows_mutex` itself, so call it outside a block that holds that lock. The answer
// describes the moment of the call only.
bool App::Impl::has_window(const std::string& label) const {
  MutexLock lock(windows_mutex);
  return std::any_of(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.label == label; });
}

// Returns a copy, because a pointer into the vector could dangle once the lock is released and
// another window is added or removed.
std::optional<App::Impl::WindowRecord> App::Impl::find_window(const std::string& label) const {
  MutexLock lock(windows_mutex);
  for (const auto& w : windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

// Passes one event on in a fixed order: the page, the program's handler, then the default close.
// Events for an unknown label are dropped, except Destroyed, which by design arrives after
// `forget_window` has removed the record.
void App::Impl::window_event(const std::string& label, WindowEvent event) {
  if (event.kind != WindowEvent::Kind::Destroyed && !has_window(label)) return;
  // A destroyed window's page is gone; the others hear about their window first.
  if (event.kind != WindowEvent::Kind::Destroyed) page_window_event(label, event);
  Window window(*self, label);
  if (window_handler) {
    try {
      window_handler(window, event);
    } catch (...) {
      report_panic(panic_info_from_current_exception());
    }
  }
  // Decided after the handler, which may have prevented the close. If it destroyed the window
  // itself, `destroy_window` only finds the label missing, which is why its result is ignored.
  if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented()) {
    (void)destroy_window(label);
  }
}

// For a window that went away without `destroy_window`. A label already forgotten is ignored, so a
// late report does not queue a second Destroyed event.
void App::Impl::window_gone(const std::string& label) {
  if (!has_window(label)) return;
  forget_window(label);
}

// Drops the window's record, then its page's listeners, so later emits no longer pick that page.
// The two mutexes are taken one after the other, not nested. The queued job holds its own copy of
// the label, since the caller's string may be gone when it runs.
void App::Impl::forget_window(const std::string& label) {
  {
    MutexLock lock(windows_mutex);
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [&](const WindowRecord& w) { return w.label == label; }),
                  windows.end());
  }
  {
    MutexLock lock(listeners_mutex);
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Listener& l) { return l.webview == label; }),
                    listeners.end());
  }
  // Like a window system, the layer tells about the destruction from the loop, after
  // the operation that caused it has returned.
  self->post_to_main([this, label] { deliver_destroyed(label); });
}

// Tells the handler about the destruction and, when no window is left, asks for a normal exit,
// which the run handler can still prevent.
void App::Impl::deliver_destroyed(const std::string& label) {
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  window_event(label, std::move(destroyed));
  bool none_left;
  {
    // Counted after the handler has run, so a handler that opens a replacement keeps the program
    // alive: the last window closes, the handler opens another, the list holds one, and no exit is
    // requested. The lock ends before `handle_exit`, whose handler may itself ask for windows.
    MutexLock lock(windows_mutex);
    none_left = windows.empty();
  }
  if (none_left && !stopping) handle_exit(std::nullopt, false);
}

// Works through the ownership tree depth first: if A owns B and B owns C, the order is C, B, A. A
// failure for an owned window is ignored; a failure for the window itself is returned, and its
// record stays although its owned windows may already be gone.
Result<void> App::Impl::destroy_window(const std::string& label) {
  if (!has_window(label)) return fail(fmt::format(messages::kWindowNotOpen, label));
  // Owned windows go with their owner, first.
  std::vector<std::string> owned;
  {
    // Labels are copied out first, because each recursive call locks this mutex and removes
    // entries from the vector being walked.
    MutexLock lock(windows_mutex);
    for (const auto& w : windows) {
      if (w.owner && *w.owner == label) owned.push_back(w.label);
    }
  }
  for (const auto& child : owned) (void)destroy_window(child);
  // The backend goes first: only a window it has really destroyed is forgotten, so a refused one
  // can still be found and destroyed later.
  auto destroyed = backend->destroy_window(label);
  if (!destroyed) return destroyed;
  forget_window(label);
  return {};
}

// Checks the label and the owner, builds the request and records the window only once the backend
// has returned a handle. A failed creation therefore leaves nothing behind and the label free. An
// owner must already be open, so owners always precede their windows in the list; `run` relies on
// that order.
Result<Window> App::Impl::create_window(const WindowSpec& spec) {
  const std::string& label = spec.config.label;
  if (!valid_name(label)) return fail(fmt::format(messages::kInvalidWindowLabel, label));
  if (has_window(label)) return fail(fmt::format(messages::kWindowLabelTaken, label));
  if (spec.owner && !has_window(*spec.owner)) return fail(fmt::format(messages::kOwnerNotOpen, *spec.owner));
  WindowCreateRequest request;
  request.spec = spec;
  request.page_url = spec.config.url.kind == WebviewUrl::Kind::App ? app_page_url(spec.config.url.value)
                                                                   : spec.config.url.value;
  // An outside page never reaches the program: no page API, no labels, no bridge.
  request.program_bridge = spec.config.url.kind == WebviewUrl::Kind::App;
  if (request.program_bridge) {
    // The page learns its labels before the page API runs.
    Json labels = Json::object();
    // The labels go through the JSON writer, which quotes them for the script. For the label main
    // the script merges {"windowLabel":"main","webviewLabel":"main"} into the global object, and
    // Object.assign keeps whatever fields it already had.
    labels["windowLabel"] = label;
    labels["webviewLabel"] = label;
    request.page_scripts.push_back("window.__ZDZ_INTERNAL__=Object.assign(window.__ZDZ_INTERNAL__||{}," +
                                   json::write_compact(labels) + ");");
    request.page_scripts.insert(request.page_scripts.end(), page_scripts.begin(), page_scripts.end());
  }
  auto handle = backend->create_window(request);
  if (!handle) return Failure(handle.error());
  {
    MutexLock lock(windows_mutex);
    windows.push_back(WindowRecord{label, *handle, spec.owner});
  }
  return Window(*self, label);
}

// The single way to a regular stop. A prevented request changes nothing, so the next one asks the
// handler again; an accepted one is final, because `stopping` makes later calls return at the top.
void App::Impl::handle_exit(std::optional<int> code, bool restart) {
  if (stopping) return;
  ExitRequest request(code, restart);
  RunEvent event{RunEvent::Kind::ExitRequested, &request};
  call_run_handler(event);
  if (request.prevented()) return;
  stopping = true;
  // A restart wins over any code given. Otherwise a request with code 3 ends with 3, and one
  // without a code, such as the last window closing, ends with 0.
  outcome.code = restart ? kRestartExitCode : code.value_or(0);
  outcome.restart = restart;
  backend->stop_loop();
}

void App::Impl::exit_requested() { handle_exit(std::nullopt, false); }

// An empty result means that no handler has this scheme, while a handler that throws gives a
// response with status 500, so the backend can tell the two apart. The map is filled in the
// builder and read here without a lock.
std::optional<SchemeResponse> App::Impl::serve(const std::string& scheme, const SchemeRequest& request) {
  auto found = schemes.find(scheme);
  if (found == schemes.end()) return std::nullopt;
  try {
    return found->second(request);
  } catch (...) {
    report_panic(panic_info_from_current_exception());
    SchemeResponse failed;
    failed.status = 500;
    return failed;
  }
}

// The check and the queueing share one lock with `close_queue`. A job is therefore either refused
// with false or in the queue before it closes, where the final drain runs it.
bool App::Impl::post(std::function<void()> job) {
  MutexLock lock(queue_mutex);
  if (!queue_open) return false;
  main_queue.post(std::move(job));
  return true;
}

// Called by `run` when the loop has ended and again by the destructor, which covers an App that
// was never run. The lock is released before the drain because a job may call `post`, which takes
// it; that post is refused, so the drain comes to an end.
void App::Impl::close_queue() {
  {
    MutexLock lock(queue_mutex);
    queue_open = false;
  }
  // What was queued before closing still runs, so its waiters are answered.
  while (main_queue.run_pending() > 0) {
  }
}

// Sends an event to the pages that listen for it, "*" meaning every page. A page gets one message
// however many listeners it has: with two listeners in main and one in log, "*" gives one delivery
// to each, and the target log gives one. Having no listener is a success, and so is a message the
// closed queue no longer takes.
Result<void> App::Impl::emit_to_target(std::string target, std::string_view event, const Json& payload,
                                       bool observed) {
  if (!valid_name(event)) return fail(fmt::format(messages::kInvalidEventName, event));
  if (observed) backend->observe_emit(EmitRecord{target, std::string(event), payload});
  std::vector<std::string> webviews;
  std::uint64_t id;
  {
    MutexLock lock(listeners_mutex);
    // The number is taken even when nobody listens, so the ids a page sees rise but may have gaps.
    id = next_event_id++;
    for (const auto& l : listeners) {
      if (l.event != event || (target != "*" && l.webview != target)) continue;
      if (std::find(webviews.begin(), webviews.end(), l.webview) == webviews.end())
        webviews.push_back(l.webview);
    }
  }
  if (webviews.empty()) return {};
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  message["id"] = id;
  // The job owns the finished text and the list of pages, so it needs neither the caller's payload
  // nor the listeners lock when it runs later.
  auto deliver = [this, webviews = std::move(webviews), text = json::write_compact(message)] {
    for (const auto& webview : webviews) (void)backend->deliver_event(webview, text);
  };
  // On the main thread delivery happens before this returns, ahead of messages from other threads
  // that are still queued.
  if (self->on_main_thread()) {
    deliver();
  } else {
    self->post_to_main(std::move(deliver));
  }
  return {};
}

void App::Impl::add_listener(const std::string& webview, std::string event, std::uint64_t handler) {
  MutexLock lock(listeners_mutex);
  listeners.push_back(Listener{webview, std::move(event), handler});
}

// Both values must match, so a page can only remove its own listeners even if another page uses
// the same handler number. An unknown pair is ignored; a pair added twice is removed in one call.
void App::Impl::remove_listener(const std::string& webview, std::uint64_t handler) {
  MutexLock lock(listeners_mutex);
  listeners.erase(
      std::remove_if(listeners.begin(), listeners.end(),
                     [&](const Listener& l) { return l.handler == handler && l.webview == webview; }),
      listeners.end());
}

// Translates a window event for the page in that same window, not for the others. It is emitted as
// unobserved, so the backend gets no emit record for it.
void App::Impl::page_window_event(const std::string& label, const WindowEvent& event) {
  Json payload = Json::object();
  payload["label"] = label;
  // Each kind has to set a name below: a null pointer cannot become the string_view that
  // `emit_to_target` takes. A new kind needs its own case.
  const char* name = nullptr;
  switch (event.kind) {
    case WindowEvent::Kind::Moved:
      name = "zdz://window-moved";
      payload["x"] = event.position.x;
      payload["y"] = event.position.y;
      break;
    case WindowEvent::Kind::Resized:
      name = "zdz://window-resized";
      payload["width"] = event.size.width;
      payload["height"] = event.size.height;
      break;
    case WindowEvent::Kind::ScaleFactorChanged:
      name = "zdz://window-scale-changed";
      payload["scaleFactor"] = event.scale_factor;
      payload["width"] = event.size.width;
      payload["height"] = event.size.height;
      break;
    case WindowEvent::Kind::Focused:
      name = "zdz://window-focus-changed";
      payload["focused"] = event.focused;
      break;
    case WindowEvent::Kind::CloseRequested:
      name = "zdz://window-close-requested";
      break;
    case WindowEvent::Kind::Destroyed:
      name = "zdz://window-destroyed";
      break;
    case WindowEvent::Kind::FileDrop: {
      name = "zdz://drag-drop";
      Json paths = Json::array();
      for (const auto& p : event.paths) paths.push_back(p.string());
      payload["paths"] = paths;
      payload["x"] = event.position.x;
      payload["y"] = event.position.y;
      break;
    }
  }
  (void)emit_to_target(label, name, payload, false);
}

Result<DialogAnswer> App::Impl::dialog_blocking(DialogRequest request) {
  // The dialog is shown from the main thread, so waiting there for its answer would block the very
  // loop that has to produce it.
  if (self->on_main_thread()) return fail(std::string(messages::kDialogOnMainThread));
  // Shared because std::function needs a callable it can copy, and a promise can only be moved.
  auto answer = std::make_shared<std::promise<Result<DialogAnswer>>>();
  std::future<Result<DialogAnswer>> future = answer->get_future();
  self->show_dialog_async(std::move(request),
                          [answer](Result<DialogAnswer> a) { answer->set_value(std::move(a)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The callback was dropped unanswered.
    return fail(std::string(messages::kDialogAbandoned));
  }
}

// ---------------------------------------------------------------- App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

App::~App() {
  // Closing comes first: from here a task that calls `call_on_main` is refused with an error
  // instead of waiting for a loop that no longer turns, which would hold up the end of the runtime
  // below.
  impl_->close_queue();
  // No dialog is answered any more, later launches are no longer taken; then every
  // task ends (replying), before the backend, which their replies and emits still
  // reach, goes.
  impl_->backend->abandon_dialogs();
  impl_->single_instance.reset();
  impl_->runtime.reset();
  // Then the services, whose own threads (the store's writer) emit to the pages: a
  // service stops sending when it goes, and an emit under way finishes first, while
  // the listeners, windows and backend it reaches are all still here.
  for (auto it = impl_->state_order.rbegin(); it != impl_->state_order.rend(); ++it) impl_->states.erase(*it);
  // The loop above goes in reverse order of registration: states registered as A, B, C are
  // released as C, B, A, so a later one can still use an earlier one while it ends.
  impl_->states.clear();
}

const AppInfo& App::info() const { return impl_->info; }

// Runs the program to its end on the calling thread, which becomes the main thread. Jobs still
// queued are finished before the Exit event, and anything the handler posts during Exit is
// refused.
RunOutcome App::run(RunEventHandler handler) {
  Impl& d = *impl_;
  if (d.ran) zdz::panic("App::run may be called once");
  d.ran = true;
  d.run_handler = std::move(handler);
  // Must precede the loop: `on_main_thread` answers from this binding, and with it the choice
  // between running a job directly and queueing it.
  d.main_queue.bind_to_current_thread();
  d.backend->run_loop();
  d.close_queue();
  RunEvent exit{RunEvent::Kind::Exit, nullptr};
  d.call_run_handler(exit);
  d.backend->abandon_dialogs();
  // The windows that are still open go with the process; the handler has seen the
  // end already and hears nothing of them.
  std::vector<std::string> remaining;
  {
    MutexLock lock(d.windows_mutex);
    // Newest first, so that an owned window, which is always created after its owner, goes before
    // it. The labels are copied so that the lock is not held while the backend destroys the
    // windows.
    for (auto it = d.windows.rbegin(); it != d.windows.rend(); ++it) remaining.push_back(it->label);
  }
  for (const auto& label : remaining) (void)d.backend->destroy_window(label);
  {
    MutexLock lock(d.windows_mutex);
    d.windows.clear();
  }
  return d.outcome;
}

std::shared_ptr<void> App::state_by_type(std::type_index type) const {
  auto found = impl_->states.find(type);
  return found == impl_->states.end() ? nullptr : found->second;
}

// The demangler allocates its result with malloc, hence the free, which accepts null too. If
// demangling fails, the raw type name is used, so the message still names a type.
std::string App::missing_state_text(std::type_index type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return fmt::format(messages::kStateNotRegistered, name);
}

// The returned object holds just the label, checked now; the window may close before it is used.
std::optional<Window> App::get_window(std::string_view label) const {
  if (!impl_->has_window(std::string(label))) return std::nullopt;
  return Window(const_cast<App&>(*this), std::string(label));
}

std::vector<WindowInfo> App::windows() const {
  MutexLock lock(impl_->windows_mutex);
  std::vector<WindowInfo> out;
  out.reserve(impl_->windows.size());
  for (const auto& w : impl_->windows) out.push_back(WindowInfo{w.label, w.handle});
  return out;
}

Result<std::vector<Monitor>> App::monitors() {
  return run_on_main<std::vector<Monitor>>([this] { return impl_->backend->monitors(); });
}

Result<std::optional<Monitor>> App::primary_monitor() {
  return run_on_main<std::optional<Monitor>>([this] { return impl_->backend->primary_monitor(); });
}

// An empty optional is a success: the point lies on no monitor. With monitors of 1920x1080 at
// (0,0) and (1920,0), the point (2000,10) gives the second and (-5,0) gives none. The first match
// wins if monitors overlap.
Result<std::optional<Monitor>> App::monitor_from_point(PhysicalPosition point) {
  auto all = monitors();
  if (!all) return Failure(all.error());
  for (const auto& m : *all) {
    if (PhysicalRect{m.position, m.size}.contains(point)) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Result<void> App::emit(std::string_view event, const Json& payload) {
  return impl_->emit_to_target("*", event, payload);
}

// The label is not checked against the open windows; without a listener there, the call succeeds
// and sends nothing.
Result<void> App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return impl_->emit_to_target(std::string(label), event, payload);
}

// Queued even on the main thread, so a handler that asks for an exit returns before the run
// handler is called about it. A request after the queue has closed is dropped.
void App::request_exit(std::optional<int> code) {
  post_to_main([this, code] { impl_->handle_exit(code, false); });
}

void App::restart() {
  post_to_main([this] { impl_->handle_exit(std::nullopt, true); });
}

// On a refusal `done` is called before this returns, on the caller's thread. Otherwise the backend
// gets it together with the request, on the main thread.
void App::show_dialog_async(DialogRequest request, std::function<void(Result<DialogAnswer>)> done) {
  if (!impl_->dialogs_enabled) {
    done(fail(std::string(messages::kNoDialogService)));
    return;
  }
  // `done` is copied, not moved, into the job: if the queue refuses the job, the copy kept here
  // still reports the failure.
  auto show = [this, request = std::move(request), done]() mutable {
    impl_->backend->show_dialog(std::move(request), std::move(done));
  };
  if (on_main_thread()) {
    show();
  } else if (!post_to_main(std::move(show))) {
    done(fail(std::string(messages::kLoopStopped)));
  }
}

// The kind is set here whatever the caller put in the request, as in the three methods below. An
// answer without a path is a success, distinct from a dialog that could not be shown.
Result<std::optional<std::filesystem::path>> App::open_file_dialog(DialogRequest request) {
  request.kind = DialogKind::OpenFile;
  auto answer = impl_->dialog_blocking(std::move(request));
  if (!answer) return Failure(answer.error());
  return answer->path;
}

Result<std::optional<std::filesystem::path>> App::save_file_dialog(DialogRequest request) {
  request.kind = DialogKind::SaveFile;
  auto answer = impl_->dialog_blocking(std::move(request));
  if (!answer) return Failure(answer.error());
  return answer->path;
}

Result<std::optional<std::filesystem::path>> App::pick_folder_dialog(DialogRequest request) {
  request.kind = DialogKind::PickFolder;
  auto answer = impl_->dialog_blocking(std::move(request));
  if (!answer) return Failure(answer.error());
  return answer->path;
}

Result<bool> App::message_dialog(DialogRequest request) {
  request.kind = DialogKind::Message;
  auto answer = impl_->dialog_blocking(std::move(request));
  if (!answer) return Failure(answer.error());
  return answer->confirmed;
}

namespace {
// Shared by the three calls below. The service check runs on the calling thread; the backend call
// runs on the main one. The caller waits for its result, so the job can refer to `d` instead of
// keeping it alive.
Result<void> open_with(App& app, App::Impl& d, OpenRequest request) {
  if (!d.opener_enabled) return fail(std::string(messages::kNoOpenerService));
  return app.run_on_main<void>([&d, request = std::move(request)] { return d.backend->open(request); });
}
}  // namespace

Result<void> App::open_url(const std::string& url) {
  return open_with(*this, *impl_, OpenRequest{OpenKind::Url, url});
}

Result<void> App::open_path(const std::filesystem::path& path) {
  return open_with(*this, *impl_, OpenRequest{OpenKind::Path, path.string()});
}

Result<void> App::reveal_path(const std::filesystem::path& path) {
  return open_with(*this, *impl_, OpenRequest{OpenKind::Reveal, path.string()});
}

// The fallback object is static and has no state, so the reference stays valid and callers need no
// null check: without a scope, their grants fail with a text.
AssetScope& App::asset_scope() {
  static NoAssetScope none;
  return impl_->scope ? *impl_->scope : none;
}

std::optional<std::string> App::embedded_asset(std::string_view key) const {
  if (!impl_->asset_resolver) return std::nullopt;
  return impl_->asset_resolver(key);
}

runtime::Runtime& App::runtime() { return *impl_->runtime; }

bool App::on_main_thread() const { return impl_->main_queue.on_main_thread(); }

bool App::post_to_main(std::function<void()> job) { return impl_->post(std::move(job)); }

// Runs a job on the main thread and waits for it. When already there it runs directly, since
// waiting would block the thread that empties the queue.
Result<void> App::call_on_main(std::function<void()> job) {
  if (on_main_thread()) {
    job();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Only the queued job holds the promise: dropped unrun, it frees the waiter.
  bool posted = post_to_main([done, job = std::move(job)] {
    // An exception must not escape into the loop. It is stored and thrown again by `get` in the
    // waiting thread, so the caller sees it just as in the direct case.
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) return fail(std::string(messages::kLoopStopped));
  try {
    finished.get();
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) return fail(std::string(messages::kLoopStopped));
    throw;
  }
  return {};
}

// ---------------------------------------------------------------- AppBuilder

struct AppBuilder::Parts {
  // The Impl exists from the start, and the setters write straight into it. The other two fields
  // are needed only while `build` runs.
  std::unique_ptr<App::Impl> impl = std::make_unique<App::Impl>();
  std::optional<SingleInstanceOptions> single_instance;
  runtime::RuntimeOptions runtime_options;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::info(AppInfo info) {
  parts_->impl->info = std::move(info);
  return *this;
}

AppBuilder& AppBuilder::single_instance(SingleInstanceCallback callback, SingleInstanceOptions options) {
  parts_->impl->single_instance_callback = std::move(callback);
  parts_->single_instance = std::move(options);
  return *this;
}

// A second handler for the same scheme replaces the first.
AppBuilder& AppBuilder::register_scheme(std::string scheme, SchemeHandler handler) {
  parts_->impl->schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->impl->window_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->impl->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::manage_by_type(std::type_index type, std::shared_ptr<void> state) {
  // An empty slot means the type is new and gets a place in the release order. Registering A, B
  // and then A again keeps the order A, B and replaces the first state of A.
  auto& slot = parts_->impl->states[type];
  if (!slot) parts_->impl->state_order.push_back(type);
  slot = std::move(state);
  return *this;
}

AppBuilder& AppBuilder::opener_service() {
  parts_->impl->opener_enabled = true;
  return *this;
}

AppBuilder& AppBuilder::dialog_service() {
  parts_->impl->dialogs_enabled = true;
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->impl->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::framework_access(FrameworkAccess rule) {
  parts_->impl->framework_access = std::move(rule);
  return *this;
}

AppBuilder& AppBuilder::page_scripts(std::vector<std::string> scripts) {
  parts_->impl->page_scripts = std::move(scripts);
  return *this;
}

AppBuilder& AppBuilder::asset_scope(std::shared_ptr<AssetScope> scope) {
  parts_->impl->scope = std::move(scope);
  return *this;
}

AppBuilder& AppBuilder::asset_resolver(AssetResolver resolver) {
  parts_->impl->asset_resolver = std::move(resolver);
  return *this;
}

AppBuilder& AppBuilder::runtime_options(runtime::RuntimeOptions options) {
  parts_->runtime_options = options;
  return *this;
}

// Claims the single instance before it sets up the backend or the runtime, so a launch that is
// handed over starts neither. The builder is spent after one call, even a failed one; a second
// call panics.
Result<BuiltApp> AppBuilder::build(std::unique_ptr<Backend> backend) {
  if (!parts_) zdz::panic("AppBuilder::build may be called once");
  std::unique_ptr<App::Impl> impl = std::move(parts_->impl);
  std::optional<SingleInstanceOptions> single = std::move(parts_->single_instance);
  runtime::RuntimeOptions runtime_options = parts_->runtime_options;
  parts_.reset();

  std::unique_ptr<SingleInstanceServer> server;
  if (single) {
    const std::filesystem::path& folder = single->folder;
    // The server thread only queues the hand-over; it runs on the main thread, when the
    // App and its loop exist.
    auto* raw = impl.get();
    auto claim =
        claim_single_instance(folder, impl->info.identifier, HandOver{single->args, single->working_folder},
                              [raw](HandOver handed) {
                                // The job reads `backend` and `self` only when it runs, after the
                                // rest of `build` has set both. The raw pointer stays valid as the
                                // Impl changes owner, because moving a unique_ptr does not move
                                // the object.
                                raw->post([raw, handed = std::move(handed)]() mutable {
                                  raw->backend->observe_handover(handed.args, handed.working_folder);
                                  if (!raw->single_instance_callback) return;
                                  try {
                                    raw->single_instance_callback(*raw->self, std::move(handed.args),
                                                                  std::move(handed.working_folder));
                                  } catch (...) {
                                    report_panic(panic_info_from_current_exception());
                                  }
                                });
                              });
    if (!claim) return Failure(claim.error());
    // A hand-over is a success without an App, so the caller has to look at `handed_over` before
    // using `app`. A problem met on the way is passed along beside it and is not a failure.
    if (claim->handed_over) {
      BuiltApp handed;
      handed.handed_over = true;
      if (claim->problem) handed.handover_problem = claim->problem;
      return handed;
    }
    server = std::move(claim->server);
  }

  impl->backend = std::move(backend);
  impl->runtime = std::make_unique<runtime::Runtime>(runtime_options);
  App::Impl* raw = impl.get();
  // Set before `attach`, so a job posted from then on can wake the loop; it uses the backend
  // stored just above.
  impl->main_queue.set_wakeup([raw] { raw->backend->wake(); });
  // `self` is set only when the App is constructed below, so the backend must not call anything
  // that needs the App during `attach` or `register_scheme`.
  impl->backend->attach(*impl);
  // The backend learns only the names; the handlers stay in the Impl, where `serve` looks them up.
  for (const auto& [scheme, handler] : impl->schemes) impl->backend->register_scheme(scheme);
  impl->single_instance = std::move(server);
  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  BuiltApp built;
  built.app = std::move(app);
  return built;
}

}  // namespace zdz::desktop
