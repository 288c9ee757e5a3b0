// The player and host pages in a real WebKitGTK window, and the show-state table also in
// headless Chromium, loaded from the real LAN server. The test is the Producer: it
// answers every relayed request itself. A small proxy of
// the test stands between the page and the server, so a request can be lost or held on
// the way.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "core_http/http_fixture.hpp"
#include "desktop_gtk/page_fixture.hpp"
#include "lan/lan_server.hpp"
#include "support/spawn.hpp"
#include "support/wait.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// `prefix` and then 32 lower-case hex digits.
bool id_form(const std::string& id, std::string_view prefix) {
  if (id.size() != prefix.size() + 32 || id.compare(0, prefix.size(), prefix) != 0) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Listens on 127.0.0.2 at the server's own port number, so the page's Host is one the
// access rule admits, and passes bytes both ways. While a needle is set, a connection
// whose request holds it is cut (or held, never passed on) before that request reaches
// the server.
class Proxy {
 public:
  explicit Proxy(std::uint16_t port)
      : port_(port), acceptor_(io_, {asio::ip::make_address("127.0.0.2"), port}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Proxy() {
    io_.stop();
    thread_.join();
  }
  void drop(std::string needle, bool once = false) {
    std::lock_guard lock(mutex_);
    needle_ = std::move(needle);
    once_ = once;
    stall_ = false;
  }
  void stall(std::string needle) {
    std::lock_guard lock(mutex_);
    needle_ = std::move(needle);
    once_ = true;
    stall_ = true;
  }
  int dropped() const { return dropped_.load(); }
  // Whether a request line of the page was `line`.
  bool asked_for(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(request_lines_.begin(), request_lines_.end(), line) != request_lines_.end();
  }
  std::string dropped_text() {
    std::lock_guard lock(mutex_);
    return dropped_text_;
  }

 private:
  struct Pair {
    explicit Pair(asio::io_context& io) : client(io), server(io) {}
    tcp::socket client, server;
    std::array<char, 16384> up{}, down{};
    // A held request's connection stays open to the page but never hears back, even when
    // the page sent its head in a piece of its own that already went through and the
    // server answers the missing body.
    bool held = false;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto pair = std::make_shared<Pair>(io_);
      pair->client = std::move(socket);
      boost::system::error_code connect_ec;
      pair->server.connect({asio::ip::make_address("127.0.0.1"), port_}, connect_ec);
      if (!connect_ec) {
        pump_up(pair);
        pump_down(pair);
      }
      accept();
    });
  }
  void close(const std::shared_ptr<Pair>& pair) {
    boost::system::error_code ignored;
    pair->client.close(ignored);
    pair->server.close(ignored);
  }
  void pump_up(std::shared_ptr<Pair> pair) {
    pair->client.async_read_some(
        asio::buffer(pair->up), [this, pair](boost::system::error_code ec, std::size_t n) {
          if (ec) return close(pair);
          {
            std::lock_guard lock(mutex_);
            const std::string_view chunk(pair->up.data(), n);
            if (chunk.rfind("GET ", 0) == 0 || chunk.rfind("POST ", 0) == 0) {
              request_lines_.emplace_back(chunk.substr(0, chunk.find('\r')));
            }
            if (!needle_.empty() &&
                std::string_view(pair->up.data(), n).find(needle_) != std::string_view::npos) {
              ++dropped_;
              dropped_text_ = std::string(pair->up.data(), n);
              if (once_) needle_.clear();
              if (stall_) {
                pair->held = true;
                held_.push_back(pair);
                return;
              }
              return close(pair);
            }
          }
          asio::async_write(pair->server, asio::buffer(pair->up.data(), n),
                            [this, pair](boost::system::error_code write_ec, std::size_t) {
                              if (write_ec) return close(pair);
                              pump_up(pair);
                            });
        });
  }
  void pump_down(std::shared_ptr<Pair> pair) {
    pair->server.async_read_some(
        asio::buffer(pair->down), [this, pair](boost::system::error_code ec, std::size_t n) {
          if (pair->held) {
            boost::system::error_code ignored;
            if (ec) return (void)pair->server.close(ignored);
            return pump_down(pair);
          }
          if (ec) return close(pair);
          asio::async_write(pair->client, asio::buffer(pair->down.data(), n),
                            [this, pair](boost::system::error_code write_ec, std::size_t) {
                              if (write_ec) return close(pair);
                              pump_down(pair);
                            });
        });
  }

  std::uint16_t port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::string needle_;
  std::string dropped_text_;
  std::vector<std::string> request_lines_;
  bool once_ = false;
  bool stall_ = false;
  std::vector<std::shared_ptr<Pair>> held_;
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Headless Chromium driven through chromedriver (WebDriver over HTTP on loopback). The
// browser gets a private profile in a temporary folder and a dead proxy for anything
// that is not loopback, so no request of it leaves the machine.
class Chromium {
 public:
  static bool available() { return ::access(kDriver, X_OK) == 0 && ::access(kBrowser, X_OK) == 0; }

  Chromium() {
    char tmpl[] = "/tmp/zdz-chromium-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = tmpl;
    {
      asio::io_context io;
      tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
    }
    // The browser is started here and chromedriver attached to it by address: left to
    // itself, chromedriver reaches the browser it starts by the name "localhost", which a
    // minimal system without /etc/hosts does not resolve.
    const std::filesystem::path profile = folder_ / "profile";
    test_support::SpawnOptions browser_options;
    browser_options.quiet = true;
    browser_options.own_group = true;
    browser_pid_ = test_support::spawn(
        {kBrowser, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--no-pings", "--proxy-server=http://127.0.0.1:9",
         "--window-size=320,800", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
         "about:blank"},
        browser_options);
    if (browser_pid_ < 0) throw std::runtime_error("chromium did not start");
    // Its first line is the port the browser took; the file is whole once it has two.
    std::string debugger_port;
    test_support::wait_until(
        [&] {
          std::ifstream in(profile / "DevToolsActivePort");
          std::string first;
          std::string second;
          if (!std::getline(in, first) || !std::getline(in, second)) return false;
          debugger_port = first;
          return true;
        },
        30s, 50ms);
    if (debugger_port.empty()) throw std::runtime_error("chromium opened no debugging port");

    const std::string port_arg = fmt::format("--port={}", port_);
    const std::string log_arg = "--log-path=" + (folder_ / "driver.log").string();
    test_support::SpawnOptions quiet;
    quiet.quiet = true;
    pid_ = test_support::spawn({kDriver, port_arg, log_arg}, quiet);
    if (pid_ < 0) throw std::runtime_error("chromedriver did not start");
    test_support::wait_until(
        [&] {
          try {
            return call("GET", "/status", "")["value"].value("ready", false);
          } catch (const std::exception&) {
            return false;
          }
        },
        15s, 50ms);
    Json options = Json::object();
    options["debuggerAddress"] = "127.0.0.1:" + debugger_port;
    Json capabilities = Json::object();
    capabilities["capabilities"]["alwaysMatch"]["browserName"] = "chrome";
    capabilities["capabilities"]["alwaysMatch"]["goog:chromeOptions"] = options;
    const Json session = call("POST", "/session", capabilities.dump());
    session_ = session["value"].value("sessionId", "");
    if (session_.empty()) throw std::runtime_error("no WebDriver session: " + session.dump());
  }
  ~Chromium() {
    try {
      if (!session_.empty()) call("DELETE", "/session/" + session_, "");
    } catch (const std::exception&) {
    }
    for (const pid_t pid : {pid_, browser_pid_}) {
      if (pid <= 0) continue;
      // The browser leads a group of its own helper processes.
      ::kill(pid == browser_pid_ ? -pid : pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void open(const std::string& url) {
    Json body = Json::object();
    body["url"] = url;
    call("POST", path("/url"), body.dump());
  }
  std::string url() { return call("GET", path("/url"), "")["value"].get<std::string>(); }
  // The pointer at viewport point (x, y): "pointerdown" moves there and presses;
  // "pointerup" lifts, wherever the page has redrawn meanwhile. A mouse: chromedriver
  // delivers no lift of a touch that began in an earlier command.
  void pointer(std::string_view type, int x, int y) {
    Json step = Json::array();
    if (type == "pointerdown") {
      step.push_back({{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}, {"origin", "viewport"}});
      step.push_back({{"type", "pointerDown"}, {"button", 0}});
    } else {
      step.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    Json source = {{"type", "pointer"}, {"id", "finger"}, {"parameters", {{"pointerType", "mouse"}}}};
    source["actions"] = step;
    Json body = Json::object();
    body["actions"] = Json::array({source});
    const Json reply = call("POST", path("/actions"), body.dump());
    if (reply["value"].is_object() && reply["value"].contains("error")) {
      throw std::runtime_error("WebDriver refused the touch: " + reply.dump());
    }
  }
  // The value of a script expression; null when it failed.
  Json eval(const std::string& expression) {
    Json body = Json::object();
    body["script"] = "return (" + expression + ");";
    body["args"] = Json::array();
    Json reply = call("POST", path("/execute/sync"), body.dump());
    Json value = reply.contains("value") ? reply["value"] : Json();
    if (value.is_object() && value.contains("error")) return Json();
    return value;
  }

 private:
  static constexpr const char* kDriver = "/usr/bin/chromedriver";
  static constexpr const char* kBrowser = "/usr/bin/chromium";

  std::string path(std::string_view tail) const { return "/session/" + session_ + std::string(tail); }
  Json call(std::string_view method, const std::string& target, const std::string& body) {
    http::testing::RawConnection connection(port_);
    connection.send(
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    method, target, port_, body.size(), body));
    const auto response = connection.read_response();
    auto parsed = json::parse(response.body());
    return parsed ? *parsed : Json();
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  pid_t browser_pid_ = -1;
  std::string session_;
};

class LanPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    lan::LanServerOptions options;
    options.port = 0;
    options.listen_address = "127.0.0.1";
    options.addresses = {"127.0.0.2"};
    options.emit = [this](const Json& payload) {
      std::lock_guard lock(relay_mutex_);
      relayed_.push_back(payload);
    };
    auto started = lan::lan_http_start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_lan_ = std::move(*started);
    proxy_ = std::make_unique<Proxy>(server_lan_->port());
  }
  void TearDown() override {
    chromium_.reset();
    windows_.clear();
    proxy_.reset();
    if (server_lan_) lan::lan_server_stop(*server_lan_);
    PageFixture::TearDown();
  }

  std::string host_url() const { return fmt::format("http://127.0.0.2:{}/host", server_lan_->port()); }
  std::string page_url() const {
    return fmt::format("http://127.0.0.2:{}/play/x?c=%20abc%20&sessionId=s1", server_lan_->port());
  }

  // The Producer: answers status reads with `status_` as they come, and hands over the
  // first relay of another action (with its id), or none when the time is up.
  std::optional<Json> next_action(std::chrono::milliseconds limit = 20s) {
    std::optional<Json> found;
    pump_until(
        [&] {
          std::deque<Json> taken;
          {
            std::lock_guard lock(relay_mutex_);
            taken.swap(relayed_);
          }
          while (!taken.empty()) {
            Json payload = std::move(taken.front());
            taken.pop_front();
            const Json& body = payload["body"];
            if (body.contains("hostRemote") && body["hostRemote"].value("action", "") == "state") {
              ++state_reads_;
              if (on_state) on_state();
              lan::answer_lan_request(*server_lan_, payload["id"].get<std::string>(), paired_ ? 200 : 401,
                                      paired_ ? host_state_ : Json::parse(R"({"error":"Pair again"})"));
            } else if (body.value("action", "") == "status") {
              ++status_reads_;
              last_status_ = body;
              if (status_.contains("serverNow")) status_["serverNow"] = now_ms();
              lan::answer_lan_request(*server_lan_, payload["id"].get<std::string>(), 200, status_);
            } else if (!found) {
              found = std::move(payload);
            } else {
              std::lock_guard lock(relay_mutex_);
              relayed_.push_front(std::move(payload));
            }
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  // Answers status reads until the page's element text is `text`.
  bool until_text(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const Json seen = read_page(id);
      if (seen.is_object() && seen["text"] == text) return true;
      (void)next_action(200ms);
    }
    ADD_FAILURE() << "#" << id << " never read \"" << text << "\"; last " << read_page(id).dump() << " after "
                  << status_reads_ << " status reads, at " << location();
    return false;
  }
  // The value of a script expression evaluated in the page. In WebKitGTK a read that
  // went to a document being replaced never reports; each read carries its number so a
  // late one is told apart.
  Json page_value(const std::string& expression) {
    if (chromium_) return chromium_->eval(expression);
    const std::size_t asked = ++asked_;
    windows_.front()->eval(fmt::format(
        "(function(){{var v=({});window.webkit.messageHandlers.zdz.postMessage(JSON.stringify({{cmd:'report',"
        "args:{{value:{{read:{},value:v}}}}}}));}})();",
        expression, asked));
    for (;;) {
      Json seen = report(reports_ + 1, 5s);
      if (seen.is_null()) return seen;
      ++reports_;
      if (seen["read"] == asked) return seen["value"];
    }
  }
  // The text and visibility of an element, read from inside the page.
  Json read_page(const std::string& id) {
    return page_value(
        fmt::format("(function(){{var e=document.getElementById('{}');return "
                    "{{text:e?e.textContent:null,hidden:e?e.hidden:null}};}})()",
                    id));
  }
  void go(const std::string& url) {
    if (chromium_) return chromium_->open(url);
    open(url);
  }
  std::string location() { return chromium_ ? chromium_->url() : windows_.front()->url(); }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Opens the player page and waits until its script has asked for the status.
  void open_player() {
    go(page_url());
    while (status_reads_ == 0 && next_action(30s)) {
    }
    ASSERT_GT(status_reads_, 0);
  }
  void run(const std::string& script) {
    if (chromium_) {
      (void)chromium_->eval("(function(){" + script + "})()");
      return;
    }
    windows_.front()->eval(script);
  }

  std::shared_ptr<lan::LanServerShared> server_lan_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Chromium> chromium_;
  std::function<void()> on_state;
  std::mutex relay_mutex_;
  std::deque<Json> relayed_;
  Json status_ = Json::parse(R"({"valid":true,"showTitle":"Quiz Night","joinGeneration":3,
                                 "teams":[{"tableNumber":1,"teamName":"Reds"},{"tableNumber":2,"teamName":"Blues"}],
                                 "isBuzzer":true,"buzzerArmed":true})");
  Json host_state_ = Json::parse(R"({"ok":true,"acknowledged":true,
      "snapshot":{"activeGameId":"g1","games":[{"id":"g1","label":"Quiz"}],
                  "game":{"controls":[{"id":"fire","label":"Fire"}]}}})");
  bool paired_ = true;
  int state_reads_ = 0;
  Json last_status_;
  int status_reads_ = 0;
  std::size_t asked_ = 0;
  std::size_t reports_ = 0;
};

TEST_F(LanPages, JoinsBuzzesHearsTheReasonsAndFollowsTheFeed) {
  open_player();
  ASSERT_TRUE(until_text("title", "Quiz Night"));
  EXPECT_TRUE(until_text("status", "Join the show"));
  // The code is trimmed and upper-cased; before joining no player id goes out.
  EXPECT_EQ(last_status_["code"], "ABC");
  EXPECT_EQ(last_status_["sessionId"], "s1");
  EXPECT_EQ(last_status_["playerId"], "");

  run("document.getElementById('name').value='  Ana ';document.getElementById('team').value='2';"
      "document.getElementById('join').requestSubmit();");
  auto joined = next_action();
  ASSERT_TRUE(joined);
  const Json& join = (*joined)["body"];
  EXPECT_EQ(join["action"], "register");
  EXPECT_EQ(join["playerName"], "Ana");
  EXPECT_EQ(join["tableNumber"], 2);
  EXPECT_EQ(join["joinGeneration"], 3);
  const std::string player = join["playerId"];
  EXPECT_TRUE(id_form(player, "phone_")) << player;
  lan::answer_lan_request(*server_lan_, (*joined)["id"].get<std::string>(), 200,
                          Json::parse(R"({"ok":true,"participant":{"teamName":"Blues","tableNumber":2}})"));
  EXPECT_TRUE(until_text("status", "Connected"));
  EXPECT_EQ(last_status_["playerId"], player);
  EXPECT_EQ(read_page("play")["hidden"], false);

  // A buzz, received; the next one refused with the reason's own text.
  run("document.getElementById('buzz').click();");
  auto buzz = next_action();
  ASSERT_TRUE(buzz);
  EXPECT_EQ((*buzz)["body"]["action"], "queuebuzz");
  EXPECT_EQ((*buzz)["body"]["playerId"], player);
  const std::string first_id = (*buzz)["body"]["clientResponseId"];
  EXPECT_TRUE(id_form(first_id, "lan_")) << first_id;
  lan::answer_lan_request(*server_lan_, (*buzz)["id"].get<std::string>(), 200, Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(until_text("message", "Received."));
  run("document.getElementById('buzz').click();");
  buzz = next_action();
  ASSERT_TRUE(buzz);
  EXPECT_NE((*buzz)["body"]["clientResponseId"], first_id);
  lan::answer_lan_request(*server_lan_, (*buzz)["id"].get<std::string>(), 409,
                          Json::parse(R"({"ok":false,"reason":"buzzer_not_armed"})"));
  EXPECT_TRUE(until_text("message", "The buzzer is closed."));

  // A bump moves the page to read the status again.
  const int reads_before = status_reads_;
  status_["buzzerArmed"] = false;
  server_lan_->bump_revision();
  (void)next_action(3s);
  EXPECT_GT(status_reads_, reads_before);

  // A stopped server answers the feed 503: the page says it reconnects.
  lan::lan_server_stop(*server_lan_);
  EXPECT_TRUE(until_text("status", "Reconnecting\u2026"));
}

TEST_F(LanPages, AnInputLostOnTheWayIsSentAgainWithTheSameIds) {
  open_player();
  ASSERT_TRUE(until_text("status", "Join the show"));
  run("document.getElementById('name').value='Bo';document.getElementById('join').requestSubmit();");
  auto joined = next_action();
  ASSERT_TRUE(joined);
  lan::answer_lan_request(*server_lan_, (*joined)["id"].get<std::string>(), 200,
                          Json::parse(R"({"ok":true,"participant":{"teamName":"Reds","tableNumber":1}})"));
  ASSERT_TRUE(until_text("status", "Connected"));

  proxy_->drop("queuebuzz");
  run("document.getElementById('buzz').click();");
  EXPECT_TRUE(
      until_text("message", "Your input is saved on this phone. Tap retry to confirm the same submission."));
  EXPECT_GE(proxy_->dropped(), 1);
  const std::string lost = proxy_->dropped_text();
  EXPECT_EQ(read_page("retry")["hidden"], false);
  // One input at a time: a second buzz waits for the first to be confirmed.
  run("document.getElementById('buzz').click();");
  EXPECT_TRUE(until_text("message", "A saved input needs confirmation. Tap retry first."));

  proxy_->drop("");
  run("document.getElementById('retry').click();");
  auto sent = next_action();
  ASSERT_TRUE(sent);
  const Json& body = (*sent)["body"];
  EXPECT_EQ(body["action"], "queuebuzz");
  // The retry is the same submission, with the ids it was first given.
  const std::string id = body["clientResponseId"];
  EXPECT_TRUE(id_form(id, "lan_")) << id;
  EXPECT_NE(lost.find(fmt::format("\"clientResponseId\":\"{}\"", id)), std::string::npos) << lost;
  EXPECT_NE(lost.find(fmt::format("\"clientSentAt\":{}", body["clientSentAt"].dump())), std::string::npos)
      << lost;
  lan::answer_lan_request(*server_lan_, (*sent)["id"].get<std::string>(), 200, Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(until_text("message", "Received."));
  EXPECT_EQ(read_page("retry")["hidden"], true);
  // Nothing else of that input is left to send.
  EXPECT_FALSE(next_action(1500ms));
}

// The host page pairs, presses with one request id that a lost attempt sends again,
// and ends its pairing when the Producer answers 401.
TEST_F(LanPages, HostPairsPressesOnceThroughALossAndEndsOnA401) {
  open(host_url());
  // Its script asked for means its document is the one the reads go to.
  ASSERT_TRUE(pump_until([&] { return proxy_->asked_for("GET /host.js HTTP/1.1"); }));
  ASSERT_TRUE(until_text("status", "Enter the pairing code shown on the Producer."));
  run("document.getElementById('code').value=' 1234 ';document.getElementById('pair').requestSubmit();");
  auto paired = next_action();
  ASSERT_TRUE(paired);
  const Json& pair = (*paired)["body"]["hostRemote"];
  EXPECT_EQ(pair["action"], "pair");
  EXPECT_EQ(pair["code"], "1234");
  EXPECT_TRUE(id_form(pair["deviceId"].get<std::string>(), "host:")) << pair.dump();
  lan::answer_lan_request(*server_lan_, (*paired)["id"].get<std::string>(), 200,
                          Json::parse(R"({"ok":true,"token":"t-1","title":"Quiz Night"})"));
  ASSERT_TRUE(until_text("status", "Quiz Night"));

  // The first attempt of the press never reaches the server; the page sends it again.
  proxy_->drop("\"action\":\"command\"", true);
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return "
      "b.textContent==='Fire';}).click();");
  auto pressed = next_action();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(proxy_->dropped(), 1);
  const Json& press = (*pressed)["body"]["hostRemote"];
  EXPECT_EQ(press["action"], "command");
  EXPECT_EQ(press["controlId"], "fire");
  EXPECT_EQ(press["token"], "t-1");
  const std::string request_id = press["requestId"];
  EXPECT_TRUE(id_form(request_id, "")) << request_id;
  EXPECT_NE(proxy_->dropped_text().find(fmt::format("\"requestId\":\"{}\"", request_id)), std::string::npos);
  lan::answer_lan_request(*server_lan_, (*pressed)["id"].get<std::string>(), 200,
                          Json::parse(R"({"ok":true,"message":"Fired."})"));
  EXPECT_TRUE(until_text("message", "Fired."));
  // Sent once: no third attempt comes.
  EXPECT_FALSE(next_action(1500ms));

  // A press held on the way past the page's own limit is not sent again (the retry
  // window is over by then) and is reported unconfirmed.
  proxy_->stall("\"action\":\"command\"");
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return "
      "b.textContent==='Fire';}).click();");
  EXPECT_TRUE(
      until_text("message", "Producer has not confirmed this press. Check the board before pressing again."));
  EXPECT_EQ(proxy_->dropped(), 2);
  EXPECT_FALSE(next_action(500ms));

  // A refused press says so; a 401 ends the pairing.
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return "
      "b.textContent==='Fire';}).click();");
  pressed = next_action();
  ASSERT_TRUE(pressed);
  EXPECT_NE((*pressed)["body"]["hostRemote"]["requestId"], request_id);
  lan::answer_lan_request(*server_lan_, (*pressed)["id"].get<std::string>(), 409, Json::object());
  EXPECT_TRUE(until_text("message", "Producer refused that press. Nothing was fired."));
  paired_ = false;
  EXPECT_TRUE(until_text("message", "Producer ended this pairing. Enter a new code."));
  EXPECT_EQ(read_page("pair")["hidden"], false);
}

// ---- the same show states in both engines ----

// What one element shows: its text, whether it is hidden, whether it is disabled.
struct Seen {
  std::string id;
  std::string field;  // "text", "hidden", "disabled", "href", "contains" or "seconds left"
  Json value;
};

// A press and what must reach the Producer for it.
struct Press {
  std::string script;
  Json expected;  // keys of the relayed body (the hostRemote object for the host page)
};

struct Row {
  std::string name;
  Json state;  // merged into the show state (player) or the snapshot (host)
  std::vector<Seen> seen;
  std::optional<Press> press;
};

class LanPagesIn : public LanPages, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    LanPages::SetUp();
    if (GetParam() == "chromium") {
      if (!Chromium::available()) GTEST_SKIP() << "chromium and chromedriver are not installed";
      chromium_ = std::make_unique<Chromium>();
    }
  }

  static std::string click(const std::string& selector, const std::string& label = "") {
    if (label.empty()) return fmt::format("document.querySelector('{}').click();", selector);
    return fmt::format(
        "Array.from(document.querySelectorAll('{} button')).find(function(b){{return "
        "b.textContent==='{}';}}).click();",
        selector, label);
  }

  Json elements(const std::vector<Seen>& seen) {
    std::string ids;
    for (const auto& s : seen) ids += (ids.empty() ? "'" : ",'") + s.id + "'";
    return page_value("(function(){var o={};[" + ids +
                      "].forEach(function(id){var e=document.getElementById(id);"
                      "o[id]=e?{text:e.textContent,hidden:e.hidden||!!(e.closest&&e.closest('[hidden]')),"
                      "disabled:!!e.disabled,"
                      "href:e.getAttribute('href')}:null;});return o;})()");
  }
  static bool holds(const Json& page, const Seen& s) {
    if (!page.is_object() || !page.contains(s.id) || !page[s.id].is_object()) return false;
    const Json& e = page[s.id];
    if (s.field == "seconds left") {
      // "{n} s left" with n within [low, high]
      const std::string text = e.value("text", "");
      const auto space = text.find(' ');
      if (space == std::string::npos || space == 0 || text.substr(space) != " s left") return false;
      if (text.find_first_not_of("0123456789") != space) return false;
      const int n = std::stoi(text.substr(0, space));
      return n >= s.value[0].get<int>() && n <= s.value[1].get<int>();
    }
    if (s.field == "contains")
      return e.value("text", "").find(s.value.get<std::string>()) != std::string::npos;
    return e[s.field] == s.value;
  }
  // Answers the page until every expectation of the row holds.
  bool until_seen(const Row& row, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json page;
    while (std::chrono::steady_clock::now() < deadline) {
      page = elements(row.seen);
      if (std::all_of(row.seen.begin(), row.seen.end(), [&](const Seen& s) { return holds(page, s); })) {
        // Nothing runs off the side: Chromium's window is a 320 px phone.
        EXPECT_EQ(page_value("document.documentElement.scrollWidth<=document.documentElement.clientWidth"),
                  true)
            << row.name << ": the page is wider than its window";
        return true;
      }
      (void)next_action(150ms);
    }
    ADD_FAILURE() << row.name << ": never saw what the row expects; the page shows " << page.dump();
    return false;
  }
  // Presses, and checks what the Producer hears; the press is answered `answer`.
  void check_press(const Row& row, bool host, const Json& answer) {
    run(row.press->script);
    auto sent = next_action(10s);
    ASSERT_TRUE(sent) << row.name << ": the press sent nothing";
    const Json body = host ? (*sent)["body"]["hostRemote"] : (*sent)["body"];
    for (auto& [key, value] : row.press->expected.items()) {
      EXPECT_EQ(body.contains(key) ? body[key] : Json(), value)
          << row.name << ": " << key << " in " << body.dump();
    }
    lan::answer_lan_request(*server_lan_, (*sent)["id"].get<std::string>(), 200, answer);
  }
  static Json merged(Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, LanPagesIn, ::testing::Values("webkitgtk", "chromium"),
                         [](const auto& info) { return info.param; });

TEST_P(LanPagesIn, PlayerPageFollowsTheShowState) {
  open_player();
  ASSERT_TRUE(until_text("status", "Join the show"));
  run("document.getElementById('name').value='Ana';document.getElementById('team').value='2';"
      "document.getElementById('join').requestSubmit();");
  auto joined = next_action();
  ASSERT_TRUE(joined);
  const std::string me = (*joined)["body"]["playerId"];
  lan::answer_lan_request(*server_lan_, (*joined)["id"].get<std::string>(), 200,
                          Json::parse(R"({"ok":true,"participant":{"teamName":"Blues","tableNumber":2}})"));
  ASSERT_TRUE(until_text("status", "Connected"));

  const Json base = status_;
  // Where a followed redirect would go: listeners of the test's own, on loopback.
  asio::io_context io;
  tcp::acceptor https_site(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor http_site(io, {asio::ip::make_address("127.0.0.1"), 0});
  https_site.non_blocking(true);
  http_site.non_blocking(true);
  const auto visited = [&io](tcp::acceptor& site) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    site.accept(socket, ec);
    return !ec;
  };
  const std::vector<Row> rows = {
      {"a teammate's buzz locks the table",
       Json::parse(R"({"buzzerLockout":"table","buzzQueue":[{"player_id":"phone_other","table_number":2}]})"),
       {{"buzz", "hidden", false},
        {"buzz", "disabled", true},
        {"buzz-text", "text", "Your team already buzzed."}}},
      {"another table's buzz does not",
       Json::parse(R"({"buzzerLockout":"table","buzzQueue":[{"player_id":"phone_other","table_number":1}],
                       "activeOpportunity":{"id":"op1"},"gameRefreshId":"gr1"})"),
       {{"buzz", "disabled", false}, {"buzz-text", "hidden", true}},
       Press{click("#buzz"), Json::parse(R"({"action":"queuebuzz","tableNumber":2,"localOpportunityId":"op1",
                                             "localGameRefreshId":"gr1","playerName":"Ana"})")}},
      {"the Squares buzzer",
       Json::parse(R"({"activeModule":"squares","squaresPuzzleId":"pz7"})"),
       {{"buzz", "disabled", false}},
       Press{click("#buzz"), Json::parse(R"({"action":"buzz","squaresPuzzleId":"pz7"})")}},
      {"text entry",
       Json::parse(
           R"({"isBuzzer":false,"isText":true,"textRound":{"id":"r1","status":"active","question_label":"Capital?"},
                       "textOpportunity":{"id":"t1"}})"),
       {{"answer-form", "hidden", false}, {"prompt", "text", "Capital?"}, {"buzz", "hidden", true}},
       Press{
           "document.getElementById('answer').value='  Paris "
           "';document.getElementById('answer-form').requestSubmit();",
           Json::parse(
               R"({"action":"submitanswer","answer":"Paris","textOpportunityId":"t1","textRoundId":"r1"})")}},
      {"a team that answered cannot answer again",
       Json::parse(
           R"({"isBuzzer":false,"isText":true,"textRound":{"id":"r1","status":"active"},"submittedTeams":[2]})"),
       {{"answer-form", "hidden", true}, {"answer-text", "text", "Your team already answered."}}},
      {"everyone answers: my own answer counts",
       Json::parse(
           R"({"isBuzzer":false,"isText":true,"textRound":{"id":"r1","status":"active"},"submittedTeams":[2],
                       "textEntryMode":"everyone","textSubmitted":true})"),
       {{"answer-form", "hidden", true}, {"answer-text", "text", "Your answer was already received."}}},
      {"hopper text",
       Json::parse(R"({"isBuzzer":false,"activeModule":"hoppermobile","moduleLabel":"Hopper",
                       "hopperMobile":{"mode":"text","phase":"open","opportunityId":"h1"}})"),
       {{"answer-form", "hidden", false}, {"prompt", "text", "Hopper"}},
       Press{"document.getElementById('answer').value='Cat';document.getElementById('answer-form')."
             "requestSubmit();",
             Json::parse(R"({"action":"submitanswer","answer":"Cat","textOpportunityId":"h1"})")}},
      {"input off",
       Json::parse(R"({"playerInputMode":"off"})"),
       {{"notice", "text", "Mobile input is closed."},
        {"notice", "hidden", false},
        {"buzz", "disabled", true}}},
      {"a game that uses Online mode",
       Json::parse(R"({"localUnsupported":true})"),
       {{"notice", "text", "This game uses Online mode."}, {"buzz", "hidden", true}}},
      {"guess price with its timer",
       Json::parse(R"({"isBuzzer":false,"activeModule":"guessprice","serverNow":0,
                       "guessPrice":{"round":{"id":"gp1","item_shown":true,"guess_seconds":30,
                                              "store_name":"Corner Shop","price_region":"North"}}})"),
       {{"price-form", "hidden", false},
        {"price-timer", "seconds left", Json::array({20, 25})},
        {"price-info", "text", "Corner Shop \u00b7 North"}},
       Press{"document.getElementById('price').value='4,50';document.getElementById('price-form')."
             "requestSubmit();",
             Json::parse(R"({"action":"guessprice_submit","roundId":"gp1","amount":4.5})")}},
      {"a guess already made",
       Json::parse(R"({"isBuzzer":false,"activeModule":"guessprice","serverNow":0,
                       "guessPrice":{"round":{"id":"gp1","item_shown":true,"guess_seconds":30},
                                     "myGuess":{"guess_amount":4.5}}})"),
       {{"price-form", "hidden", true}, {"price-text", "text", "Your guess: 4.5."}}},
      {"time is up",
       Json::parse(R"({"isBuzzer":false,"activeModule":"guessprice","serverNow":0,
                       "guessPrice":{"round":{"id":"gp1","item_shown":true,"guess_seconds":3}}})"),
       {{"price-form", "hidden", true}, {"price-text", "text", "Time is up."}}},
      {"the Producer moves the player to table 1, where a teammate buzzed",
       Json::parse(R"({"participant":{"teamName":"Reds","tableNumber":1},"buzzerLockout":"table",
                       "buzzQueue":[{"player_id":"phone_other","table_number":1}]})"),
       {{"buzz", "disabled", true}, {"buzz-text", "text", "Your team already buzzed."}}},
      {"a closing link that is not https, and a redirect that is not",
       Json{{"closingActive", true},
            {"closingMessage", "Thanks for playing"},
            {"closingLinkUrl", "http://127.0.0.1:1/a"},
            {"closingRedirectUrl", fmt::format("http://127.0.0.1:{}/b", http_site.local_endpoint().port())}},
       {{"closing", "hidden", false},
        {"closing-text", "text", "Thanks for playing"},
        {"closing-link", "hidden", true}}},
      {"a closing https link",
       Json::parse(
           R"({"closingActive":true,"closingMessage":"Bye","closingLinkUrl":"https://127.0.0.1:1/more",
                       "closingLinkLabel":"More"})"),
       {{"closing-link", "hidden", false},
        {"closing-link", "href", "https://127.0.0.1:1/more"},
        {"closing-link", "text", "More"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    status_ = merged(base, row.state);
    // The title names the row, so what is seen is known to come from this row's state.
    status_["showTitle"] = row.name;
    Row synced = row;
    synced.seen.push_back({"title", "text", row.name});
    // The item went up five seconds before the row's state is first read.
    if (status_.contains("guessPrice")) status_["guessPrice"]["round"]["item_shown_at"] = now_ms() - 5000;
    server_lan_->bump_revision();
    if (!until_seen(synced)) continue;
    if (row.press) {
      run("document.getElementById('message').textContent='';");
      check_press(row, false, Json::parse(R"({"ok":true})"));
      EXPECT_TRUE(until_text("message", "Received."));
    }
    if (row.name == "guess price with its timer") {
      // The timer counts down between status reads.
      const auto first = read_page("price-timer")["text"].get<std::string>();
      std::this_thread::sleep_for(1200ms);
      (void)next_action(100ms);
      EXPECT_NE(read_page("price-timer")["text"].get<std::string>(), first);
    }
  }
  // A redirect that is not https was never followed; an https one is, at once.
  EXPECT_FALSE(visited(http_site));
  EXPECT_EQ(location().rfind(fmt::format("http://127.0.0.2:{}/play/", server_lan_->port()), 0), 0u)
      << location();
  status_ = merged(base, Json{{"closingActive", true},
                              {"closingRedirectUrl",
                               fmt::format("https://127.0.0.1:{}/bye", https_site.local_endpoint().port())}});
  server_lan_->bump_revision();
  EXPECT_TRUE(pump_until(
      [&] {
        (void)next_action(100ms);
        return visited(https_site);
      },
      15s));
  EXPECT_FALSE(visited(http_site));
}

// The host page pairs and answers as a Producer would.
class HostPages : public LanPagesIn {
 protected:
  void pair() {
    go(host_url());
    ASSERT_TRUE(pump_until([&] { return proxy_->asked_for("GET /host.js HTTP/1.1"); }));
    ASSERT_TRUE(until_text("status", "Enter the pairing code shown on the Producer."));
    run("document.getElementById('code').value='1234';document.getElementById('pair').requestSubmit();");
    auto paired = next_action();
    ASSERT_TRUE(paired);
    lan::answer_lan_request(*server_lan_, (*paired)["id"].get<std::string>(), 200,
                            Json::parse(R"({"ok":true,"token":"t-1","title":"Quiz Night"})"));
    ASSERT_TRUE(until_text("status", "Quiz Night"));
  }
};
INSTANTIATE_TEST_SUITE_P(Engines, HostPages, ::testing::Values("webkitgtk", "chromium"),
                         [](const auto& info) { return info.param; });

TEST_P(HostPages, ShowsThePanelsTheTabAndTheControlsItOffers) {
  pair();
  const Json base = host_state_;
  const Json panels = Json::parse(R"({"panels":{
      "board":{"title":"Board","lines":["Round 2"],"actions":[]},
      "tools":{"title":"Tools","actions":[{"id":"lights","label":"Lights"},{"id":"panel:tools:scoreboard","label":"Show scores"}]},
      "scoreboard":{"title":"Scores","lines":["Reds 3","Blues 1"]},
      "hopper":{"title":"Hopper","lines":["4 answers"]},
      "picker":{"title":"Picker","lines":["Ana"]},
      "recovery":{"title":"Recovery","lines":["Saved 10:02"],"actions":[{"id":"restore","label":"Restore"}]}},
      "game":{"cue":{"instance":"cue-1"},"controls":[{"id":"fire","label":"Fire"}]}})");
  const std::vector<Row> rows = {
      {"each panel",
       panels,
       {{"panels", "contains", "Round 2"},
        {"panels", "contains", "Lights"},
        {"panels", "contains", "4 answers"},
        {"panels", "contains", "Ana"},
        {"panels", "contains", "Saved 10:02"},
        {"tab-scoreboard", "hidden", false},
        {"controls-tab", "hidden", false},
        {"scoreboard-tab", "hidden", true}},
       Press{click("#panels", "Restore"),
             Json::parse(R"({"kind":"control","controlId":"restore","cueInstance":"cue-1"})")}},
      {"the Scoreboard tab",
       panels,
       {{"scoreboard-tab", "contains", "Reds 3"},
        {"scoreboard-tab", "contains", "Show scores"},
        {"scoreboard-tab", "hidden", false},
        {"controls-tab", "hidden", true}},
       Press{click("#scoreboard-tab", "Show scores"),
             Json::parse(R"({"kind":"control","controlId":"panel:tools:scoreboard"})")}},
      {"take the controls",
       Json::parse(R"({"ownership":{"mode":"producer","revision":4},"game":{"cue":{"instance":"cue-1"}}})"),
       {{"handoff", "text", "Take controls"},
        {"handoff", "hidden", false},
        {"owner-text", "text", "The Producer computer has the controls."}},
       Press{click("#handoff"),
             Json::parse(
                 R"({"kind":"control","controlId":"handoff:take","cueInstance":"handoff415|4|cue-1"})")}},
      {"return the controls",
       Json::parse(R"({"ownership":{"mode":"phone","revision":5}})"),
       {{"handoff", "text", "Return controls"}, {"owner-text", "text", "This device has the controls."}},
       Press{click("#handoff"), Json::parse(R"({"kind":"control","controlId":"handoff:return"})")}},
      {"flow on",
       Json::parse(R"({"game":{"flowEnabled":false}})"),
       {{"flow-toggle", "text", "Flow on"}, {"prev", "hidden", true}},
       Press{click("#flow-toggle"), Json::parse(R"({"kind":"control","controlId":"flow:on"})")}},
      {"flow off",
       Json::parse(R"({"game":{"flowEnabled":true,"cue":{"hasNext":true}}})"),
       {{"flow-toggle", "text", "Flow off"}, {"next", "hidden", false}, {"next", "disabled", false}},
       Press{click("#flow-toggle"), Json::parse(R"({"kind":"control","controlId":"flow:off"})")}},
      {"the Producer is editing",
       Json::parse(R"({"editing":true})"),
       {{"editing", "hidden", false}, {"editing", "text", "The Producer is editing the show."}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host_state_ = base;
    host_state_["snapshot"].merge_patch(row.state);
    if (row.name == "the Scoreboard tab") run(click("#tab-scoreboard"));
    if (!until_seen(row)) continue;
    if (row.press) {
      check_press(row, true, Json::parse(R"({"ok":true,"message":"Done."})"));
      EXPECT_TRUE(until_text("message", "Done."));
      run("document.getElementById('message').textContent='';");
    }
    if (row.name == "the Scoreboard tab") run(click("#tab-controls"));
  }
}

// A held pad is one gesture from press to release while the page redraws under it: the
// Producer's state changes at every poll, and the lift lands on a button drawn later.
TEST_P(HostPages, AHeldPadEndsOnReleaseAcrossRedraws) {
  pair();
  host_state_["snapshot"]["game"]["sampler"] = Json::parse(R"([{"id":"horn","label":"Horn"}])");
  host_state_["snapshot"]["panels"]["board"] = Json::parse(R"({"title":"Board","lines":["poll 0"]})");
  int polls = 0;
  on_state = [&] {
    host_state_["snapshot"]["panels"]["board"]["lines"][0] = fmt::format("poll {}", ++polls);
  };
  ASSERT_TRUE(until_seen({"the pad", Json(), {{"grid", "contains", "Horn"}}}));

  // Chromium gets a real pointer through its input pipeline; WebKitGTK the same pointer
  // events dispatched from inside the page, at the point the pad was pressed.
  const Json pad = page_value(
      "(function(){var b=Array.from(document.querySelectorAll('#grid button')).find(function(x){"
      "return x.textContent==='Horn';});var r=b.getBoundingClientRect();"
      "window.zdzPad={x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2),el:b};"
      "window.zdzBoard=document.getElementById('panels').textContent;"
      "return {x:window.zdzPad.x,y:window.zdzPad.y};})()");
  ASSERT_TRUE(pad.is_object()) << pad.dump();
  const auto finger = [&](const char* type) {
    if (chromium_) return chromium_->pointer(type, pad["x"].get<int>(), pad["y"].get<int>());
    run(
        fmt::format("var p=window.zdzPad;var e=document.elementFromPoint(p.x,p.y)||document.body;"
                    "e.dispatchEvent(new PointerEvent('{}',{{pointerId:7,pointerType:'touch',isPrimary:true,"
                    "bubbles:true,cancelable:true,clientX:p.x,clientY:p.y}}));",
                    type));
  };
  finger("pointerdown");
  std::vector<std::string> phases;
  std::string token;
  const auto answer_step = [&](std::chrono::milliseconds limit) {
    auto step = next_action(limit);
    if (!step) return false;
    const Json& body = (*step)["body"]["hostRemote"];
    EXPECT_EQ(body["kind"], "sampler") << body.dump();
    EXPECT_EQ(body["controlId"], "horn");
    const std::string instance = body.value("cueInstance", "");
    const auto second = instance.find(':', 4);
    EXPECT_EQ(instance.rfind("pad:", 0), 0u) << instance;
    const std::string phase = instance.substr(4, second - 4);
    if (token.empty()) token = instance.substr(second + 1);
    EXPECT_EQ(instance.substr(second + 1), token);
    EXPECT_EQ(body["trigger"], phase == "end" ? "release" : "press");
    phases.push_back(phase);
    lan::answer_lan_request(*server_lan_, (*step)["id"].get<std::string>(), 200,
                            Json::parse(R"({"ok":true})"));
    return true;
  };
  ASSERT_TRUE(answer_step(10s));
  EXPECT_EQ(phases.front(), "begin");
  const int polls_at_begin = polls;
  // Held across at least three state polls, each of them a redraw.
  while (polls < polls_at_begin + 3 || phases.size() < 3) {
    ASSERT_TRUE(answer_step(10s)) << "the held pad stopped renewing after " << phases.size() << " steps";
  }
  for (std::size_t i = 1; i < phases.size(); ++i) EXPECT_EQ(phases[i], "renew");

  const Json lifted = page_value(
      "(function(){var p=window.zdzPad;var e=document.elementFromPoint(p.x,p.y);"
      "return {redrawn:document.getElementById('panels').textContent!==window.zdzBoard,"
      "text:e?e.textContent:null,held:!!e&&e.classList.contains('held')};})()");
  finger("pointerup");
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(lifted["redrawn"], true) << "the page was never redrawn while the pad was held: "
                                     << lifted.dump();
  EXPECT_EQ(lifted["text"], "Horn");
  EXPECT_EQ(lifted["held"], true) << lifted.dump();
  // A renew already on its way may still come; the end follows within one renew period.
  while (phases.back() != "end") {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        1500ms - (std::chrono::steady_clock::now() - released));
    ASSERT_GT(left.count(), 0) << "no end within one renew period of the release";
    ASSERT_TRUE(answer_step(left)) << "no end within one renew period of the release";
  }
  EXPECT_LE(std::chrono::steady_clock::now() - released, 1500ms);
  // Nothing more of that gesture.
  EXPECT_FALSE(next_action(2000ms));

  // A pointer the browser cancels ends a new gesture just as a lift does.
  run("window.addEventListener('pointerdown',function(e){window.zdzPointer=e.pointerId;},true);");
  phases.clear();
  token.clear();
  finger("pointerdown");
  ASSERT_TRUE(answer_step(10s));
  EXPECT_EQ(phases.front(), "begin");
  run("var p=window.zdzPad;var e=document.elementFromPoint(p.x,p.y)||document.body;"
      "e.dispatchEvent(new PointerEvent('pointercancel',{pointerId:window.zdzPointer,bubbles:true}));");
  const auto cancelled = std::chrono::steady_clock::now();
  while (phases.back() != "end") {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        1500ms - (std::chrono::steady_clock::now() - cancelled));
    ASSERT_GT(left.count(), 0) << "no end within one renew period of the cancel";
    ASSERT_TRUE(answer_step(left)) << "no end within one renew period of the cancel";
  }
  // The lift that follows belongs to no gesture any more.
  finger("pointerup");
  EXPECT_FALSE(next_action(1500ms));
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
