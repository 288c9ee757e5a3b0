// The player and host pages in a real WebKitGTK window, loaded from the real LAN server.
// The test is the Producer: it answers every relayed request itself. A small proxy of
// the test stands between the page and the server, so a request can be lost or held on
// the way.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop_gtk/page_fixture.hpp"
#include "lan/lan_server.hpp"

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
    pair->client.async_read_some(asio::buffer(pair->up), [this, pair](boost::system::error_code ec, std::size_t n) {
      if (ec) return close(pair);
      {
        std::lock_guard lock(mutex_);
        const std::string_view chunk(pair->up.data(), n);
        if (chunk.rfind("GET ", 0) == 0 || chunk.rfind("POST ", 0) == 0) {
          request_lines_.emplace_back(chunk.substr(0, chunk.find('\r')));
        }
        if (!needle_.empty() && std::string_view(pair->up.data(), n).find(needle_) != std::string_view::npos) {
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
    pair->server.async_read_some(asio::buffer(pair->down), [this, pair](boost::system::error_code ec, std::size_t n) {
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
              lan::answer_lan_request(*server_lan_, payload["id"].get<std::string>(), paired_ ? 200 : 401,
                                      paired_ ? host_state_ : Json::parse(R"({"error":"Pair again"})"));
            } else if (body.value("action", "") == "status") {
              ++status_reads_;
              last_status_ = body;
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
                  << status_reads_ << " status reads, at " << windows_.front()->url();
    return false;
  }
  // The text and visibility of an element, read from inside the page. A read that went
  // to a document being replaced never reports; each read carries its number so a late
  // one is told apart.
  Json read_page(const std::string& id) {
    const std::size_t asked = ++asked_;
    windows_.front()->eval(fmt::format(
        "(function(){{var e=document.getElementById('{}');"
        "window.webkit.messageHandlers.zdz.postMessage(JSON.stringify({{cmd:'report',args:{{value:"
        "{{read:{},text:e?e.textContent:null,hidden:e?e.hidden:null}}}}}}));}})();",
        id, asked));
    for (;;) {
      Json seen = report(reports_ + 1, 5s);
      if (seen.is_null()) return seen;
      ++reports_;
      if (seen["read"] == asked) return seen;
    }
  }
  // Opens the player page and waits until its script has asked for the status.
  void open_player() {
    open(page_url());
    while (status_reads_ == 0 && next_action(10s)) {
    }
    ASSERT_GT(status_reads_, 0);
  }
  void run(const std::string& script) { windows_.front()->eval(script); }

  std::shared_ptr<lan::LanServerShared> server_lan_;
  std::unique_ptr<Proxy> proxy_;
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
  EXPECT_TRUE(until_text("message", "Your input is saved on this phone. Tap retry to confirm the same submission."));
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
  EXPECT_NE(lost.find(fmt::format("\"clientSentAt\":{}", body["clientSentAt"].dump())), std::string::npos) << lost;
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
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return b.textContent==='Fire';}).click();");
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
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return b.textContent==='Fire';}).click();");
  EXPECT_TRUE(until_text("message", "Producer has not confirmed this press. Check the board before pressing again."));
  EXPECT_EQ(proxy_->dropped(), 2);
  EXPECT_FALSE(next_action(500ms));

  // A refused press says so; a 401 ends the pairing.
  run("Array.from(document.querySelectorAll('#grid button')).find(function(b){return b.textContent==='Fire';}).click();");
  pressed = next_action();
  ASSERT_TRUE(pressed);
  EXPECT_NE((*pressed)["body"]["hostRemote"]["requestId"], request_id);
  lan::answer_lan_request(*server_lan_, (*pressed)["id"].get<std::string>(), 409, Json::object());
  EXPECT_TRUE(until_text("message", "Producer refused that press. Nothing was fired."));
  paired_ = false;
  EXPECT_TRUE(until_text("message", "Producer ended this pairing. Enter a new code."));
  EXPECT_EQ(read_page("pair")["hidden"], false);
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
