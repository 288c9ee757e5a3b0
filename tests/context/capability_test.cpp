/*
 * Pins down which page may call which plugin command, by querying one access table shared by the
 * tests. A request carries a command, a window label, a webview label and a page kind, and the
 * check yields either a decision or an error text. The tests go from the table's contents to
 * allowed calls, refused calls and commands the table does not govern. The last one tests label
 * matching by itself, as the grants depend on it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "context/context.hpp"

namespace {

using zdz::context::AccessRequest;
using zdz::context::AccessTable;
using zdz::context::PageKind;
using zdz::context::WindowPattern;

// Built on first use and then shared; tests receive it as const, so none can change what another
// sees.
const AccessTable& table() {
  static const AccessTable t = AccessTable::build();
  return t;
}

// One wording serves every refusal, so the text does not reveal whether the command, the window or
// the page kind was the cause.
std::string refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

TEST(Capability, TableHoldsTheGrantedCommandsOfEachPluginWithOneGrantOfTheEightPatterns) {
  const std::map<std::string, std::size_t> expected_counts = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  std::map<std::string, std::size_t> counts;
  for (const auto& [name, grants] : table().allowed()) {
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // Cuts the plugin name out from between the 7-character prefix and the bar:
    // "plugin:window|title" has its bar at 13, so 6 characters, "window", are counted.
    counts[name.substr(7, name.find('|') - 7)]++;
    // Has to stop the test on failure, because the lines below read the first grant.
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].page_kind, PageKind::kLocal);
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());
    std::vector<std::string> patterns;
    // Collected in stored order, so the comparison fixes the order of the patterns as well as
    // their text.
    for (const auto& p : grants[0].windows) patterns.push_back(p.text());
    EXPECT_EQ(patterns, (std::vector<std::string>{"corva-controls-*", "corva-hopper-tool", "corva-live-*",
                                                  "corva-score-editor", "corva-score-viewer", "main",
                                                  "storage-recovery-target", "viewer-*"}));
  }
  EXPECT_EQ(counts, expected_counts);
  // The sum of the nine counts above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(table().allowed().size(), 92u);
  EXPECT_TRUE(table().denied().empty());
}

TEST(Capability, EveryCoveredWindowMayCallTheGrantedCommands) {
  // Labels ending right after the dash, such as "viewer-", show that a star may stand for nothing;
  // others put slashes and colons in its place.
  const std::vector<std::string> labels = {
      "main",
      "viewer-main",
      "viewer-",
      "viewer-a/b:c",
      "corva-controls-0f3c",
      "corva-hopper-tool",
      "corva-live-studio",
      "corva-live-preview",
      "corva-live-",
      "corva-score-editor",
      "corva-score-viewer",
      "storage-recovery-target",
  };
  for (const auto& label : labels) {
    for (const auto& command : AccessTable::granted_commands()) {
      auto decision = table().check(AccessRequest{command, label, label, PageKind::kLocal});
      ASSERT_TRUE(decision) << label << " " << command << ": " << decision.error();
      EXPECT_TRUE(decision->governed);
      EXPECT_EQ(decision->grants.size(), 1u);
    }
  }
  // A child webview is judged by the window it sits in.
  EXPECT_TRUE(table().check(AccessRequest{"plugin:event|listen", "main", "some-child", PageKind::kLocal}));
}

TEST(Capability, RefusesWithTheExactTextWhatNoGrantCovers) {
  struct Case {
    std::string command;
    std::string window;
    std::string webview;
    PageKind kind;
  };
  // The first group holds near misses: a different case, an extra character, a missing dash, an
  // empty label. Anything starting with "plugin:" is governed, so an unknown plugin or command is
  // refused and not passed on.
  const std::vector<Case> cases = {
      // Windows no pattern covers.
      {"plugin:event|listen", "workshop-output-42", "workshop-output-42", PageKind::kLocal},
      {"plugin:event|listen", "Main", "Main", PageKind::kLocal},
      {"plugin:event|listen", "mainx", "mainx", PageKind::kLocal},
      {"plugin:event|listen", "corva-hopper-tool2", "corva-hopper-tool2", PageKind::kLocal},
      {"plugin:event|listen", "corva-score-editor-1", "corva-score-editor-1", PageKind::kLocal},
      {"plugin:event|listen", "viewer", "viewer", PageKind::kLocal},
      {"plugin:event|listen", "", "", PageKind::kLocal},
      // An outside page, even in a covered window.
      {"plugin:event|listen", "main", "karafun-remote", PageKind::kRemote},
      {"plugin:window|title", "viewer-main", "viewer-main", PageKind::kRemote},
      // Withheld commands.
      {"plugin:window|close", "viewer-main", "viewer-main", PageKind::kLocal},
      {"plugin:window|set_position", "viewer-main", "viewer-main", PageKind::kLocal},
      {"plugin:window|start_dragging", "corva-controls-1", "corva-controls-1", PageKind::kLocal},
      {"plugin:window|set_focus", "main", "main", PageKind::kLocal},
      {"plugin:window|set_title", "main", "main", PageKind::kLocal},
      {"plugin:window|set_fullscreen", "main", "main", PageKind::kLocal},
      {"plugin:window|create", "main", "main", PageKind::kLocal},
      {"plugin:webview|create_webview_window", "main", "main", PageKind::kLocal},
      {"plugin:webview|set_webview_zoom", "main", "main", PageKind::kLocal},
      {"plugin:app|app_hide", "main", "main", PageKind::kLocal},
      {"plugin:app|set_app_theme", "main", "main", PageKind::kLocal},
      {"plugin:dialog|open", "main", "main", PageKind::kLocal},
      {"plugin:dialog|save", "corva-live-studio", "corva-live-studio", PageKind::kLocal},
      {"plugin:dialog|message", "main", "main", PageKind::kLocal},
      {"plugin:opener|open_url", "main", "main", PageKind::kLocal},
      {"plugin:opener|open_path", "main", "main", PageKind::kLocal},
      {"plugin:opener|reveal_item_in_dir", "main", "main", PageKind::kLocal},
      // Names the table does not hold at all.
      {"plugin:window|no_such_command", "main", "main", PageKind::kLocal},
      {"plugin:nothing|listen", "main", "main", PageKind::kLocal},
      {"plugin:", "main", "main", PageKind::kLocal},
      {"plugin:event|Listen", "main", "main", PageKind::kLocal},
  };
  for (const auto& c : cases) {
    auto decision = table().check(AccessRequest{c.command, c.window, c.webview, c.kind});
    ASSERT_FALSE(decision) << c.command << " from " << c.window;
    EXPECT_EQ(decision.error(), refusal(c.command));
  }
}

TEST(Capability, LeavesTheProgramsOwnCommandsToTheDispatcher) {
  // The capital letter in the last name keeps it from matching the "plugin:" prefix, which is
  // compared with case, so it counts as an ordinary command.
  for (const char* command :
       {"native_list_viewers", "native_startup_begin", "no_such_command", "Plugin:event|listen"}) {
    for (const char* window : {"workshop-output-1", "main", "anything"}) {
      for (PageKind kind : {PageKind::kLocal, PageKind::kRemote}) {
        auto decision = table().check(AccessRequest{command, window, window, kind});
        ASSERT_TRUE(decision) << command;
        // Success here means that the table has no rule for the command, not that it grants it; a
        // caller must read this flag to tell the two apart, since even remote pages get this
        // result.
        EXPECT_FALSE(decision->governed);
        EXPECT_TRUE(decision->grants.empty());
      }
    }
  }
}

TEST(Capability, WindowPatternsMatchTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star takes any run of characters, including none: in "a*b*c" against "aXbYYc" the two take
  // "X" and "YY". Text before and after a star may not share characters, so "ab*ab" needs at least
  // four and rejects "ab". An empty pattern fits just the empty label.
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "amain", false},
      {"viewer-*", "viewer-", true},
      {"viewer-*", "viewer", false},
      {"*", "", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYYc", true},
      {"a*b*c", "ab", false},
      {"ab*ab", "ab", false},
      {"ab*ab", "abab", true},
      {"*-tool", "hopper-tool", true},
      {"*-tool", "hopper-tools", false},
      {"", "", true},
      {"", "x", false},
      {"a**b", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

}  // namespace
