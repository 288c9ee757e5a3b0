/*
 * Keeps one map of labelled web windows and translates in both directions: the layer's operations
 * become calls on a window, and window callbacks become host events. An operation settles the
 * windows where it must, finds its label and acts at once, while window events are posted to the
 * loop and reach the host from there. The host arrives through `attach` and is checked for null
 * before each use, because handlers are wired up earlier. Schemes have to be registered before the
 * first window, which fixes the list for the browser contexts.
 */
#include "desktop/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>

#include "core/panic.hpp"
#include "desktop/gtk/dialogs.hpp"
#include "desktop/gtk/gtk_display.hpp"
#include "desktop/gtk/media_server.hpp"
#include "desktop/gtk/monitors.hpp"
#include "desktop/gtk/opener.hpp"
#include "desktop/gtk/scheme_server.hpp"
#include "desktop/gtk/web_contexts.hpp"
#include "desktop/gtk/web_window.hpp"
#include "desktop/messages.hpp"
#include "desktop/origin.hpp"

namespace zdz::desktop::gtk {

namespace {

// The asset scheme as WebKitGTK addresses it, when the loopback server is missing.
constexpr const char* kAssetSchemeOrigin = "asset://localhost";
constexpr std::string_view kAssetScheme = "asset";

// Halves go away from zero: 10.5 gives 11 and -0.5 gives -1.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

// An unset value stays unset, so a missing size limit is not mistaken for a limit of 0.
std::optional<int> rounded(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return rounded(*value);
}

// The primary monitor's top-left corner in GTK's root coordinates: the layer's origin.
std::pair<int, int> layer_origin() {
  auto primary = primary_monitor();
  // Without a primary monitor the layer's coordinates are simply the root coordinates.
  if (!primary) return {0, 0};
  return {primary->geometry.x, primary->geometry.y};
}

// The origin is subtracted before scaling. With the primary monitor at x 1920 and scale 2, root x
// 2020 becomes (2020 - 1920) * 2 = 200; a window left of the primary monitor gets a negative x.
PhysicalPosition to_physical(std::pair<int, int> root, int scale) {
  auto [ox, oy] = layer_origin();
  return {(root.first - ox) * scale, (root.second - oy) * scale};
}

PhysicalSize to_physical_size(std::pair<int, int> size, int scale) {
  // Clamped while still signed: a width of -1 cast directly to unsigned would become 4294967295.
  return {static_cast<std::uint32_t>(std::max(0, size.first * scale)),
          static_cast<std::uint32_t>(std::max(0, size.second * scale))};
}

PhysicalRect to_physical_rect(const MonitorRect& r, int scale) {
  return {to_physical({r.x, r.y}, scale), to_physical_size({r.width, r.height}, scale)};
}

Monitor to_layer_monitor(const MonitorGeometry& m) {
  Monitor out;
  out.name = m.name;
  out.position = to_physical({m.geometry.x, m.geometry.y}, m.scale);
  out.size = to_physical_size({m.geometry.width, m.geometry.height}, m.scale);
  out.work_area = to_physical_rect(m.workarea, m.scale);
  out.scale_factor = m.scale;
  return out;
}

// Whoever wakes the loop, from any thread; the host is read on the main thread only.
struct Waker {
  // True from the first `wake` until its idle callback starts, so that wakes in between share one
  // callback.
  std::atomic<bool> pending{false};
  // Null before `attach` and again once the backend is being destroyed, which turns a late
  // callback into a no-op.
  BackendHost* host = nullptr;
};

gboolean run_woken(gpointer data) {
  // `data` is a heap-allocated shared_ptr that `wake` made for this source. It keeps the Waker
  // alive even if the backend goes before the callback runs.
  auto& waker = *static_cast<std::shared_ptr<Waker>*>(data);
  // Cleared before the jobs run, so a `wake` arriving during `run_main_jobs` schedules another
  // pass. Cleared afterwards, that wake would be lost and its job left waiting.
  waker->pending.store(false);
  if (waker->host) waker->host->run_main_jobs();
  return G_SOURCE_REMOVE;
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options) : options_(std::move(options)) {
    // Both handlers capture `this` and look at `host_` per request, since the server exists before
    // `attach` is called.
    scheme_server_ = std::make_unique<SchemeServer>(
        [this](const std::string& scheme, const SchemeRequest& request) -> std::optional<SchemeResponse> {
          return host_ ? host_->serve(scheme, request) : std::nullopt;
        },
        [this](WebKitWebView* view) -> std::string {
          // Finds the label by comparing view pointers. A view whose window is not in the map yet,
          // or no longer, gets an empty label.
          for (const auto& [label, window] : windows_) {
            if (window->view() == view) return label;
          }
          return {};
        });
  }

  // The order matters. Clearing `alive_` first disarms jobs still queued in the loop, which hold a
  // raw `this`; the dialogs then answer while the members still exist, and the windows go before
  // the contexts and servers they were built on.
  ~GtkBackend() override {
    *alive_ = false;
    waker_->host = nullptr;
    dialogs_.abandon_all();
    windows_.clear();
    stop_serving();
  }

  void attach(BackendHost& host) override {
    host_ = &host;
    waker_->host = &host;
  }

  void register_scheme(const std::string& scheme) override {
    schemes_.push_back(scheme);
    // The first registration of the asset scheme also starts the media server; while that one
    // runs, further registrations only add to the list.
    if (scheme != kAssetScheme || media_) return;
    auto started = MediaServer::start([this](const SchemeRequest& request) -> std::optional<SchemeResponse> {
      return host_ ? host_->serve(std::string(kAssetScheme), request) : std::nullopt;
    });
    if (started) {
      media_ = std::move(*started);
    } else {
      // Pages still reach the files through the scheme; only media elements miss them.
      std::fprintf(stderr, "The loopback media server did not start: %s\n", started.error().c_str());
    }
  }

  void run_loop() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib dispatches these from the loop as ordinary callbacks, not in signal context, so the
      // handler may call into the host.
      signal_sources_.push_back(g_unix_signal_add(signal, on_signal, this));
    }
    // Posted rather than called, so the host hears it from inside the loop and can already stop
    // it.
    later([this] {
      if (host_) host_->loop_ready();
    });
    // Quitting a GMainLoop that is not running yet has no lasting effect, so a stop asked for
    // earlier is remembered in `stop_requested_`. The flag is not reset: after a stop, another
    // `run_loop` returns without running.
    if (!stop_requested_) g_main_loop_run(loop_);
    for (guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // No page is served once the loop has ended: the handlers belong to the App,
    // which goes next.
    stop_serving();
  }

  void stop_loop() override {
    stop_requested_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }

  void wake() override {
    // The caller that flips the flag from false to true schedules the callback; the others return.
    // Three wakes before the loop turns lead to one `run_main_jobs`.
    if (waker_->pending.exchange(true)) return;
    // The source owns its own copy of the shared_ptr, and the destroy function frees it when the
    // source is removed. Default priority, higher than GLib's usual idle priority, keeps the jobs
    // from waiting behind idle work.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_woken, new std::shared_ptr<Waker>(waker_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Waker>*>(data); });
  }

  // The window enters the map only after everything succeeded, so a failure on the way leaves the
  // label free for another attempt.
  Result<NativeWindowHandle> create_window(const WindowCreateRequest& request) override {
    const WindowConfig& c = request.spec.config;
    if (windows_.count(c.label)) return fail(fmt::format(desktop::messages::kWindowLabelTaken, c.label));
    settle_all();
    // Built once, by the first window, from the schemes registered so far; later windows share it.
    if (!contexts_) {
      std::vector<SchemeSecurity> security;
      for (const std::string& scheme : schemes_) security.push_back(SchemeSecurity{scheme, true, true});
      contexts_ = std::make_unique<WebContexts>(options_.data_folder, std::move(security), *scheme_server_);
    }
    auto context = contexts_->for_window(c.data_directory, c.incognito);
    if (!context) return Failure(context.error());

    WebWindowOptions o;
    o.label = c.label;
    o.title = c.title;
    o.width = rounded(c.width);
    o.height = rounded(c.height);
    // A position counts only when both coordinates are given; one alone is ignored. The layer's
    // origin is added back: x 100 with the primary monitor at 1920 becomes root x 2020.
    if (c.x && c.y) {
      auto [ox, oy] = layer_origin();
      o.x = rounded(*c.x) + ox;
      o.y = rounded(*c.y) + oy;
    }
    o.center = c.center;
    o.min_width = rounded(c.min_width);
    o.min_height = rounded(c.min_height);
    o.max_width = rounded(c.max_width);
    o.max_height = rounded(c.max_height);
    o.resizable = c.resizable;
    o.maximizable = c.maximizable;
    o.minimizable = c.minimizable;
    o.closable = c.closable;
    o.decorations = c.decorations;
    o.always_on_top = c.always_on_top;
    o.always_on_bottom = c.always_on_bottom;
    o.skip_taskbar = c.skip_taskbar;
    o.visible_on_all_workspaces = c.visible_on_all_workspaces;
    o.fullscreen = c.fullscreen;
    o.maximized = c.maximized;
    o.visible = c.visible;
    o.focus = c.focus;
    o.focusable = c.focusable;
    // The owner named in the spec wins over the configuration's parent. A label that is not open
    // is ignored, and the window is made without an owner.
    std::optional<std::string> owner = request.spec.owner ? request.spec.owner : c.parent;
    if (owner) {
      auto found = windows_.find(*owner);
      if (found != windows_.end()) o.owner = found->second->gtk_window();
    }
    o.context = *context;
    // The page gets the loopback server's base as its asset address when that server runs,
    // otherwise the scheme's own origin.
    o.identity = PageIdentity{c.label, c.label, std::string(media_ ? media_->base() : kAssetSchemeOrigin)};
    o.program_bridge = request.program_bridge;
    // The page scripts come ahead of the window's init scripts. Without the program bridge neither
    // set is passed on.
    if (request.program_bridge) {
      o.scripts = request.page_scripts;
      o.scripts.insert(o.scripts.end(), request.spec.init_scripts.begin(), request.spec.init_scripts.end());
    }
    o.url = request.page_url;
    o.user_agent = c.user_agent;
    o.devtools = c.devtools.value_or(false);
    o.javascript = !c.javascript_disabled;
    o.report_file_drops = c.drag_drop_enabled;
    o.app_origin = std::string(kAppOrigin);

    auto window = WebWindow::create(std::move(o), events_for(c.label, request.spec));
    if (!window) return Failure(window.error());
    // Read before the move below, which leaves `*window` null.
    NativeWindowHandle handle{(*window)->native_id()};
    windows_[c.label] = std::move(*window);
    return handle;
  }

  Result<void> destroy_window(const std::string& label) override {
    // Unlike the operations that go through `with`, this does not settle the windows first.
    // Erasing the entry destroys the WebWindow.
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(fmt::format(desktop::messages::kWindowNotOpen, label));
    windows_.erase(found);
    return {};
  }

  Result<void> set_visible(const std::string& label, bool visible) override {
    return with(label, [visible](WebWindow& w) { visible ? w.show() : w.hide(); });
  }
  Result<void> focus(const std::string& label) override {
    return with(label, [this](WebWindow& w) {
      w.focus();
      for (auto& entry : windows_) {
        if (entry.second.get() != &w) entry.second->watch_layer();
      }
    });
  }
  Result<void> set_minimized(const std::string& label, bool minimized) override {
    return with(label, [minimized](WebWindow& w) { minimized ? w.minimize() : w.unminimize(); });
  }
  Result<void> set_maximized(const std::string& label, bool maximized) override {
    return with(label, [maximized](WebWindow& w) { maximized ? w.maximize() : w.unmaximize(); });
  }
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
    return with(label, [fullscreen](WebWindow& w) { w.set_fullscreen(fullscreen); });
  }
  Result<void> set_decorations(const std::string& label, bool decorations) override {
    return with(label, [decorations](WebWindow& w) { w.set_decorations(decorations); });
  }
  Result<void> set_resizable(const std::string& label, bool resizable) override {
    return with(label, [resizable](WebWindow& w) { w.set_resizable(resizable); });
  }
  Result<void> set_always_on_top(const std::string& label, bool on_top) override {
    return with(label, [on_top](WebWindow& w) { w.set_always_on_top(on_top); });
  }
  Result<void> set_position(const std::string& label, Position position) override {
    return with(label, [&position](WebWindow& w) {
      auto [ox, oy] = layer_origin();
      // Logical values only need the origin added. Physical ones are divided by the scale first,
      // truncating toward zero: 301 at scale 2 with the origin at 1920 gives 150 + 1920 = 2070,
      // which `query` reports back as 300.
      if (const auto* logical = std::get_if<LogicalPosition>(&position)) {
        w.set_position(rounded(logical->x) + ox, rounded(logical->y) + oy);
      } else {
        const auto& physical = std::get<PhysicalPosition>(position);
        int scale = w.scale_factor();
        w.set_position(physical.x / scale + ox, physical.y / scale + oy);
      }
    });
  }
  Result<void> set_size(const std::string& label, Size size) override {
    return with(label, [&size](WebWindow& w) {
      if (const auto* logical = std::get_if<LogicalSize>(&size)) {
        w.set_size(rounded(logical->width), rounded(logical->height));
      } else {
        // Integer division drops the remainder, so a width of 1281 at scale 2 becomes 640, or 1280
        // physical.
        const auto& physical = std::get<PhysicalSize>(size);
        int scale = w.scale_factor();
        w.set_size(static_cast<int>(physical.width) / scale, static_cast<int>(physical.height) / scale);
      }
    });
  }
  Result<void> start_dragging(const std::string& label) override {
    return with(label, [](WebWindow& w) { w.start_dragging(); });
  }
  Result<void> eval(const std::string& label, const std::string& script) override {
    return with(label, [&script](WebWindow& w) { w.eval(script); });
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    return with(label, [&url](WebWindow& w) { w.navigate(url); });
  }
  void close_requested(const std::string&) override {}

  // The state is always read in full, whatever the query asks for, and one reading of the scale
  // serves all its positions and sizes.
  Result<WindowState> query(const std::string& label, WindowQuery) override {
    settle_all();
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(fmt::format(desktop::messages::kWindowNotOpen, label));
    WebWindow& w = *found->second;
    int scale = w.scale_factor();
    WindowState s;
    s.url = w.url();
    s.title = w.title();
    s.outer_position = to_physical(w.outer_position(), scale);
    s.inner_position = to_physical(w.inner_position(), scale);
    s.inner_size = to_physical_size(w.inner_size(), scale);
    s.outer_size = to_physical_size(w.outer_size(), scale);
    s.scale_factor = scale;
    if (auto monitor = monitor_of_window(w.gtk_window())) s.monitor = to_layer_monitor(*monitor);
    // What the window manager shows, once it had its time for what was asked, not
    // what GDK last heard of it.
    if (auto shown = w.shown()) {
      // A window whose frame was taken counts as fullscreen too.
      s.fullscreen = shown->fullscreen || shown->frame_taken;
      s.maximized = shown->maximized;
      s.minimized = shown->minimized;
      s.focused = shown->active;
      s.always_on_top = shown->above;
    } else {
      // With no answer about what is shown, the state the window itself keeps stands in.
      s.fullscreen = w.flags().fullscreen;
      s.maximized = w.flags().maximized;
      s.minimized = w.flags().minimized;
      s.focused = w.is_focused();
      s.always_on_top = w.is_always_on_top();
    }
    s.resizable = w.is_resizable();
    s.visible = w.is_visible();
    s.decorated = w.is_decorated();
    return s;
  }

  Result<std::vector<Monitor>> monitors() override {
    std::vector<Monitor> out;
    for (const auto& m : list_monitors()) out.push_back(to_layer_monitor(m));
    return out;
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    // Qualified because the unqualified name would find this member function instead of the free
    // one.
    auto primary = gtk::primary_monitor();
    // Having no primary monitor is a successful empty answer, not a failure.
    if (!primary) return std::optional<Monitor>();
    return std::optional<Monitor>(to_layer_monitor(*primary));
  }

  void observe_emit(const EmitRecord&) override {}

  Result<void> deliver_event(const std::string& webview_label, const std::string& text) override {
    auto found = windows_.find(webview_label);
    if (found == windows_.end()) return fail(fmt::format(desktop::messages::kNoWebview, webview_label));
    found->second->deliver_event(text);
    return {};
  }

  void show_dialog(DialogRequest request, std::function<void(Result<DialogAnswer>)> done) override {
    // No parent is passed, so the dialog is not modal for any of the windows. An abandoned dialog
    // reaches `done` as a failure, so callers see one Result for both endings.
    dialogs_.show(nullptr, request, [done = std::move(done)](DialogOutcome outcome) {
      if (outcome.abandoned) {
        done(fail(std::string(desktop::messages::kDialogAbandoned)));
      } else {
        done(std::move(outcome.answer));
      }
    });
  }

  void abandon_dialogs() override { dialogs_.abandon_all(); }

  Result<void> open(const OpenRequest& request) override {
    switch (request.kind) {
      case OpenKind::Url:
        return open_uri(request.target);
      case OpenKind::Path:
        return open_path(request.target);
      case OpenKind::Reveal:
        return reveal_path(request.target);
    }
    // Reached only by a kind outside the three cases, which counts as success without opening
    // anything.
    return {};
  }

  void observe_handover(const std::vector<std::string>&, const std::string&) override {}

 private:
  // A step waits until the window manager shows what the steps before it asked, of
  // any window: a focus given before a new window is mapped, or a fullscreen left
  // before it was entered, would be undone by the window manager catching up.
  void settle_all() {
    for (auto& [label, window] : windows_) window->settle();
  }

  Result<void> with(const std::string& label, const std::function<void(WebWindow&)>& op) {
    // The lookup follows the settling, so no iterator into the map is held across the wait. All
    // windows are settled, even when the label then turns out not to be open.
    settle_all();
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail(fmt::format(desktop::messages::kWindowNotOpen, label));
    op(*found->second);
    return {};
  }

  // Runs `job` from the loop, unless the backend has gone by then. Every window event
  // goes this way: the host hears of it after the operation that caused it, never
  // inside it, and never inside a signal handler of the window it may destroy.
  void later(std::function<void()> job) {
    // The flag is captured as a shared_ptr copy because the job can outlive the backend. When it
    // reads false, the job and the `this` inside it are left untouched.
    post_to_gtk([alive = alive_, job = std::move(job)] {
      if (*alive) job();
    });
  }

  void report(const std::string& label, WindowEvent event) {
    later([this, label, event = std::move(event)]() mutable {
      // Checked when the job runs, not when the event was raised: an event whose window has been
      // erased in the meantime is dropped.
      if (host_ && windows_.count(label)) host_->window_event(label, std::move(event));
    });
  }

  int scale_of(const std::string& label) {
    auto found = windows_.find(label);
    // A label that is not in the map counts as scale 1, leaving its values unscaled.
    return found == windows_.end() ? 1 : found->second->scale_factor();
  }

  // The callbacks hold the label by value and look the window up each time, so none of them keeps
  // a pointer to a window that may be gone.
  WebWindowEvents events_for(const std::string& label, const WindowSpec& spec) {
    WebWindowEvents events;
    events.close_requested = [this, label] {
      WindowEvent event;
      event.kind = WindowEvent::Kind::CloseRequested;
      report(label, std::move(event));
    };
    events.moved = [this, label](int x, int y) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Moved;
      // Converted when the event is raised, with the scale and origin of that moment, not those at
      // delivery.
      event.position = to_physical({x, y}, scale_of(label));
      report(label, std::move(event));
    };
    events.resized = [this, label](int width, int height) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Resized;
      event.size = to_physical_size({width, height}, scale_of(label));
      report(label, std::move(event));
    };
    events.scale_changed = [this, label](int scale) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::ScaleFactorChanged;
      event.scale_factor = scale;
      auto found = windows_.find(label);
      // Uses the scale handed to the callback, so the size and the scale factor in one event
      // agree.
      if (found != windows_.end()) event.size = to_physical_size(found->second->inner_size(), scale);
      report(label, std::move(event));
    };
    events.focus_changed = [this, label](bool focused) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Focused;
      event.focused = focused;
      report(label, std::move(event));
    };
    events.gone = [this, label] {
      // Erasing destroys the window whose callback is running, so it has to wait for the loop. The
      // entry goes before the host is told, so the host may reuse the label inside `window_gone`.
      later([this, label] {
        windows_.erase(label);
        if (host_) host_->window_gone(label);
      });
    };
    events.file_drop = [this, label](std::vector<std::filesystem::path> paths, int x, int y) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::FileDrop;
      int scale = scale_of(label);
      // Only scaled, without subtracting the layer's origin as `moved` does: 40, 25 at scale 2
      // becomes 80, 50.
      event.position = PhysicalPosition{x * scale, y * scale};
      event.paths = std::move(paths);
      report(label, std::move(event));
    };
    events.call = [this, label](BridgeCall call, BridgeReply reply) {
      InvokeRequest request;
      request.command = std::move(call.command);
      // The payload is either raw bytes with headers or parsed JSON; `std::get` would throw for
      // anything else.
      if (auto* body = std::get_if<WireBody>(&call.payload)) {
        request.payload = RawBody{std::move(body->bytes), std::move(body->headers)};
      } else {
        request.payload = std::move(std::get<json::ParsedWithDuplicates>(call.payload));
      }
      request.origin.webview_label = label;
      // Each window here has one webview, so both carry the same label.
      request.origin.window_label = label;
      request.origin.is_window_webview = true;
      request.origin.page_url = std::move(call.page_url);
      request.origin.top_frame = call.top_frame;
      // The responder owns the reply callback, so the answer can be given after this handler has
      // returned.
      request.responder = [reply = std::move(reply)](InvokeReply answer) {
        reply(reply_text(answer.ok, answer.value));
      };
      later([this, request = std::move(request)]() mutable {
        if (host_) host_->invoke(std::move(request));
      });
    };
    if (spec.navigation_filter) {
      // Runs directly instead of through `later`, because the navigation needs its answer now. An
      // exception must not unwind through the library's C frames; it is reported and the
      // navigation refused.
      events.allow_navigation = [filter = spec.navigation_filter](const std::string& url) {
        try {
          return filter(url);
        } catch (...) {
          report_panic(panic_info_from_current_exception());
          return false;
        }
      };
    }
    if (spec.new_window_handler) {
      events.new_window_requested = [handler = spec.new_window_handler](const std::string& url) {
        try {
          (void)handler(url);
        } catch (...) {
          report_panic(panic_info_from_current_exception());
        }
      };
    }
    return events;
  }

  // Called at the end of `run_loop` and again by the destructor, so both servers must accept being
  // stopped twice.
  void stop_serving() {
    scheme_server_->shutdown();
    if (media_) media_->stop();
  }

  static gboolean on_signal(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Only passes the request on; the loop goes on until the host calls `stop_loop`. Keeping the
    // source means a second Ctrl+C is reported as well.
    if (self->host_) self->host_->exit_requested();
    return G_SOURCE_CONTINUE;
  }

  GtkBackendOptions options_;
  BackendHost* host_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::vector<std::string> schemes_;
  // Declared before `contexts_`, which is built with a reference to it: members are destroyed in
  // reverse order, so the contexts go first.
  std::unique_ptr<SchemeServer> scheme_server_;
  std::unique_ptr<MediaServer> media_;
  std::unique_ptr<WebContexts> contexts_;
  Dialogs dialogs_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  // Set only while `run_loop` is active.
  GMainLoop* loop_ = nullptr;
  bool stop_requested_ = false;
  std::vector<guint> signal_sources_;
};

}  // namespace

Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options) {
  auto ready = init_gtk();
  // The error passes through unchanged and no backend is constructed.
  if (!ready) return Failure(ready.error());
  return std::unique_ptr<Backend>(new GtkBackend(std::move(options)));
}

}  // namespace zdz::desktop::gtk
