#pragma once
// One top-level GTK window holding one WebKitGTK webview: the window attributes GTK
// can honour, the page's scripts and command bridge, and the window's events.
//
// Positions and sizes here are GTK's own: logical pixels, positions in the display's
// root coordinates. The backend turns them into the layer's physical, primary-relative
// values.
//
// GTK thread only, except the reply function handed to `Events::call`, which any
// thread may call once.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/gtk/bridge.hpp"
#include "desktop/gtk/glib_ptr.hpp"

namespace zdz::desktop::gtk {

struct WebWindowOptions {
  std::string label;
  std::string title;
  int width = 800;  // inner size
  int height = 600;
  std::optional<int> x;  // outer position; none: the window system places the window
  std::optional<int> y;
  bool center = false;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;      // takes the focus when shown
  bool focusable = true;  // can take the focus at all
  GtkWindow* owner = nullptr;

  // The webview.
  GRef<WebKitWebContext> context;  // required
  PageIdentity identity;
  // Page-world scripts after the bridge's own, in this order, top frame, document start.
  std::vector<std::string> scripts;
  // False for a window whose first page is an outside one: no script message handler,
  // no scripts of the program, no events.
  bool program_bridge = true;
  std::string url;  // loaded first
  std::optional<std::string> user_agent;
  bool devtools = false;
  bool javascript = true;
  // Files dropped from other programs are reported, not given to the page.
  bool report_file_drops = true;
  // Events reach the page only while it is on this origin ("zdz://localhost").
  std::string app_origin;
};

// Hands the reply text of one page call back to the page; any thread, once.
using BridgeReply = std::function<void(std::string reply_text)>;

struct WebWindowEvents {
  std::function<void()> close_requested;               // the user asked to close; the window stays
  std::function<void(int x, int y)> moved;             // new outer position
  std::function<void(int width, int height)> resized;  // new inner size
  std::function<void(int scale)> scale_changed;
  std::function<void(bool focused)> focus_changed;
  std::function<void()> gone;  // destroyed by someone other than `destroy`
  // Files dropped on the page, with where they landed in the page.
  std::function<void(std::vector<std::filesystem::path> paths, int x, int y)> file_drop;
  // A page call; the reply may come later, from any thread.
  std::function<void(BridgeCall call, BridgeReply reply)> call;
  // Whether the top-level document may show `url` (its address after redirects);
  // asked when the answer arrives, so a refused page never shows or runs. Frames
  // inside the page are not asked. None allows everything.
  std::function<bool(const std::string& url)> allow_navigation;
  // A page's request for a new window (a link with a target, window.open). New
  // windows are never opened by the webview itself.
  std::function<void(const std::string& url)> new_window_requested;
};

// What the window system reported last of the window.
struct WebWindowFlags {
  bool maximized = false;
  bool fullscreen = false;
  bool minimized = false;
};

// What the window manager shows of the window, read from the X server at the moment
// of asking (GDK's own record hears of it only once the loop runs).
struct ShownState {
  bool mapped = false;     // viewable, or minimised by the window manager
  bool withdrawn = true;   // unmapped and given up by the window manager
  bool minimized = false;  // iconic or hidden
  bool maximized = false;
  bool fullscreen = false;
  bool above = false;
  bool active = false;  // the window manager's active window
  // A framed window whose frame the window manager has taken away while its state
  // still reads normal: on its way into or out of fullscreen (fluxbox takes the frame
  // first), not at a place of its own.
  bool frame_taken = false;
};

class WebWindow {
 public:
  static Result<std::unique_ptr<WebWindow>> create(WebWindowOptions options, WebWindowEvents events);
  // Destroys the window without any event.
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return options_.label; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // False once the window is gone.
  bool alive() const { return window_ != nullptr; }

  void show();
  void hide();
  void focus();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  void set_fullscreen(bool fullscreen);
  void set_decorations(bool decorations);
  void set_resizable(bool resizable);
  void set_always_on_top(bool on_top);
  void set_skip_taskbar(bool skip);
  void set_title(const std::string& title);
  void set_position(int x, int y);
  void set_size(int width, int height);
  void set_min_size(std::optional<int> width, std::optional<int> height);
  void start_dragging();

  // Runs `script` in the top document's page world; no result.
  void eval(const std::string& script);
  // Hands an event text to the page (see bridge.hpp).
  void deliver_event(const std::string& event_text);
  void navigate(const std::string& url);

  std::string url() const;
  std::string title() const;
  // Outer (frame) and inner (client area) positions in root coordinates, sizes.
  std::pair<int, int> outer_position() const;
  std::pair<int, int> inner_position() const;
  std::pair<int, int> inner_size() const;
  std::pair<int, int> outer_size() const;
  int scale_factor() const;
  WebWindowFlags flags() const { return flags_; }
  bool is_resizable() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_decorated() const;
  bool is_always_on_top() const { return always_on_top_; }
  // What the window manager shows now; none without an X11 window manager.
  std::optional<ShownState> shown() const;
  // Waits (a bounded while) until the window manager shows what was last asked of the
  // window; a request it has not honoured by then counts as refused.
  void settle();
  // For a while, a layer the window manager gives the shown window by a rule of its own
  // is taken back: called when the program moves the focus to another window.
  void watch_layer();
  // The X11 window id; 0 on other window systems or before the window is realised.
  std::uint64_t native_id() const;

 private:
  WebWindow(WebWindowOptions options, WebWindowEvents events);
  void build();
  void apply_geometry_hints();
  void apply_functions();
  void install_scripts(WebKitUserContentManager* manager);
  void connect_signals();
  void release(bool report);
  // A state asked of a shown window counts once the window manager shows it.
  void expect_shown();
  // One look at the server: drops what is shown, asks again once for the layer and
  // fullscreen a window manager reset when it (re)mapped or activated the window;
  // true while something is still awaited.
  bool check_asked();
  static gboolean on_check(gpointer data);
  void hold_focus();
  void end_focus_hold();
  static gboolean on_focus_hold(gpointer data);
  bool watching_layer() const { return std::chrono::steady_clock::now() < layer_watch_until_; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data);
  static void on_active(GObject*, GParamSpec*, gpointer data);
  static void on_scale(GObject*, GParamSpec*, gpointer data);
  static void on_realize(GtkWidget*, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer data);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                           guint time, gpointer data);

  WebWindowOptions options_;
  WebWindowEvents events_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GRef<WebKitUserContentManager> content_;
  bool destroying_ = false;
  bool always_on_top_ = false;
  bool drop_pending_ = false;
  WebWindowFlags flags_;
  std::optional<std::pair<int, int>> last_position_;
  std::optional<std::pair<int, int>> last_size_;
  std::optional<bool> last_focus_;
  int last_scale_ = 1;

  // What the program asked and the window manager does not show yet.
  struct Asked {
    std::optional<bool> mapped;  // shown or hidden
    std::optional<bool> minimized;
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    std::optional<bool> above;
    bool active = false;  // focused
    bool asked_again = false;
    std::chrono::steady_clock::time_point until;
    bool any() const { return mapped || minimized || maximized || fullscreen || above || active; }
  };
  Asked asked_;
  // The layer and fullscreen state the window is to keep through shows and focus.
  bool want_fullscreen_ = false;
  guint check_source_ = 0;
  // While the window manager maps a window shown without the focus: see `hold_focus`.
  guint focus_hold_source_ = 0;
  std::chrono::steady_clock::time_point focus_hold_until_{};
  std::optional<std::chrono::steady_clock::time_point> focus_hold_mapped_at_;
  // Whether the window manager has been seen framing the window in a normal state.
  mutable bool framed_ = false;
  // Until when a layer the window manager gives the window after a focus the program
  // asked (of it or of another window) is taken back.
  std::chrono::steady_clock::time_point layer_watch_until_{};
};

}  // namespace zdz::desktop::gtk
