/*
 * Serves test pages from a table and records what they request and call. SetUp builds the server
 * first, because the contexts are made on top of it; open() then creates windows whose calls land
 * in the recorded lists. The server answers on worker threads while the test runs on the main one,
 * so the tables and lists are shared under one mutex. report() pumps the GTK loop while it waits,
 * and the other readers return copies.
 */
#include "desktop_gtk/page_fixture.hpp"

namespace zdz::desktop::gtk::testing {

std::string html_page(const std::string& script, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title><script>" +
         std::string(kPageHelpers) + script + "</script></head><body>" + body + "</body></html>";
}

void PageFixture::SetUp() {
  server_ = std::make_unique<SchemeServer>(
      [this](const std::string&, const SchemeRequest& request) -> std::optional<SchemeResponse> {
        std::string address = request.uri.substr(0, request.uri.find_first_of("?#"));
        std::chrono::milliseconds wait{0};
        {
          std::lock_guard lock(mutex_);
          auto delayed = delays_.find(address);
          if (delayed != delays_.end()) wait = delayed->second;
        }
        // The lock is released during the sleep, so a delayed address holds up neither other
        // workers nor the test.
        std::this_thread::sleep_for(wait);
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto found = pages_.find(address);
        if (found == pages_.end()) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "missing"};
        return found->second;
      },
      [this](WebKitWebView* view) -> std::string {
        for (const auto& window : windows_) {
          if (window->view() == view) return window->label();
        }
        return {};
      });
  contexts_ = std::make_unique<WebContexts>(
      make_temp_folder("web"), std::vector<SchemeSecurity>{{"zdz", true, true}, {"cvworkshop", true, true}},
      *server_);
}

void PageFixture::TearDown() {
  // Windows go first, while the server and contexts they use still exist. The short pump lets work
  // already queued on the loop run before the members are destroyed.
  windows_.clear();
  server_->shutdown();
  pump_for(std::chrono::milliseconds(50));
}

void PageFixture::serve_page(const std::string& uri, const std::string& body, const std::string& type) {
  serve(uri, SchemeResponse{200, {{"Content-Type", type}}, body});
}

void PageFixture::serve(const std::string& uri, SchemeResponse response) {
  std::lock_guard lock(mutex_);
  pages_[uri] = std::move(response);
}

void PageFixture::delay(const std::string& uri, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[uri] = delay;
}

WebWindow& PageFixture::open(const std::string& url, WebWindowOptions options) {
  // The label is settled before the identity, which copies it; the first unnamed window becomes
  // "w1".
  if (options.label.empty()) options.label = "w" + std::to_string(windows_.size() + 1);
  if (options.identity.window_label.empty()) options.identity = {options.label, options.label, std::nullopt};
  if (!options.context) options.context = *contexts_->for_window(std::nullopt, false);
  if (options.app_origin.empty()) options.app_origin = "zdz://localhost";
  options.url = url;
  WebWindowEvents events = events_template_;
  std::string label = options.label;
  events.call = [this, label](BridgeCall call, BridgeReply reply) {
    // The hook runs without the lock, so it may use calls() or requests(). If it leaves the reply
    // in place, the call is recorded and answered as usual.
    if (on_call) {
      on_call(call, reply);
      if (!reply) return;  // taken
    }
    std::lock_guard lock(mutex_);
    if (call.command == "report") {
      const auto* args = std::get_if<json::ParsedWithDuplicates>(&call.payload);
      // A report without a readable value is kept as null, so the numbering of later reports
      // holds.
      reports_.push_back(args && args->value.contains("value") ? args->value["value"] : Json());
    } else {
      calls_.push_back({call, label});
    }
    reply(reply_text(true, nullptr));
  };
  auto window = WebWindow::create(std::move(options), std::move(events));
  EXPECT_TRUE(window.has_value());
  windows_.push_back(std::move(*window));
  // The reference stays valid when more windows open, since the vector holds pointers.
  return *windows_.back();
}

Json PageFixture::report(std::size_t n, std::chrono::milliseconds timeout) {
  bool arrived = pump_until(
      [&] {
        // The lock is taken per check and not across the pump, because the call handler needs it
        // to add the report.
        std::lock_guard lock(mutex_);
        return reports_.size() >= n;
      },
      timeout);
  if (!arrived) {
    ADD_FAILURE() << "report " << n << " did not arrive";
    return Json();
  }
  std::lock_guard lock(mutex_);
  return reports_[n - 1];
}

std::vector<Recorded> PageFixture::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<SchemeRequest> PageFixture::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace zdz::desktop::gtk::testing
