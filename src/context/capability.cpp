// The window capability: which framework commands a page may call.
//
// Framework commands are addressed "plugin:<plugin>|<command>". Every covered window gets
// the same set: queries of window and webview state, the events, and the path, image,
// menu, tray and resources commands. Nothing that creates, closes, shows, hides, moves,
// resizes, focuses or drags a window, and nothing of the dialog or opener services: the
// program's own commands do those on the native side. The program's own commands are not
// in the table at all.

#include <algorithm>

#include "context/context.hpp"
#include "context/messages.hpp"

namespace zdz::context {

namespace {

constexpr std::string_view kFrameworkPrefix = "plugin:";

// Sorted, without duplicates.
const std::vector<std::string_view> kWindowPatterns = {
    "corva-controls-*",        "corva-hopper-tool",  "corva-live-*",
    "corva-score-editor",      "corva-score-viewer", "main",
    "storage-recovery-target", "viewer-*",
};

struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The default sets of the core plugins, in the order of the layer's core set.
const std::vector<PluginGrants> kGrantedByPlugin = {
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "layer_version"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"resources", {"close"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
};

std::vector<std::string> full_names() {
  std::vector<std::string> names;
  for (const auto& group : kGrantedByPlugin) {
    for (auto command : group.commands) {
      names.push_back(std::string(kFrameworkPrefix) + std::string(group.plugin) + "|" + std::string(command));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

WindowPattern::WindowPattern(std::string_view pattern) : text_(pattern) {
  leading_star_ = !pattern.empty() && pattern.front() == '*';
  trailing_star_ = !pattern.empty() && pattern.back() == '*';
  std::size_t i = 0;
  while (i <= pattern.size()) {
    std::size_t star = pattern.find('*', i);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > i) pieces_.emplace_back(pattern.substr(i, star - i));
    i = star + 1;
  }
}

bool WindowPattern::matches(std::string_view label) const {
  if (pieces_.empty()) return leading_star_ || label.empty();
  bool has_star = leading_star_ || trailing_star_ || pieces_.size() > 1;
  if (!has_star) return label == pieces_.front();
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces_.size(); ++k) {
    const std::string& piece = pieces_[k];
    if (k == 0 && !leading_star_) {
      if (label.substr(0, piece.size()) != piece) return false;
      at = piece.size();
    } else if (k + 1 == pieces_.size() && !trailing_star_) {
      // The last piece must end the label; it may not overlap what earlier pieces took.
      if (label.size() < at + piece.size() || label.substr(label.size() - piece.size()) != piece)
        return false;
      at = label.size();
    } else {
      std::size_t found = label.find(piece, at);
      if (found == std::string_view::npos) return false;
      at = found + piece.size();
    }
  }
  return true;
}

const std::vector<std::string_view>& AccessTable::window_patterns() { return kWindowPatterns; }

const std::vector<std::string>& AccessTable::granted_commands() {
  static const std::vector<std::string> names = full_names();
  return names;
}

AccessTable AccessTable::build() {
  AccessTable table;
  for (const auto& name : granted_commands()) {
    Grant grant;
    grant.page_kind = PageKind::kLocal;
    for (auto pattern : kWindowPatterns) grant.windows.emplace_back(pattern);
    table.allowed_[name].push_back(std::move(grant));
  }
  return table;
}

Result<AccessDecision> AccessTable::check(const AccessRequest& request) const {
  AccessDecision decision;
  if (request.command.substr(0, kFrameworkPrefix.size()) != kFrameworkPrefix) {
    decision.governed = false;
    return decision;
  }
  auto refuse = [&]() {
    return fail(fmt::format(fmt::runtime(messages::kNotAllowedByAcl), request.command));
  };
  if (denied_.find(request.command) != denied_.end()) return refuse();
  auto it = allowed_.find(request.command);
  if (it == allowed_.end()) return refuse();
  for (const Grant& grant : it->second) {
    if (grant.page_kind != request.page_kind) continue;
    bool webview = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                               [&](const WindowPattern& p) { return p.matches(request.webview_label); });
    bool window = std::any_of(grant.windows.begin(), grant.windows.end(),
                              [&](const WindowPattern& p) { return p.matches(request.window_label); });
    if (webview || window) decision.grants.push_back(&grant);
  }
  if (decision.grants.empty()) return refuse();
  return decision;
}

}  // namespace zdz::context
