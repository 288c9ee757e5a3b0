#include "desktop/gtk/web_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <thread>

#include "desktop/gtk/gtk_display.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

namespace {

// One page call waiting for its reply. The reply object belongs to WebKit's thread,
// so it is answered and released there, whichever thread answers.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GRef<JSCContext> context;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GRef<JSCContext>::share(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* owned = reply;
    if (on_gtk_thread()) {
      webkit_script_message_reply_unref(owned);
    } else {
      // The context reference goes with it, on the same thread.
      auto* context_ref = new GRef<JSCContext>(std::move(context));
      post_to_gtk([owned, context_ref] {
        webkit_script_message_reply_unref(owned);
        delete context_ref;
      });
    }
  }
};

BridgeReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  return [pending](std::string text) {
    if (pending->answered.exchange(true)) return;
    auto answer = [pending, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(pending->context.get(), text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    };
    if (on_gtk_thread()) {
      answer();
    } else {
      post_to_gtk(std::move(answer));
    }
  };
}

// How long a window manager is given to show a state the program asked for; one
// that has not shown it by then has refused it.
constexpr std::chrono::milliseconds kSettleTime{1000};
constexpr guint kCheckIntervalMs = 15;
// How long after a focus a layer the window manager gives a window by its own rule is
// taken back: fluxbox gives it as the focus leaves, which a loaded machine delays.
constexpr std::chrono::milliseconds kLayerWatchTime{2500};
// A window shown without the focus refuses it until the window manager has mapped it
// and a while after (its own focus-on-map passes through the client's
// WM_TAKE_FOCUS, answered late on a loaded machine); bounded in all.
constexpr std::chrono::milliseconds kFocusHoldAfterMap{500};
constexpr std::chrono::milliseconds kFocusHoldLimit{5000};
constexpr guint kFocusHoldIntervalMs = 50;

// Whether the window manager shows no layer on a fullscreen window (one display a
// process, GTK thread only).
bool layer_hidden_while_fullscreen = false;

// An on-top layer asked of a window shown fullscreen where the window manager never
// shows one: nothing to wait for or to ask again.
bool layer_unseen(const ShownState& now, bool above) {
  return layer_hidden_while_fullscreen && above && now.fullscreen && !now.above;
}

#ifdef GDK_WINDOWING_X11
// A 32-bit property's values (Xlib hands them over as longs); empty when unset.
std::vector<unsigned long> x_property(Display* d, ::Window w, Atom property, Atom type, long count) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, count, False, type, &actual, &format, &items, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32 && actual == type) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + items);
    }
    XFree(data);
  }
  return out;
}
#endif

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                               nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(WebWindowOptions options, WebWindowEvents events)
    : options_(std::move(options)),
      events_(std::move(events)),
      always_on_top_(options_.always_on_top),
      want_fullscreen_(options_.fullscreen) {}

Result<std::unique_ptr<WebWindow>> WebWindow::create(WebWindowOptions options, WebWindowEvents events) {
  std::unique_ptr<WebWindow> window(new WebWindow(std::move(options), std::move(events)));
  window->build();
  return window;
}

WebWindow::~WebWindow() { release(false); }

void WebWindow::install_scripts(WebKitUserContentManager* manager) {
  add_script(manager, main_world_script(options_.identity), nullptr);
  add_script(manager, bridge_world_script(), kBridgeWorld);
  for (const std::string& script : options_.scripts) add_script(manager, script, nullptr);
}

void WebWindow::build() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  if (options_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (options_.x && options_.y) gtk_window_move(window_, *options_.x, *options_.y);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_decorated(window_, options_.decorations);
  gtk_window_set_deletable(window_, options_.closable);
  gtk_window_set_keep_above(window_, options_.always_on_top);
  gtk_window_set_keep_below(window_, options_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window_, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, options_.skip_taskbar);
  if (options_.visible_on_all_workspaces) gtk_window_stick(window_);
  gtk_window_set_focus_on_map(window_, options_.focus);
  gtk_window_set_accept_focus(window_, options_.focusable);
  if (options_.owner) gtk_window_set_transient_for(window_, options_.owner);
  if (options_.fullscreen) gtk_window_fullscreen(window_);
  if (options_.maximized) gtk_window_maximize(window_);
  apply_geometry_hints();

  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (options_.program_bridge) {
    g_signal_connect(content_.get(),
                     (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kHandlerName,
                                                                           kBridgeWorld);
    install_scripts(content_.get());
  }

  // Shows start sounds and videos by themselves, without a click in the page.
  auto policies = GRef<WebKitWebsitePolicies>::adopt(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options_.context.get(),
                                       "user-content-manager", content_.get(), "website-policies",
                                       policies.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Every request of the page for a new window reaches the handler, which decides;
  // WebKit's own pop-up blocker would drop those made without a click unseen.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, options_.devtools);
  webkit_settings_set_enable_javascript(settings, options_.javascript);
  if (options_.user_agent) webkit_settings_set_user_agent(settings, options_.user_agent->c_str());

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A window that cannot be resized takes the size of its content.
  if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
  connect_signals();
  gtk_widget_show(GTK_WIDGET(view_));
  // Realised now, so a window that starts hidden has its window-system handle at once.
  gtk_widget_realize(GTK_WIDGET(window_));
  if (options_.visible) {
    show();
  }
  webkit_web_view_load_uri(view_, options_.url.c_str());
}

void WebWindow::connect_signals() {
  GtkWidget* window = GTK_WIDGET(window_);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), this);
  GtkWidget* view = GTK_WIDGET(view_);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

void WebWindow::release(bool report) {
  if (!window_) return;
  if (check_source_ != 0) g_source_remove(check_source_);
  check_source_ = 0;
  if (focus_hold_source_ != 0) g_source_remove(focus_hold_source_);
  focus_hold_source_ = 0;
  asked_ = Asked{};
  destroying_ = !report;
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  GtkWidget* window = GTK_WIDGET(window_);
  g_signal_handlers_disconnect_by_data(view_, this);
  window_ = nullptr;
  view_ = nullptr;
  if (!report) {
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
  }
}

void WebWindow::apply_geometry_hints() {
  GdkGeometry geometry{};
  int mask = 0;
  if (options_.min_width || options_.min_height) {
    geometry.min_width = options_.min_width.value_or(0);
    geometry.min_height = options_.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (options_.max_width || options_.max_height) {
    geometry.max_width = options_.max_width.value_or(G_MAXSHORT);
    geometry.max_height = options_.max_height.value_or(G_MAXSHORT);
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, mask ? &geometry : nullptr,
                                static_cast<GdkWindowHints>(mask));
}

void WebWindow::apply_functions() {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!window) return;
  if (options_.maximizable && options_.minimizable && options_.closable && options_.resizable) {
    gdk_window_set_functions(window, GDK_FUNC_ALL);
    return;
  }
  // With GDK_FUNC_ALL set, the other bits name what is taken away.
  int functions = GDK_FUNC_ALL;
  if (!options_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!options_.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!options_.closable) functions |= GDK_FUNC_CLOSE;
  if (!options_.resizable) functions |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(window, static_cast<GdkWMFunction>(functions));
}

// ---- operations ----
//
// A window manager applies what the program asks when it gets to it, and may reset a
// window's layer or fullscreen state when it maps or activates it. So every request
// of a shown window is remembered until the window manager shows it (`settle` waits
// for that, bounded), and the layer and fullscreen state the window is to keep are
// asked again, once, when the window manager's view after a show or a focus differs.

void WebWindow::show() {
  if (!window_) return;
  if (!is_visible()) {
    // A window manager clears the state of a window it gives up, so a hidden window is
    // mapped again with the layer and fullscreen state it is to keep.
    gtk_window_set_keep_above(window_, always_on_top_);
    if (want_fullscreen_) gtk_window_fullscreen(window_);
  }
  if (options_.focus) {
    gtk_window_present(window_);
  } else {
    if (!is_visible()) hold_focus();
    gtk_widget_show(GTK_WIDGET(window_));
  }
  asked_.mapped = true;
  expect_shown();
}

// _NET_WM_USER_TIME 0 (GTK's focus-on-map off) asks the window manager not to focus a
// window it maps; fluxbox focuses every new or shown window regardless, so the window
// also says it takes no input (WM_HINTS) while the window manager maps it.
void WebWindow::hold_focus() {
  if (!options_.focusable) return;
  gtk_window_set_accept_focus(window_, FALSE);
  focus_hold_until_ = std::chrono::steady_clock::now() + kFocusHoldLimit;
  focus_hold_mapped_at_.reset();
  if (focus_hold_source_ == 0) focus_hold_source_ = g_timeout_add(kFocusHoldIntervalMs, on_focus_hold, this);
}

void WebWindow::end_focus_hold() {
  if (focus_hold_source_ != 0) g_source_remove(focus_hold_source_);
  focus_hold_source_ = 0;
  focus_hold_mapped_at_.reset();
  if (window_) gtk_window_set_accept_focus(window_, options_.focusable);
}

gboolean WebWindow::on_focus_hold(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const auto now = std::chrono::steady_clock::now();
  auto state = self->shown();
  if (state && state->mapped && !self->focus_hold_mapped_at_) self->focus_hold_mapped_at_ = now;
  // Without a window manager nothing is shown, and nothing focuses the window either.
  const bool held_enough =
      !state || now > self->focus_hold_until_ ||
      (self->focus_hold_mapped_at_ && now - *self->focus_hold_mapped_at_ >= kFocusHoldAfterMap);
  if (!held_enough) return G_SOURCE_CONTINUE;
  self->focus_hold_source_ = 0;
  self->focus_hold_mapped_at_.reset();
  gtk_window_set_accept_focus(self->window_, self->options_.focusable);
  return G_SOURCE_REMOVE;
}

void WebWindow::hide() {
  if (!window_) return;
  gtk_widget_hide(GTK_WIDGET(window_));
  asked_ = Asked{};
  asked_.mapped = false;
  expect_shown();
}

void WebWindow::focus() {
  if (!window_) return;
  // The program asks, not the user's last click: window managers weigh a request by its
  // time, so it carries the X server's present time rather than an old event's.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (window && GDK_IS_X11_WINDOW(window)) time = gdk_x11_get_server_time(window);
#endif
  end_focus_hold();
  gtk_window_present_with_time(window_, time);
  asked_.mapped = true;
  asked_.minimized = false;
  asked_.active = true;
  layer_watch_until_ = std::chrono::steady_clock::now() + kLayerWatchTime;
  expect_shown();
}

void WebWindow::minimize() {
  if (!window_) return;
  gtk_window_iconify(window_);
  if (is_visible()) asked_.minimized = true;
  expect_shown();
}

void WebWindow::unminimize() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  if (is_visible()) asked_.minimized = false;
  expect_shown();
}

void WebWindow::maximize() {
  if (!window_) return;
  gtk_window_maximize(window_);
  if (is_visible()) asked_.maximized = true;
  expect_shown();
}

void WebWindow::unmaximize() {
  if (!window_) return;
  gtk_window_unmaximize(window_);
  if (is_visible()) asked_.maximized = false;
  expect_shown();
}

void WebWindow::set_fullscreen(bool fullscreen) {
  if (!window_) return;
  want_fullscreen_ = fullscreen;
  if (fullscreen) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  expect_shown();
}

void WebWindow::set_decorations(bool decorations) {
  options_.decorations = decorations;
  if (window_) gtk_window_set_decorated(window_, decorations);
}

void WebWindow::set_resizable(bool resizable) {
  options_.resizable = resizable;
  if (!window_) return;
  if (resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
  } else {
    auto [width, height] = inner_size();
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  gtk_window_set_resizable(window_, resizable);
  apply_functions();
}

void WebWindow::set_always_on_top(bool on_top) {
  always_on_top_ = on_top;
  if (!window_) return;
  gtk_window_set_keep_above(window_, on_top);
  expect_shown();
}

void WebWindow::watch_layer() {
  if (!window_ || !is_visible()) return;
  layer_watch_until_ = std::chrono::steady_clock::now() + kLayerWatchTime;
  if (shown() && check_source_ == 0) check_source_ = g_timeout_add(kCheckIntervalMs, on_check, this);
}

void WebWindow::expect_shown() {
  if (!window_ || (!asked_.any() && !is_visible())) return;
  // A hidden window shows nothing; what it is to keep is asked when it is shown again.
  if (is_visible() || asked_.mapped == true) {
    asked_.above = always_on_top_;
    asked_.fullscreen = want_fullscreen_;
  }
  asked_.asked_again = false;
  asked_.until = std::chrono::steady_clock::now() + kSettleTime;
  if (!shown()) {
    asked_ = Asked{};
    return;
  }
  if (check_source_ == 0) check_source_ = g_timeout_add(kCheckIntervalMs, on_check, this);
}

bool WebWindow::check_asked() {
  if (!window_ || (!asked_.any() && !watching_layer())) return false;
  auto now = shown();
  if (!now) {
    asked_ = Asked{};
    layer_watch_until_ = {};
    return false;
  }
  if (!asked_.any()) {
    // Some window managers move a window into a layer of their own when the focus goes to
    // it or away from it (fluxbox lifts a fullscreen window above its panels), a moment
    // after the activation shows: the window's own layer is asked again each time.
    if (now->mapped && now->above != always_on_top_ && !layer_unseen(*now, always_on_top_)) {
      gtk_window_set_keep_above(window_, always_on_top_);
      asked_.above = always_on_top_;
      asked_.asked_again = true;
      asked_.until = std::chrono::steady_clock::now() + kSettleTime;
    }
    return asked_.any();
  }
  const auto same = [](const std::optional<bool>& asked, bool shown) { return !asked || *asked == shown; };
  if (asked_.mapped == false) {
    if (now->withdrawn) asked_ = Asked{};
  } else {
    const bool mapped = same(asked_.mapped, now->mapped);
    const bool minimized = same(asked_.minimized, now->minimized);
    const bool maximized = same(asked_.maximized, now->maximized);
    const bool fullscreen = same(asked_.fullscreen, now->fullscreen);
    const bool above = layer_unseen(*now, asked_.above == true) || same(asked_.above, now->above);
    const bool active = !asked_.active || now->active;
    if (mapped && minimized && maximized && fullscreen && above && active) {
      asked_ = Asked{};
    } else if (mapped && now->mapped && !asked_.asked_again && (!fullscreen || !above)) {
      // Mapped, or activated, with its layer or fullscreen state reset: asked again.
      asked_.asked_again = true;
      if (!above) gtk_window_set_keep_above(window_, *asked_.above);
      if (!fullscreen) {
        if (*asked_.fullscreen) {
          gtk_window_fullscreen(window_);
        } else {
          gtk_window_unfullscreen(window_);
        }
      }
      asked_.until = std::chrono::steady_clock::now() + kSettleTime;
    }
  }
  if (asked_.any() && std::chrono::steady_clock::now() > asked_.until) {
    // xfwm4 keeps a fullscreen window in a layer of its own and shows none of the layer
    // asked for until the window leaves fullscreen: learned once, not waited for again.
    const bool only_layer_missing =
        asked_.above == true && now->fullscreen && !now->above && same(asked_.fullscreen, now->fullscreen) &&
        same(asked_.mapped, now->mapped) && same(asked_.minimized, now->minimized) &&
        same(asked_.maximized, now->maximized) && (!asked_.active || now->active);
    if (only_layer_missing) layer_hidden_while_fullscreen = true;
    asked_ = Asked{};
  }
  return asked_.any();
}

gboolean WebWindow::on_check(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->check_asked() || self->watching_layer()) return G_SOURCE_CONTINUE;
  self->check_source_ = 0;
  return G_SOURCE_REMOVE;
}

void WebWindow::settle() {
  while (check_asked()) {
#ifdef GDK_WINDOWING_X11
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
      XFlush(GDK_DISPLAY_XDISPLAY(display));
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<ShownState> WebWindow::shown() const {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* d = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(window);
  const ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(window)));
  const auto atom = [display](const char* name) {
    return gdk_x11_get_xatom_by_name_for_display(display, name);
  };
  gdk_x11_display_error_trap_push(display);
  // Without a window manager nothing would ever show what was asked.
  const bool managed = !x_property(d, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 1).empty();
  XWindowAttributes attributes{};
  const bool have = managed && XGetWindowAttributes(d, xid, &attributes) != 0;
  const auto wm_state =
      have ? x_property(d, xid, atom("WM_STATE"), atom("WM_STATE"), 1) : std::vector<unsigned long>{};
  const auto states =
      have ? x_property(d, xid, atom("_NET_WM_STATE"), XA_ATOM, 64) : std::vector<unsigned long>{};
  const auto active =
      have ? x_property(d, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1) : std::vector<unsigned long>{};
  const auto extents =
      have ? x_property(d, xid, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 4) : std::vector<unsigned long>{};
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!have) return std::nullopt;
  const auto has = [&](const char* name) {
    const Atom a = atom(name);
    return std::find(states.begin(), states.end(), a) != states.end();
  };
  constexpr unsigned long kNormal = 1, kIconic = 3;
  const unsigned long ws = wm_state.empty() ? 0 : wm_state[0];
  const bool viewable = attributes.map_state == IsViewable;
  ShownState out;
  out.mapped = viewable || ws == kIconic;
  out.withdrawn = !viewable && ws != kNormal && ws != kIconic;
  out.minimized = ws == kIconic || has("_NET_WM_STATE_HIDDEN");
  out.maximized = has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  out.fullscreen = has("_NET_WM_STATE_FULLSCREEN");
  out.above = has("_NET_WM_STATE_ABOVE");
  out.active = !active.empty() && active[0] == xid;
  const bool framed = std::any_of(extents.begin(), extents.end(), [](unsigned long e) { return e != 0; });
  const bool normal = viewable && !out.minimized && !out.maximized && !out.fullscreen;
  if (normal && framed) framed_ = true;
  out.frame_taken = normal && framed_ && !framed && gtk_window_get_decorated(window_);
  return out;
#else
  return std::nullopt;
#endif
}

void WebWindow::set_skip_taskbar(bool skip) {
  options_.skip_taskbar = skip;
  if (!window_) return;
  gtk_window_set_skip_taskbar_hint(window_, skip);
  gtk_window_set_skip_pager_hint(window_, skip);
}

void WebWindow::set_title(const std::string& title) {
  options_.title = title;
  if (window_) gtk_window_set_title(window_, title.c_str());
}

void WebWindow::set_position(int x, int y) {
  options_.x = x;
  options_.y = y;
  if (window_) gtk_window_move(window_, x, y);
}

void WebWindow::set_size(int width, int height) {
  options_.width = width;
  options_.height = height;
  if (!window_) return;
  if (!options_.resizable) {
    // A window the user cannot resize is as large as its content asks and never below
    // its default size, so both follow the program's size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_set_default_size(window_, width, height);
  }
  gtk_window_resize(window_, width, height);
}

void WebWindow::set_min_size(std::optional<int> width, std::optional<int> height) {
  options_.min_width = width;
  options_.min_height = height;
  if (window_) apply_geometry_hints();
}

void WebWindow::start_dragging() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void WebWindow::eval(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::deliver_event(const std::string& event_text) {
  if (!view_ || !options_.program_bridge) return;
  std::string script = event_delivery_script(event_text, options_.app_origin);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::navigate(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

// ---- queries ----

std::string WebWindow::url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

std::string WebWindow::title() const {
  const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
  return title ? title : "";
}

std::pair<int, int> WebWindow::outer_position() const {
  GdkWindow* window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window_)))
    return {options_.x.value_or(0), options_.y.value_or(0)};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window, &frame);
  return {frame.x, frame.y};
}

std::pair<int, int> WebWindow::inner_position() const {
  GdkWindow* window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return outer_position();
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  return {x, y};
}

std::pair<int, int> WebWindow::inner_size() const {
  if (!window_) return {0, 0};
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
#ifdef GDK_WINDOWING_X11
  // GTK's size is the one of the last configure it handled, which lags behind the
  // server while the loop waits for the window manager: read beside the window
  // manager's present state it would pair a fullscreen size with a normal state. The
  // server's size, less what GTK's own frame adds, is the size now.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (window && GDK_IS_X11_WINDOW(window) && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    const int frame_width = gdk_window_get_width(window) - width;
    const int frame_height = gdk_window_get_height(window) - height;
    int now_width = 0;
    int now_height = 0;
    gdk_window_get_geometry(window, nullptr, nullptr, &now_width, &now_height);
    if (now_width > frame_width && now_height > frame_height)
      return {now_width - frame_width, now_height - frame_height};
  }
#endif
  return {width, height};
}

std::pair<int, int> WebWindow::outer_size() const {
  GdkWindow* window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window, &frame);
  return {frame.width, frame.height};
}

int WebWindow::scale_factor() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

bool WebWindow::is_resizable() const { return window_ && gtk_window_get_resizable(window_); }
bool WebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool WebWindow::is_focused() const { return window_ && gtk_window_is_active(window_); }
bool WebWindow::is_decorated() const { return window_ && gtk_window_get_decorated(window_); }

std::uint64_t WebWindow::native_id() const {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#endif
  return 0;
}

// ---- signals ----

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The window stays: whoever handles the request destroys it or keeps it.
  if (self->events_.close_requested) self->events_.close_requested();
  return TRUE;
}

void WebWindow::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroying_) return;
  g_signal_handlers_disconnect_by_data(widget, self);
  self->release(true);
  if (self->events_.gone) self->events_.gone();
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  auto position = self->outer_position();
  auto size = self->inner_size();
  if (self->last_position_ != position) {
    self->last_position_ = position;
    if (self->events_.moved) self->events_.moved(position.first, position.second);
  }
  if (self->last_size_ != size) {
    self->last_size_ = size;
    if (self->events_.resized) self->events_.resized(size.first, size.second);
  }
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  GdkWindowState state = event->new_window_state;
  self->flags_.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->flags_.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->flags_.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // A layer the window manager set by itself (or another program through it) is the
  // one to keep; one it shows while a request is awaited is that request's business,
  // and the state it clears from a window it gives up (hidden) is nobody's choice.
  const bool adopt = !self->asked_.any() && self->is_visible() && (state & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  if ((event->changed_mask & GDK_WINDOW_STATE_ABOVE) && adopt) {
    self->always_on_top_ = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && adopt) {
    self->want_fullscreen_ = self->flags_.fullscreen;
  }
  return FALSE;
}

void WebWindow::on_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  bool focused = self->is_focused();
  if (self->last_focus_ == focused) return;
  self->last_focus_ = focused;
  if (self->events_.focus_changed) self->events_.focus_changed(focused);
}

void WebWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  int scale = self->scale_factor();
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  if (self->events_.scale_changed) self->events_.scale_changed(scale);
}

void WebWindow::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->last_scale_ = self->scale_factor();
  self->apply_functions();
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  BridgeReply answer = make_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer(reply_text(false, Json(fmt::format(messages::kUnreadableCall, "the message is not text"))));
    return TRUE;
  }
  GText text(jsc_value_to_string(value));
  auto call = read_bridge_envelope(text.get() ? std::string_view(text.get()) : std::string_view());
  if (!call) {
    answer(reply_text(false, Json(call.error())));
  } else if (self->events_.call) {
    self->events_.call(std::move(*call), std::move(answer));
  } else {
    answer(reply_text(false, Json(fmt::format(messages::kUnreadableCall, "nothing takes calls"))));
  }
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The top document's own address is decided when its answer arrives, after any
  // redirect, which is the one point where WebKit tells the top frame from the
  // frames inside the page. A refused page is never shown and runs nothing.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->events_.allow_navigation) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (self->events_.allow_navigation(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (self->events_.new_window_requested) self->events_.new_window_requested(uri ? uri : "");
  return nullptr;
}

gboolean WebWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                   gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Drags inside the page stay the page's; only files from other programs are taken.
  if (!self->options_.report_file_drops || gtk_drag_get_source_widget(context) || !offers_files(context))
    return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean WebWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->options_.report_file_drops || gtk_drag_get_source_widget(context) || !offers_files(context))
    return FALSE;
  self->drop_pending_ = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void WebWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->drop_pending_) return;
  self->drop_pending_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty() && self->events_.file_drop) self->events_.file_drop(std::move(paths), x, y);
}

}  // namespace zdz::desktop::gtk
