#pragma once
// A window's configuration entry: every attribute a window can be created with. The
// built-in configuration holds one entry per configured window; window builders start
// from an entry and change what their owner asks for.
//
// Sizes and positions here are logical pixels (the monitor's scale factor turns them
// into physical pixels when the window is created).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zdz::desktop {

// What a webview loads first: a page of the program's own front end (served by the app
// scheme, a path such as "index.html" or "storage-recovery.html") or an outside address.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value = "index.html";

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  bool operator==(const WebviewUrl&) const = default;
};

enum class Theme { Light, Dark };

struct WindowConfig {
  std::string label = "main";
  // Whether the layer opens this window by itself when the application starts. The shell
  // takes the window list out of the configuration first, so the layer never does.
  bool create = true;
  WebviewUrl url;
  std::string title;

  // Inner size and position, logical pixels. No position: the window system places it.
  double width = 800.0;
  double height = 600.0;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  // Keeps the window inside its monitor when set; not set means no prevention.
  std::optional<bool> prevent_overflow;

  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;      // takes the focus when created (window and page)
  bool focusable = true;  // can take the focus at all
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;  // not set: follows the system
  std::vector<std::string> window_effects;
  std::optional<std::string> background_color;
  std::optional<std::string> parent;  // label of a parent window
  std::optional<std::string> window_classname;

  // Webview attributes.
  bool drag_drop_enabled = true;  // dropped files are reported by the layer, not given to the page
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::filesystem::path> data_directory;  // browser data folder; not set: the layer's
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> scroll_bar_style;

  // Attributes of other systems' window layers; kept so the entry is complete, without
  // effect here.
  std::string title_bar_style = "visible";
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool autofill = true;
  bool input_accessory_view_disabled = false;
};

}  // namespace zdz::desktop
