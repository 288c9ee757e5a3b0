#include "context/config.hpp"
#include <gtest/gtest.h>

namespace zdz::context {
namespace {

TEST(BuiltInConfig, IdentityAndPackageInformation) {
  Config config = built_in_config();
  EXPECT_EQ(config.product_name, "Zideruduzu");
  EXPECT_EQ(config.version, "0.2.496");
  EXPECT_EQ(config.identifier, "com.zideruduzu.desktop");
  auto info = package_info(config);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "Zideruduzu");
  EXPECT_EQ(info->version, (SemanticVersion{0, 2, 496, {}, {}}));
  EXPECT_EQ(info->authors, "Zideruduzu");
  EXPECT_EQ(info->description, "Zideruduzu desktop production application");
  EXPECT_EQ(info->package_name, "zideruduzu");
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
}

TEST(BuiltInConfig, TheProducerWindowEntry) {
  Config config = built_in_config();
  ASSERT_EQ(config.app.windows.size(), 1u);
  const desktop::WindowConfig& w = config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, desktop::WebviewUrl::app("index.html"));
  EXPECT_EQ(w.title, "Zideruduzu");
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.visible && w.focus && w.focusable && w.shadow);
  EXPECT_FALSE(w.center || w.always_on_top || w.always_on_bottom || w.skip_taskbar);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.content_protected);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito || w.browser_extensions_enabled || w.use_https_scheme || w.javascript_disabled);
  EXPECT_FALSE(w.data_directory || w.additional_browser_args || w.user_agent || w.parent);
}

TEST(SemanticVersionParsing, AcceptsAndRefuses) {
  auto full = parse_semantic_version("1.20.3-beta.1+build.7");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, {"beta", "1"}, {"build", "7"}}));
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3+", "1.2.3-be$ta",
                               "1.2.3-01", "1..3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace zdz::context
