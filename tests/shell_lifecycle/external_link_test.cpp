// native_open_external through the command bridge: only https leaves the program, in
// its normalised form, handed to the opener.

#include <gtest/gtest.h>

#include "core/url_messages.hpp"
#include "desktop/messages.hpp"
#include "lifecycle_test_support.hpp"
#include "shell/dispatch.hpp"

namespace zdz::shell {
namespace {

using namespace test_support;
using desktop::fake::FakeDesktop;

std::unique_ptr<FakeDesktop> start(bool opener = true) {
  desktop::AppBuilder builder = app_builder();
  builder.invoke_handler(invoke_handler);
  if (opener) builder.opener_service();
  auto desk = FakeDesktop::start(std::move(builder));
  EXPECT_TRUE(desk) << desk.error();
  EXPECT_TRUE((*desk)->create_window(entry("corva-live-studio")));
  return std::move(*desk);
}

TEST(OpenExternal, TheUrlTable) {
  struct Case {
    Json args;
    bool ok;
    std::string value;  // the opened address, or the error sentence
  };
  const std::vector<Case> cases = {
      {{{"url", "HTTPS://Example.COM/a b?q=1 2#f g"}}, true, "https://example.com/a%20b?q=1%202#f%20g"},
      {{{"url", "  https://example.com:443/./x/../y\t"}}, true, "https://example.com/y"},
      {{{"url",
         "https://user:pa ss@b\xC3\xBC"
         "cher.example/"}},
       true,
       "https://user:pa%20ss@xn--bcher-kva.example/"},
      {{{"url", "https://[::1]:8443"}}, true, "https://[::1]:8443/"},
      {{{"url", "http://example.com/"}}, false, std::string(url::kOnlyHttpsExternal)},
      {{{"url", "mailto:someone@example.com"}}, false, std::string(url::kOnlyHttpsExternal)},
      {{{"url", "file:///etc/passwd"}}, false, std::string(url::kOnlyHttpsExternal)},
      {{{"url", "javascript:alert(1)"}}, false, std::string(url::kOnlyHttpsExternal)},
      {{{"url", "https://"}}, false, std::string(url::kEmptyHost)},
      {{{"url", "example.com"}}, false, std::string(url::kRelativeUrlWithoutBase)},
      {{{"url", ""}}, false, std::string(url::kRelativeUrlWithoutBase)},
      {{{"url", "https://example.com:99999/"}}, false, std::string(url::kInvalidPort)},
      {{{"url", "https://exa mple.com/"}}, false, std::string(url::kInvalidDomainCharacter)},
      {{{"url", "https://1.2.3.256/"}}, false, std::string(url::kInvalidIpv4Address)},
      {{{"url", "https://[::1/"}}, false, std::string(url::kInvalidIpv6Address)},
      {Json::object(), false,
       "invalid args `url` for command `native_open_external`: command native_open_external missing required "
       "key url"},
  };
  auto desk = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write_compact(c.args));
    desk->backend().clear_records();
    // Any window may call it.
    auto reply = desk->invoke("native_open_external", c.args, {.webview = "corva-live-studio"});
    EXPECT_EQ(reply.ok, c.ok) << json::write_compact(reply.value);
    auto opens = desk->backend().opens();
    if (c.ok) {
      EXPECT_EQ(reply.value, Json(nullptr));
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].kind, desktop::OpenKind::Url);
      EXPECT_EQ(opens[0].target, c.value);
    } else {
      EXPECT_EQ(reply.value, Json(c.value));
      EXPECT_TRUE(opens.empty());
    }
  }
}

TEST(OpenExternal, TheOpenersFailureIsTheReply) {
  auto desk = start();
  desk->backend().inject_failure("open", "No program is set to open web addresses.");
  auto reply = desk->invoke("native_open_external", {{"url", "https://example.com"}},
                            {.webview = "corva-live-studio"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json("No program is set to open web addresses."));

  auto without = start(false);
  reply = without->invoke("native_open_external", {{"url", "https://example.com"}},
                          {.webview = "corva-live-studio"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json(std::string(desktop::messages::kNoOpenerService)));
}

}  // namespace
}  // namespace zdz::shell
