#pragma once
// A fixture for tests of pages in real windows: a scheme server answering from a table
// of addresses, the browser contexts, and windows whose page calls are recorded.
//
// Test pages use two helpers of the wire form (kPageHelpers):
//   call(cmd, args)  posts {"cmd","args"} and resolves with the parsed reply;
//   report(value)    posts the command "report"; the fixture keeps each value.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "desktop/gtk/scheme_server.hpp"
#include "desktop/gtk/web_contexts.hpp"
#include "desktop/gtk/web_window.hpp"
#include "desktop_gtk/harness.hpp"

namespace zdz::desktop::gtk::testing {

inline constexpr const char* kPageHelpers = R"js(
function call(cmd, args) {
  return window.webkit.messageHandlers.zdz.postMessage(JSON.stringify({ cmd: cmd, args: args || {} }))
    .then(function (text) { return JSON.parse(text); });
}
function report(value) { return call('report', { value: value }); }
)js";

// An HTML page: the helpers, then `script`, then `body`.
std::string html_page(const std::string& script, const std::string& body = "");

struct Recorded {
  BridgeCall call;
  std::string window;
};

class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves `body` at `uri` (the whole address) with status 200 and `type`.
  void serve_page(const std::string& uri, const std::string& body, const std::string& type = "text/html");
  void serve(const std::string& uri, SchemeResponse response);
  // Answers `uri` only after `delay` (on the worker that serves it).
  void delay(const std::string& uri, std::chrono::milliseconds delay);

  // Opens a window on `url`; the label, identity and context are filled when unset.
  WebWindow& open(const std::string& url, WebWindowOptions options = {});

  // Waits for the n-th (1-based) report and returns it.
  Json report(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<Recorded> calls();
  std::vector<SchemeRequest> requests();

  // Answers a page call; the default records it and answers {"ok":true,"value":null},
  // and "report" calls go to the reports.
  std::function<void(BridgeCall&, BridgeReply&)> on_call;

  std::unique_ptr<SchemeServer> server_;
  std::unique_ptr<WebContexts> contexts_;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  WebWindowEvents events_template_;

 private:
  std::mutex mutex_;
  std::map<std::string, SchemeResponse> pages_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<SchemeRequest> requests_;
  std::vector<Recorded> calls_;
  std::vector<Json> reports_;
};

}  // namespace zdz::desktop::gtk::testing
