/*
 * Plays the window system in memory: windows, monitors, dialogs and openings are records in State,
 * and nothing native is created. A driver queues actions with post_action, and run_loop runs them
 * in order on its own thread, followed by the host's main jobs. Window changes mostly go through
 * `change`, which alters the record under the state lock and fills an Outbox; once the lock is
 * released, the Outbox tells the observer and posts the window events back to the loop. `attach`
 * must come before run_loop, which uses the host it stores. Injected failures are looked up by
 * operation name before the operation does its work.
 */
#include "desktop/fake/fake_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/sync.hpp"
#include "core/text.hpp"
#include "desktop/messages.hpp"

// Lock order: loop_mutex and mutex are never held together. Neither is held while
// the host, an observer, a dialog's `done` or an action runs.

namespace zdz::desktop::fake {

namespace {

// `op` must equal the name a method asks for, which can differ from the name it records: hiding a
// window asks for "hide" and records "hidden". Without a label the failure fits every window.
struct Failure {
  std::string op;
  std::string message;
  std::optional<std::string> label;
  bool once = true;
};

// Waits in `open_dialogs` until answer_dialog or abandon_dialogs takes it out, so `done` is called
// from one of them.
struct PendingDialog {
  DialogRequest request;
  std::function<void(Result<DialogAnswer>)> done;
};

// Logical to physical length, rounded to the nearest pixel: 333 at 1.5 is 499.5 and gives 500.
// Zero and negative results become 0, because converting a negative double to an unsigned type is
// undefined.
std::uint32_t scaled(double logical, double scale) {
  double v = std::round(logical * scale);
  return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

// For coordinates, which may be negative on a monitor left of or above the origin. Halves round
// away from zero: -33 at 1.5 is -49.5 and gives -50.
std::int32_t scaled_signed(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// The attributes as the "created" record shows them. A limit that is not set is written as null,
// so the set of keys is the same for every window.
Json attributes_of(const WindowConfig& c) {
  Json a = Json::object();
  a["resizable"] = c.resizable;
  a["maximizable"] = c.maximizable;
  a["minimizable"] = c.minimizable;
  a["closable"] = c.closable;
  a["decorations"] = c.decorations;
  a["visible"] = c.visible;
  a["focus"] = c.focus;
  a["focusable"] = c.focusable;
  a["center"] = c.center;
  a["fullscreen"] = c.fullscreen;
  a["maximized"] = c.maximized;
  a["always_on_top"] = c.always_on_top;
  a["always_on_bottom"] = c.always_on_bottom;
  a["skip_taskbar"] = c.skip_taskbar;
  a["transparent"] = c.transparent;
  a["shadow"] = c.shadow;
  a["content_protected"] = c.content_protected;
  a["visible_on_all_workspaces"] = c.visible_on_all_workspaces;
  a["drag_drop_enabled"] = c.drag_drop_enabled;
  a["zoom_hotkeys_enabled"] = c.zoom_hotkeys_enabled;
  a["incognito"] = c.incognito;
  a["javascript_disabled"] = c.javascript_disabled;
  a["min_width"] = c.min_width ? Json(*c.min_width) : Json(nullptr);
  a["min_height"] = c.min_height ? Json(*c.min_height) : Json(nullptr);
  a["max_width"] = c.max_width ? Json(*c.max_width) : Json(nullptr);
  a["max_height"] = c.max_height ? Json(*c.max_height) : Json(nullptr);
  return a;
}

}  // namespace

// One monitor at the origin whose work area is the whole screen, so a maximized and a fullscreen
// window get the same bounds on it.
std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "headless-1";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_area = {{0, 0}, {1920, 1080}};
  m.scale_factor = 1.0;
  return {m};
}

// Two separately locked halves: the loop's queue and flags under `loop_mutex`, everything the
// windows and records need under `mutex`. `host` has no lock and must be set before the loop
// starts.
struct FakeBackend::State {
  BackendHost* host = nullptr;

  Mutex loop_mutex;
  std::condition_variable loop_cv;
  std::deque<std::function<void(BackendHost&)>> actions ZDZ_GUARDED_BY(loop_mutex);
  // Lets the loop go round for the host's main jobs when no action is queued.
  bool woken ZDZ_GUARDED_BY(loop_mutex) = false;
  // Stays set once raised: a later run_loop still calls loop_ready and run_main_jobs once, then
  // returns.
  bool stop ZDZ_GUARDED_BY(loop_mutex) = false;

  mutable Mutex mutex;
  FakeObserver* observer ZDZ_GUARDED_BY(mutex) = nullptr;
  std::vector<Monitor> monitors ZDZ_GUARDED_BY(mutex);
  std::vector<FakeWindow> windows ZDZ_GUARDED_BY(mutex);  // creation order
  std::vector<Failure> failures ZDZ_GUARDED_BY(mutex);
  std::vector<FakeOperation> operations ZDZ_GUARDED_BY(mutex);
  std::vector<EmitRecord> emits ZDZ_GUARDED_BY(mutex);
  std::vector<std::pair<std::string, std::string>> deliveries ZDZ_GUARDED_BY(mutex);
  std::vector<DialogRequest> dialogs_shown ZDZ_GUARDED_BY(mutex);
  // Open dialogs and queued answers are never both present: a new dialog takes a queued answer
  // first, and an answer is queued only when no dialog is open.
  std::deque<PendingDialog> open_dialogs ZDZ_GUARDED_BY(mutex);
  std::deque<DialogAnswer> queued_answers ZDZ_GUARDED_BY(mutex);
  std::vector<OpenRequest> opens ZDZ_GUARDED_BY(mutex);
  std::vector<std::string> schemes ZDZ_GUARDED_BY(mutex);
  // Counts up and is not reused, so a window created again under an old label gets a different
  // handle.
  std::uint64_t next_handle ZDZ_GUARDED_BY(mutex) = 0x1000;

  // A matching injected failure, consumed when it is a one-off.
  std::optional<std::string> failure_for(std::string_view op, const std::string& label) ZDZ_REQUIRES(mutex) {
    // The oldest matching entry wins. A lasting failure therefore hides a one-off for the same
    // operation and label that was injected after it.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->op != op) continue;
      if (it->label && *it->label != label) continue;
      // Copied before the erase, which destroys the entry and invalidates the iterator; the return
      // right after keeps the loop from using it.
      std::string message = it->message;
      if (it->once) failures.erase(it);
      return message;
    }
    return std::nullopt;
  }

  // The pointer holds only while the lock is held and `windows` is unchanged, since adding or
  // erasing a window can move the others.
  FakeWindow* find(const std::string& label) ZDZ_REQUIRES(mutex) {
    for (auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }

  // Where monitors overlap, the one listed first is taken; a point outside all of them gives none.
  std::optional<Monitor> monitor_at(PhysicalPosition p) const ZDZ_REQUIRES(mutex) {
    for (const auto& m : monitors) {
      if (PhysicalRect{m.position, m.size}.contains(p)) return m;
    }
    return std::nullopt;
  }

  std::optional<Monitor> monitor_of(const FakeWindow& w) const ZDZ_REQUIRES(mutex) {
    // The centre decides: a window at x 1800 that is 400 wide has its centre at 2000, so it
    // belongs to a monitor starting at 1920 although its corner lies left of it. The sum is made
    // in 64 bits, so a large size cannot overflow it.
    PhysicalPosition center{
        static_cast<std::int32_t>(w.position.x + static_cast<std::int64_t>(w.size.width) / 2),
        static_cast<std::int32_t>(w.position.y + static_cast<std::int64_t>(w.size.height) / 2)};
    if (auto m = monitor_at(center)) return m;
    // With the centre off every monitor, the top left corner gets a second try.
    return monitor_at(w.position);
  }

  // The monitor placed at the origin, or the first in the list when none is there. It gives a
  // monitor even for an empty list, so callers that must report "none" check for that first.
  Monitor primary() const ZDZ_REQUIRES(mutex) {
    for (const auto& m : monitors) {
      if (m.position.x == 0 && m.position.y == 0) return m;
    }
    return monitors.empty() ? default_monitors().front() : monitors.front();
  }
};

FakeBackend::FakeBackend(FakeSettings settings) : state_(std::make_unique<State>()) {
  // An empty list means the default monitor here, while set_monitors takes an empty list as it is.
  state_->monitors = settings.monitors.empty() ? default_monitors() : std::move(settings.monitors);
}

FakeBackend::~FakeBackend() {
  FakeObserver* observer;
  {
    // The pointer is copied out so that the observer runs without the lock and can still read this
    // backend.
    MutexLock lock(state_->mutex);
    observer = state_->observer;
  }
  // A driver still posting waits here until its post is in; after this it posts nothing.
  if (observer) observer->backend_gone();
}

// ---------------------------------------------------------------- driver side

void FakeBackend::post_action(std::function<void(BackendHost&)> action) {
  {
    // Callable from any thread, including from an action on the loop itself. Actions keep their
    // order; those posted after a stop stay in the queue and do not run.
    MutexLock lock(state_->loop_mutex);
    state_->actions.push_back(std::move(action));
  }
  // Notified after the lock is released, so the woken loop does not run straight into a held
  // mutex.
  state_->loop_cv.notify_all();
}

void FakeBackend::force_stop() { stop_loop(); }

// The observer is not owned. It must outlive the backend or be replaced with null first, because
// the destructor still calls it.
void FakeBackend::set_observer(FakeObserver* observer) {
  MutexLock lock(state_->mutex);
  state_->observer = observer;
}

// Entries add up: two one-off failures for "show" make the next two matching calls fail.
void FakeBackend::inject_failure(std::string op, std::string message, std::optional<std::string> label,
                                 bool once) {
  MutexLock lock(state_->mutex);
  state_->failures.push_back(Failure{std::move(op), std::move(message), std::move(label), once});
}

void FakeBackend::clear_failures() {
  MutexLock lock(state_->mutex);
  state_->failures.clear();
}

// Windows keep their bounds and scale factor; the new list counts from the next placement or
// query.
void FakeBackend::set_monitors(std::vector<Monitor> monitors) {
  MutexLock lock(state_->mutex);
  state_->monitors = std::move(monitors);
}

// A copy, like the other record getters, so the caller can go through it while the loop adds more.
std::vector<FakeOperation> FakeBackend::operations() const {
  MutexLock lock(state_->mutex);
  return state_->operations;
}

std::vector<EmitRecord> FakeBackend::emits() const {
  MutexLock lock(state_->mutex);
  return state_->emits;
}

std::vector<std::pair<std::string, std::string>> FakeBackend::deliveries() const {
  MutexLock lock(state_->mutex);
  return state_->deliveries;
}

std::vector<DialogRequest> FakeBackend::dialogs_shown() const {
  MutexLock lock(state_->mutex);
  return state_->dialogs_shown;
}

std::vector<OpenRequest> FakeBackend::opens() const {
  MutexLock lock(state_->mutex);
  return state_->opens;
}

// A snapshot: later changes to the window do not show in it.
std::optional<FakeWindow> FakeBackend::window(const std::string& label) const {
  MutexLock lock(state_->mutex);
  for (const auto& w : state_->windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

std::vector<std::string> FakeBackend::window_labels() const {
  MutexLock lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& w : state_->windows) out.push_back(w.label);
  return out;
}

std::vector<std::string> FakeBackend::schemes() const {
  MutexLock lock(state_->mutex);
  return state_->schemes;
}

// Empties only what was recorded. Windows, open dialogs, queued answers, injected failures and
// registered schemes stay.
void FakeBackend::clear_records() {
  MutexLock lock(state_->mutex);
  state_->operations.clear();
  state_->emits.clear();
  state_->deliveries.clear();
  state_->dialogs_shown.clear();
  state_->opens.clear();
}

// Answers the dialog that has been open longest. With none open, the answer is kept for the next
// show_dialog, so a driver may answer ahead.
void FakeBackend::answer_dialog(DialogAnswer answer) {
  std::optional<PendingDialog> waiting;
  {
    MutexLock lock(state_->mutex);
    if (state_->open_dialogs.empty()) {
      state_->queued_answers.push_back(std::move(answer));
      return;
    }
    waiting = std::move(state_->open_dialogs.front());
    state_->open_dialogs.pop_front();
  }
  // The answer reaches the program from the loop, like a real dialog's.
  auto done = std::move(waiting->done);
  // `mutable` lets the lambda move the answer out of its capture; a posted action runs at most
  // once.
  post_action([done = std::move(done), answer = std::move(answer)](BackendHost&) mutable {
    done(std::move(answer));
  });
}

std::size_t FakeBackend::open_dialogs() const {
  MutexLock lock(state_->mutex);
  return state_->open_dialogs.size();
}

// Calls the host on the calling thread, so a driver that wants the page's usual thread runs it
// inside a posted action.
void FakeBackend::page_invoke(BackendHost& host, std::string command, InvokePayload payload,
                              std::string webview, std::optional<std::string> window,
                              std::optional<std::string> url, bool top_frame, Responder responder) {
  CallOrigin origin;
  {
    MutexLock lock(state_->mutex);
    // Naming the webview's own label as its window is the same as naming none. Webview "panel" in
    // window "main" is a child: "main" must exist, while "panel" itself is not looked up.
    bool child = window && *window != webview;
    const std::string& holder = child ? *window : webview;
    FakeWindow* w = state_->find(holder);
    if (!w) {
      std::string text = child ? fmt::format(messages::kNoWebviewInWindow, text::bounded_for_sentence(holder),
                                             text::bounded_for_sentence(webview))
                               : fmt::format(messages::kNoWebview, text::bounded_for_sentence(webview));
      if (responder) responder(InvokeReply{false, Json(std::move(text))});
      return;
    }
    origin.webview_label = webview;
    origin.window_label = holder;
    origin.is_window_webview = !child;
    // A given address replaces the window's, so a call can be made as if from another page.
    origin.page_url = url ? *url : w->url;
    origin.top_frame = top_frame;
  }
  // Made without the lock, since the command it starts may come back to this backend to change
  // windows.
  host.invoke(InvokeRequest{std::move(command), std::move(payload), std::move(origin), std::move(responder)});
}

// Only asks: the window stays until the host has it destroyed. A label that is not open is
// ignored.
void FakeBackend::user_close(BackendHost& host, const std::string& label) {
  {
    MutexLock lock(state_->mutex);
    if (!state_->find(label)) return;
  }
  // Recorded first, so the request stands in the records ahead of whatever the host does about it.
  close_requested(label);
  WindowEvent request;
  request.kind = WindowEvent::Kind::CloseRequested;
  host.window_event(label, std::move(request));
}

bool FakeBackend::page_navigate(const std::string& label, const std::string& url) {
  // A navigation the filter refuses is still a success of `navigate`, so the window's address has
  // to be compared as well.
  return navigate(label, url).has_value() && window(label) && window(label)->url == url;
}

NewWindowAction FakeBackend::page_new_window(const std::string& label, const std::string& url) {
  NewWindowHandler handler;
  {
    MutexLock lock(state_->mutex);
    FakeWindow* w = state_->find(label);
    if (!w) return NewWindowAction::Deny;
    // The handler is copied so that it can run without the lock, even if the window goes
    // meanwhile.
    handler = w->new_window_handler;
  }
  // A window without a handler opens nothing.
  return handler ? handler(url) : NewWindowAction::Deny;
}

// The label is not looked up; the host gets the event for whatever name the driver gives.
void FakeBackend::user_drop_files(BackendHost& host, const std::string& label,
                                  std::vector<std::filesystem::path> paths, PhysicalPosition position) {
  WindowEvent drop;
  drop.kind = WindowEvent::Kind::FileDrop;
  drop.paths = std::move(paths);
  drop.position = position;
  host.window_event(label, std::move(drop));
}

// ---------------------------------------------------------------- loop

void FakeBackend::attach(BackendHost& host) { state_->host = &host; }

void FakeBackend::register_scheme(const std::string& scheme) {
  MutexLock lock(state_->mutex);
  state_->schemes.push_back(scheme);
}

void FakeBackend::run_loop() {
  BackendHost& host = *state_->host;
  // The host hears that the loop is ready before any action runs, and jobs queued before the start
  // are done without waiting for a wake.
  host.loop_ready();
  host.run_main_jobs();
  while (true) {
    // The queue is swapped out and run unlocked, so an action may post further ones; those form
    // the next batch.
    std::deque<std::function<void(BackendHost&)>> batch;
    {
      MutexLock lock(state_->loop_mutex);
      while (!(state_->stop || state_->woken || !state_->actions.empty())) lock.wait(state_->loop_cv);
      // A stop goes before waiting actions, which are then left undone.
      if (state_->stop) return;
      // Cleared before the jobs run, so a wake that arrives during them causes another round
      // instead of being lost.
      state_->woken = false;
      batch.swap(state_->actions);
    }
    for (auto& action : batch) {
      {
        // Checked again before each action: when one of them stops the loop, the rest of the batch
        // and the closing main jobs are skipped.
        MutexLock lock(state_->loop_mutex);
        if (state_->stop) return;
      }
      action(host);
    }
    host.run_main_jobs();
  }
}

// Works from any thread and from inside an action, because the loop does not hold its lock while
// an action runs. An action already running finishes first.
void FakeBackend::stop_loop() {
  {
    MutexLock lock(state_->loop_mutex);
    state_->stop = true;
  }
  state_->loop_cv.notify_all();
}

// Several wakes before the loop gets round count as one; run_main_jobs is called once for them.
void FakeBackend::wake() {
  {
    MutexLock lock(state_->loop_mutex);
    state_->woken = true;
  }
  state_->loop_cv.notify_all();
}

// ---------------------------------------------------------------- windows

namespace {

// Reports operations and raises events once the state lock is released.
struct Outbox {
  FakeBackend* backend = nullptr;
  FakeObserver* observer = nullptr;
  std::vector<FakeOperation> operations;
  std::vector<std::pair<std::string, WindowEvent>> events;

  // The observer is told on the calling thread before any event is posted; the host gets the
  // events later, on the loop. To be called once, since it moves the events out.
  void send() {
    for (const auto& op : operations) {
      if (observer) observer->window_operation(op);
    }
    for (auto& [label, event] : events) {
      backend->post_action([label = label, event = std::move(event)](BackendHost& host) mutable {
        host.window_event(label, std::move(event));
      });
    }
  }
};

}  // namespace

Result<NativeWindowHandle> FakeBackend::create_window(const WindowCreateRequest& request) {
  Outbox out{this};
  NativeWindowHandle handle;
  {
    MutexLock lock(state_->mutex);
    out.observer = state_->observer;
    const WindowConfig& c = request.spec.config;
    // Asked before the label check, so a one-off failure is used up even when the label is taken.
    // These early returns skip `send`, and the observer hears nothing.
    if (auto f = state_->failure_for("create_window", c.label)) return fail(*f);
    if (state_->find(c.label)) return fail(fmt::format(messages::kWindowLabelTaken, c.label));
    FakeWindow w;
    w.label = c.label;
    w.config = c;
    w.url = request.page_url;
    w.title = c.title;
    Monitor primary = state_->primary();
    std::optional<Monitor> placed_on;
    if (c.x && c.y) {
      placed_on = state_->monitor_at(
          PhysicalPosition{static_cast<std::int32_t>(*c.x), static_cast<std::int32_t>(*c.y)});
    }
    Monitor on = placed_on.value_or(primary);
    w.scale_factor = on.scale_factor;
    double width = c.width;
    double height = c.height;
    // The upper limit is applied last and wins over a lower one that contradicts it: width 500
    // with minimum 800 and maximum 600 ends at 600.
    if (c.min_width) width = std::max(width, *c.min_width);
    if (c.min_height) height = std::max(height, *c.min_height);
    if (c.max_width) width = std::min(width, *c.max_width);
    if (c.max_height) height = std::min(height, *c.max_height);
    w.size = {scaled(width, w.scale_factor), scaled(height, w.scale_factor)};
    // Both coordinates are needed; with just one given, the window is placed as if there were
    // none.
    if (c.x && c.y) {
      w.position = {scaled_signed(*c.x, w.scale_factor), scaled_signed(*c.y, w.scale_factor)};
    } else if (c.center) {
      const PhysicalRect& area = on.work_area;
      // An 800 wide window in a 1920 wide work area starting at 0 lands at (1920 - 800) / 2 = 560.
      // The 64-bit difference allows a window larger than the area: 2400 gives -240 instead of
      // wrapping round.
      w.position = {static_cast<std::int32_t>(
                        area.position.x + (static_cast<std::int64_t>(area.size.width) - w.size.width) / 2),
                    static_cast<std::int32_t>(
                        area.position.y + (static_cast<std::int64_t>(area.size.height) - w.size.height) / 2)};
    } else {
      w.position = on.work_area.position;
    }
    // Saved before maximizing or fullscreen replaces the bounds, so that leaving those states can
    // bring them back.
    w.normal_bounds = {w.position, w.size};
    if (c.maximized) {
      w.maximized = true;
      w.position = on.work_area.position;
      w.size = on.work_area.size;
    }
    // With both set, fullscreen comes second and its bounds, the whole monitor rather than the
    // work area, remain.
    if (c.fullscreen) {
      w.fullscreen = true;
      w.position = on.position;
      w.size = on.size;
    }
    w.visible = c.visible;
    w.decorated = c.decorations;
    w.resizable = c.resizable;
    w.always_on_top = c.always_on_top;
    w.owner = request.spec.owner;
    w.program_bridge = request.program_bridge;
    // Without the bridge the scripts are left out, so the "created" record then shows an empty
    // script list.
    if (request.program_bridge) {
      w.page_scripts = request.page_scripts;
      w.init_scripts = request.spec.init_scripts;
    }
    w.navigation_filter = request.spec.navigation_filter;
    w.new_window_handler = request.spec.new_window_handler;
    w.handle = NativeWindowHandle{state_->next_handle++};
    handle = w.handle;
    // A hidden or unfocusable window does not take the focus, even when its configuration asks for
    // it.
    bool takes_focus = c.focus && c.focusable && c.visible;
    if (takes_focus) {
      // The new window is not in the list yet, so this loop cannot clear its flag.
      for (auto& other : state_->windows) other.focused = false;
      w.focused = true;
    }

    FakeOperation created{"created", w.label};
    created.detail["url"] = w.url;
    created.detail["title"] = w.title;
    // Width and height are logical, after the limits, while x and y are physical: at scale 1.5,
    // 800 is recorded for a window 1200 pixels wide.
    created.detail["width"] = width;
    created.detail["height"] = height;
    created.detail["x"] = w.position.x;
    created.detail["y"] = w.position.y;
    created.detail["attributes"] = attributes_of(c);
    created.detail["init_scripts"] = w.init_scripts;
    created.detail["owner"] = w.owner ? Json(*w.owner) : Json(nullptr);
    created.detail["data_directory"] = c.data_directory ? Json(c.data_directory->string()) : Json(nullptr);
    // Copied here and moved into the outbox on the next line; swapping the two would record an
    // emptied operation.
    state_->operations.push_back(created);
    out.operations.push_back(std::move(created));
    if (takes_focus) {
      WindowEvent focused;
      focused.kind = WindowEvent::Kind::Focused;
      focused.focused = true;
      out.events.emplace_back(w.label, std::move(focused));
    }
    // Comes last because it moves `w` away, and the record and event above still read it.
    state_->windows.push_back(std::move(w));
  }
  out.send();
  return handle;
}

Result<void> FakeBackend::destroy_window(const std::string& label) {
  Outbox out{this};
  {
    MutexLock lock(state_->mutex);
    out.observer = state_->observer;
    // An injected failure leaves the window open and records nothing.
    if (auto f = state_->failure_for("destroy_window", label)) return fail(*f);
    auto it = std::find_if(state_->windows.begin(), state_->windows.end(),
                           [&](const FakeWindow& w) { return w.label == label; });
    if (it == state_->windows.end()) return fail(fmt::format(messages::kWindowNotOpen, label));
    // Erasing keeps the others in creation order. No window event is raised for the removal; the
    // observer gets the operation.
    state_->windows.erase(it);
    FakeOperation op{"destroyed", label};
    state_->operations.push_back(op);
    out.operations.push_back(std::move(op));
  }
  out.send();
  return {};
}

// The common shape of a state change: fail as injected, find the window, change it,
// then report the operation and the events the change raises.
template <class Change>
Result<void> FakeBackend::change(const std::string& label, std::string_view op_name, Change change) {
  Outbox out{this};
  {
    MutexLock lock(state_->mutex);
    // Read under the same lock as the change, so the observer told is the one set at that moment.
    out.observer = state_->observer;
    if (auto f = state_->failure_for(op_name, label)) return fail(*f);
    FakeWindow* w = state_->find(label);
    if (!w) return fail(fmt::format(messages::kWindowNotOpen, label));
    // Runs under the state lock, so the callback may alter the window and fill `out`, but must not
    // call the host, the observer or a method that takes the lock.
    change(*w, out);
    // Stored before the lock is released, so the records keep the order in which the changes took
    // effect.
    for (const auto& op : out.operations) state_->operations.push_back(op);
  }
  out.send();
  return {};
}

// The two directions fail under different names, "show" and "hide". Hiding also drops the focus
// flag, and showing does not give it back.
Result<void> FakeBackend::set_visible(const std::string& label, bool visible) {
  return change(label, visible ? "show" : "hide", [&](FakeWindow& w, Outbox& out) {
    w.visible = visible;
    if (!visible) w.focused = false;
    out.operations.push_back(FakeOperation{visible ? "shown" : "hidden", label});
  });
}

Result<void> FakeBackend::focus(const std::string& label) {
  return change(label, "focus", [&](FakeWindow& w, Outbox& out) {
    state_->mutex.assert_held();  // `change` runs it under the lock
    // The window that loses the focus is handled first, so its event is posted ahead of the one
    // for the window that gains it.
    for (auto& other : state_->windows) {
      if (other.focused && other.label != label) {
        other.focused = false;
        WindowEvent lost;
        lost.kind = WindowEvent::Kind::Focused;
        lost.focused = false;
        out.events.emplace_back(other.label, std::move(lost));
      }
    }
    // Focusing a focused window raises no event, though the operation is still recorded.
    if (!w.focused) {
      WindowEvent gained;
      gained.kind = WindowEvent::Kind::Focused;
      gained.focused = true;
      out.events.emplace_back(label, std::move(gained));
    }
    w.focused = true;
    out.operations.push_back(FakeOperation{"focused", label});
  });
}

// Position and size stay as they are, so restoring has nothing to put back; the focus is dropped
// and not returned.
Result<void> FakeBackend::set_minimized(const std::string& label, bool minimized) {
  return change(label, minimized ? "minimize" : "unminimize", [&](FakeWindow& w, Outbox& out) {
    w.minimized = minimized;
    if (minimized) w.focused = false;
    out.operations.push_back(FakeOperation{minimized ? "minimized" : "unminimized", label});
  });
}

namespace {

// Moves and sizes a window to `bounds`, raising Moved, Resized and ScaleFactorChanged
// for what changed.
void place(FakeWindow& w, PhysicalRect bounds, std::optional<Monitor> monitor, Outbox& out) {
  // Compared with the old position, so callers must leave `w.position` alone until here. Unchanged
  // bounds record nothing and raise nothing.
  if (!(bounds.position == w.position)) {
    w.position = bounds.position;
    FakeOperation moved{"moved", w.label};
    moved.detail["x"] = w.position.x;
    moved.detail["y"] = w.position.y;
    out.operations.push_back(std::move(moved));
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = w.position;
    out.events.emplace_back(w.label, std::move(event));
  }
  if (!(bounds.size == w.size)) {
    w.size = bounds.size;
    FakeOperation resized{"resized", w.label};
    resized.detail["width"] = w.size.width;
    resized.detail["height"] = w.size.height;
    out.operations.push_back(std::move(resized));
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = w.size;
    out.events.emplace_back(w.label, std::move(event));
  }
  // Without a monitor the scale factor is kept. A change of scale does not alter the physical
  // size: an 800 by 600 window moved from scale 1 to 2 still has 800 by 600 pixels, and the event
  // carries that size.
  if (monitor && monitor->scale_factor != w.scale_factor) {
    w.scale_factor = monitor->scale_factor;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ScaleFactorChanged;
    event.scale_factor = w.scale_factor;
    event.size = w.size;
    out.events.emplace_back(w.label, std::move(event));
  }
}

}  // namespace

Result<void> FakeBackend::set_maximized(const std::string& label, bool maximized) {
  return change(label, maximized ? "maximize" : "unmaximize", [&](FakeWindow& w, Outbox& out) {
    state_->mutex.assert_held();  // `change` runs it under the lock
    out.operations.push_back(FakeOperation{maximized ? "maximized" : "unmaximized", label});
    // The request is recorded above even when nothing changes. Returning here keeps a repeated
    // maximize from saving the maximized bounds as the normal ones.
    if (maximized == w.maximized) return;
    w.maximized = maximized;
    if (maximized) {
      w.normal_bounds = {w.position, w.size};
      // The window is maximized on the monitor that holds its centre, or on the primary one when
      // it lies off all of them.
      Monitor on = state_->monitor_of(w).value_or(state_->primary());
      place(w, on.work_area, on, out);
    } else {
      // The monitor under the saved corner sets the scale factor; if no monitor is there any more,
      // the factor stays.
      place(w, w.normal_bounds, state_->monitor_at(w.normal_bounds.position), out);
    }
  });
}

Result<void> FakeBackend::set_fullscreen(const std::string& label, bool fullscreen) {
  return change(label, "set_fullscreen", [&](FakeWindow& w, Outbox& out) {
    state_->mutex.assert_held();  // `change` runs it under the lock
    FakeOperation op{"fullscreen", label};
    op.detail["value"] = fullscreen;
    out.operations.push_back(std::move(op));
    // As with maximizing, a repeated request is recorded but must not save the fullscreen bounds
    // as normal.
    if (fullscreen == w.fullscreen) return;
    w.fullscreen = fullscreen;
    if (fullscreen) {
      // A maximized window is skipped because its current bounds are the maximized ones and its
      // normal bounds were saved earlier.
      if (!w.maximized) w.normal_bounds = {w.position, w.size};
      Monitor on = state_->monitor_of(w).value_or(state_->primary());
      // Takes the whole monitor, including what the work area leaves out.
      place(w, PhysicalRect{on.position, on.size}, on, out);
    } else {
      place(w, w.normal_bounds, state_->monitor_at(w.normal_bounds.position), out);
    }
  });
}

// Recorded with its value even when nothing changes, and without a window event; set_resizable and
// set_always_on_top work the same way.
Result<void> FakeBackend::set_decorations(const std::string& label, bool decorations) {
  return change(label, "set_decorations", [&](FakeWindow& w, Outbox& out) {
    w.decorated = decorations;
    FakeOperation op{"decorations", label};
    op.detail["value"] = decorations;
    out.operations.push_back(std::move(op));
  });
}

Result<void> FakeBackend::set_resizable(const std::string& label, bool resizable) {
  return change(label, "set_resizable", [&](FakeWindow& w, Outbox& out) {
    w.resizable = resizable;
    FakeOperation op{"resizable", label};
    op.detail["value"] = resizable;
    out.operations.push_back(std::move(op));
  });
}

Result<void> FakeBackend::set_always_on_top(const std::string& label, bool on_top) {
  return change(label, "set_always_on_top", [&](FakeWindow& w, Outbox& out) {
    w.always_on_top = on_top;
    FakeOperation op{"always_on_top", label};
    op.detail["value"] = on_top;
    out.operations.push_back(std::move(op));
  });
}

Result<void> FakeBackend::set_position(const std::string& label, Position position) {
  return change(label, "set_position", [&](FakeWindow& w, Outbox& out) {
    state_->mutex.assert_held();  // `change` runs it under the lock
    PhysicalPosition target;
    if (auto* logical = std::get_if<LogicalPosition>(&position)) {
      // Converted with the scale factor from before the move: logical (100, 50) at 1.5 becomes
      // (150, 75), whatever monitor that point is on.
      target = {scaled_signed(logical->x, w.scale_factor), scaled_signed(logical->y, w.scale_factor)};
    } else {
      target = std::get<PhysicalPosition>(position);
    }
    // A trial copy finds the monitor for the target; moving `w` itself would make `place` see no
    // change and raise nothing.
    FakeWindow moved_to = w;
    moved_to.position = target;
    place(w, PhysicalRect{target, w.size}, state_->monitor_of(moved_to), out);
    // Only a window in its normal state updates the bounds to return to.
    if (!w.maximized && !w.fullscreen) w.normal_bounds = {w.position, w.size};
  });
}

Result<void> FakeBackend::set_size(const std::string& label, Size size) {
  return change(label, "set_size", [&](FakeWindow& w, Outbox& out) {
    PhysicalSize target;
    if (auto* logical = std::get_if<LogicalSize>(&size)) {
      target = {scaled(logical->width, w.scale_factor), scaled(logical->height, w.scale_factor)};
    } else {
      target = std::get<PhysicalSize>(size);
    }
    // No monitor is passed, so sizing alone does not change the scale factor.
    place(w, PhysicalRect{w.position, target}, std::nullopt, out);
    if (!w.maximized && !w.fullscreen) w.normal_bounds = {w.position, w.size};
  });
}

// A move by the user. It asks for failures under an empty name, so one injected for "set_position"
// does not touch it, and an unknown label is ignored.
void FakeBackend::user_move(const std::string& label, PhysicalPosition position) {
  (void)change(label, "", [&](FakeWindow& w, Outbox& out) {
    state_->mutex.assert_held();  // `change` runs it under the lock
    FakeWindow moved_to = w;
    moved_to.position = position;
    place(w, PhysicalRect{position, w.size}, state_->monitor_of(moved_to), out);
    if (!w.maximized && !w.fullscreen) w.normal_bounds = {w.position, w.size};
  });
}

// Like user_move, this does not use up a failure injected for "set_size".
void FakeBackend::user_resize(const std::string& label, PhysicalSize size) {
  (void)change(label, "", [&](FakeWindow& w, Outbox& out) {
    place(w, PhysicalRect{w.position, size}, std::nullopt, out);
    if (!w.maximized && !w.fullscreen) w.normal_bounds = {w.position, w.size};
  });
}

// Sets the address directly: the navigation filter is not asked and nothing is recorded.
void FakeBackend::page_location(const std::string& label, const std::string& url) {
  MutexLock lock(state_->mutex);
  if (FakeWindow* w = state_->find(label)) w->url = url;
}

// Leaves the position alone; a driver makes the movement itself with user_move.
Result<void> FakeBackend::start_dragging(const std::string& label) {
  return change(label, "start_dragging", [&](FakeWindow&, Outbox& out) {
    out.operations.push_back(FakeOperation{"dragging", label});
  });
}

// The script is recorded, not run, and success says only that the window is open.
Result<void> FakeBackend::eval(const std::string& label, const std::string& script) {
  return change(label, "eval", [&](FakeWindow&, Outbox& out) {
    FakeOperation op{"eval", label};
    op.detail["script"] = script;
    out.operations.push_back(std::move(op));
  });
}

Result<void> FakeBackend::navigate(const std::string& label, const std::string& url) {
  NavigationFilter filter;
  {
    MutexLock lock(state_->mutex);
    // An unknown label leaves the filter empty and counts as allowed for now; `change` then
    // answers that the window is not open.
    if (FakeWindow* w = state_->find(label)) filter = w->navigation_filter;
  }
  // The filter is the program's code: it runs without the lock.
  bool allowed = !filter || filter(url);
  // Looks the window up again under a new lock, since it may have been destroyed while the filter
  // ran.
  return change(label, "navigate", [&](FakeWindow& w, Outbox& out) {
    // A refusal is recorded under its own name and returns success; the address stays.
    FakeOperation op{allowed ? "navigated" : "navigation_refused", label};
    op.detail["url"] = url;
    out.operations.push_back(std::move(op));
    if (allowed) w.url = url;
  });
}

// Records the request without looking the label up and raises no window event; user_close does
// both around it.
void FakeBackend::close_requested(const std::string& label) {
  FakeObserver* observer;
  FakeOperation op{"close_requested", label};
  {
    MutexLock lock(state_->mutex);
    observer = state_->observer;
    state_->operations.push_back(op);
  }
  if (observer) observer->window_operation(op);
}

Result<WindowState> FakeBackend::query(const std::string& label, WindowQuery what) {
  // Indexed by the value of WindowQuery, so the order here must follow its enumerators; a new
  // query needs its name at the same place.
  static constexpr std::string_view kNames[] = {
      "url",          "title",           "outer_position", "inner_position",  "inner_size",   "outer_size",
      "scale_factor", "current_monitor", "is_fullscreen",  "is_maximized",    "is_minimized", "is_resizable",
      "is_visible",   "is_focused",      "is_decorated",   "is_always_on_top"};
  MutexLock lock(state_->mutex);
  if (auto f = state_->failure_for(kNames[static_cast<int>(what)], label)) return fail(*f);
  FakeWindow* w = state_->find(label);
  if (!w) return fail(fmt::format(messages::kWindowNotOpen, label));
  // The whole state is filled in whatever was asked; `what` only selects the failure name.
  WindowState s;
  s.url = w->url;
  s.title = w->title;
  // These windows have no frame, so outer and inner bounds are the same.
  s.outer_position = w->position;
  s.inner_position = w->position;
  s.inner_size = w->size;
  s.outer_size = w->size;
  s.scale_factor = w->scale_factor;
  // None when both the centre and the corner lie off every monitor.
  s.monitor = state_->monitor_of(*w);
  s.fullscreen = w->fullscreen;
  s.maximized = w->maximized;
  s.minimized = w->minimized;
  s.resizable = w->resizable;
  s.visible = w->visible;
  s.focused = w->focused;
  s.decorated = w->decorated;
  s.always_on_top = w->always_on_top;
  return s;
}

Result<std::vector<Monitor>> FakeBackend::monitors() {
  MutexLock lock(state_->mutex);
  // Asked with an empty label, so a failure injected for a particular window does not match.
  if (auto f = state_->failure_for("monitors", "")) return fail(*f);
  return state_->monitors;
}

Result<std::optional<Monitor>> FakeBackend::primary_monitor() {
  MutexLock lock(state_->mutex);
  if (auto f = state_->failure_for("primary_monitor", "")) return fail(*f);
  // Checked here because `primary()` would answer an empty list with the default monitor.
  if (state_->monitors.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(state_->primary());
}

void FakeBackend::observe_emit(const EmitRecord& record) {
  FakeObserver* observer;
  {
    MutexLock lock(state_->mutex);
    observer = state_->observer;
    // Stored before the observer is told, so an observer that reads the records finds this one.
    state_->emits.push_back(record);
  }
  if (observer) observer->emitted(record);
}

Result<void> FakeBackend::deliver_event(const std::string& webview_label, const std::string& text) {
  MutexLock lock(state_->mutex);
  if (auto f = state_->failure_for("deliver_event", webview_label)) return fail(*f);
  // A window without the bridge takes the event as a success and nothing is recorded. A label that
  // is not open passes this check, and its delivery is recorded.
  if (FakeWindow* w = state_->find(webview_label); w && !w->program_bridge) return {};
  state_->deliveries.emplace_back(webview_label, text);
  return {};
}

void FakeBackend::show_dialog(DialogRequest request, std::function<void(Result<DialogAnswer>)> done) {
  FakeObserver* observer;
  std::optional<DialogAnswer> ready;
  {
    MutexLock lock(state_->mutex);
    observer = state_->observer;
    if (auto f = state_->failure_for("dialog", "")) {
      std::string message = *f;
      post_action([done = std::move(done), message](BackendHost&) { done(fail(message)); });
      return;
    }
    // Comes after the failure check, so a dialog that failed by injection does not count as shown.
    state_->dialogs_shown.push_back(request);
    if (!state_->queued_answers.empty()) {
      ready = std::move(state_->queued_answers.front());
      state_->queued_answers.pop_front();
    } else {
      // Copies are stored because both values are still used below, outside the lock.
      state_->open_dialogs.push_back(PendingDialog{request, done});
    }
  }
  // The dialog is already in the open list, so an observer may answer it from inside this call.
  if (observer) observer->dialog_shown(request);
  if (ready) {
    // Even an answer that was ready goes through the loop, so `done` does not run before
    // show_dialog returns to a caller on the loop thread.
    post_action([done = std::move(done), answer = *std::move(ready)](BackendHost&) mutable {
      done(std::move(answer));
    });
  }
}

void FakeBackend::abandon_dialogs() {
  std::deque<PendingDialog> open;
  {
    MutexLock lock(state_->mutex);
    // Taken out in one step, so an answer arriving now cannot reach the same dialogs, and a dialog
    // that `done` opens goes into the fresh list.
    open.swap(state_->open_dialogs);
  }
  // Called directly on this thread rather than posted, so it does not depend on the loop still
  // running.
  for (auto& d : open) d.done(fail(std::string(messages::kDialogAbandoned)));
}

// Nothing is really opened: the request is recorded and shown to the observer. An injected failure
// leaves no record.
Result<void> FakeBackend::open(const OpenRequest& request) {
  FakeObserver* observer;
  {
    MutexLock lock(state_->mutex);
    if (auto f = state_->failure_for("open", "")) return fail(*f);
    observer = state_->observer;
    state_->opens.push_back(request);
  }
  if (observer) observer->opened(request);
  return {};
}

// Passed to the observer without a record, so with no observer set it leaves no trace.
void FakeBackend::observe_handover(const std::vector<std::string>& args, const std::string& working_folder) {
  FakeObserver* observer;
  {
    MutexLock lock(state_->mutex);
    observer = state_->observer;
  }
  if (observer) observer->handed_over(args, working_folder);
}

}  // namespace zdz::desktop::fake
