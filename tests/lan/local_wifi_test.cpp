/*
 * Runs the Local Wi-Fi commands through a fake desktop with two windows and checks their replies,
 * the status events they emit and real HTTP traffic on loopback. Calls travel from the fixture's
 * desktop through the command table to the native handlers, which work on one shared state that
 * the fixture also holds, so tests can poison its lock, bump its revision or reach its server.
 * Emitted events pile up for the life of a desktop, so tests look at the last status or compare
 * counts around a step. The last test needs no desktop and checks only how a status is written as
 * JSON.
 */
#include "lan/local_wifi.hpp"
#include <gtest/gtest.h>

#include "core_http/http_fixture.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "lan/lan_messages.hpp"
#include "support/wait.hpp"

namespace zdz::lan {
namespace {

using desktop::fake::CallAs;
using http::testing::RawConnection;

// True means the name was in the table, not that the command succeeded: a refusal still counts as
// handled, and tests read it from the invoke reply.
bool lan_commands(desktop::CommandCall& call) {
  static const std::map<std::string, desktop::Reply (*)(desktop::CommandCall&)> kCommands = {
      {"native_lan_start", &native_lan_start},
      {"native_lan_stop", &native_lan_stop},
      {"native_lan_status", &native_lan_status},
      {"native_lan_reply", &native_lan_reply},
      {"native_lan_select_address", &native_lan_select_address},
  };
  auto found = kCommands.find(call.name());
  if (found == kCommands.end()) return false;
  (void)found->second(call);
  return true;
}

struct WifiDesk {
  explicit WifiDesk(std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.5", "172.16.0.9"}) {
    LocalWifiEnv env;
    // Captured by value because the function is kept in the environment after the constructor's
    // parameter is gone.
    env.discover = [addresses] { return addresses; };
    env.listen_address = "127.0.0.1";
    state = std::make_shared<LocalWifiState>(env);
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{"com.example.test", "Zideruduzu", "0.2.496", {}});
    b.manage(state);
    b.invoke_handler(lan_commands);
    auto started = desktop::fake::FakeDesktop::start(std::move(b));
    EXPECT_TRUE(started) << started.error();
    desk = std::move(*started);
    EXPECT_TRUE(desk->create_window(desktop::WindowConfig{}));
    desktop::WindowConfig viewer;
    // This second window is the caller that main-window-only commands must refuse.
    viewer.label = "viewer-1";
    EXPECT_TRUE(desk->create_window(viewer));
  }
  ~WifiDesk() {
    // The desktop goes first, while the fixture still holds its share of the state, so tearing
    // down the app never drops the last reference.
    desk.reset();
    state.reset();
  }

  desktop::InvokeReply call(const std::string& command, Json args = Json::object(), CallAs as = {}) {
    return desk->invoke(command, std::move(args), std::move(as));
  }
  // A refusal is recorded as a test failure but does not stop the test; the error value is then
  // returned in place of a status.
  Json start(Json request) {
    Json args = Json::object();
    args["request"] = std::move(request);
    auto reply = call("native_lan_start", args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  // The whole history since the desktop was made, in the backend's order, with other events such
  // as relayed phone requests left out.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& e : desk->backend().emits()) {
      if (e.event == kLocalWifiStatusEvent) out.push_back(e.payload);
    }
    return out;
  }

  std::shared_ptr<LocalWifiState> state;
  std::unique_ptr<desktop::fake::FakeDesktop> desk;
};

Json request_of(std::string_view text) {
  Json args = Json::object();
  args["request"] = Json::parse(text);
  return args;
}

// Each refused case breaks more than one rule where it can, so the error shows which check ran
// first: arguments, then the calling window, then the show id. A viewer sending an empty id is
// told to use the main window, while the main window sending the same is told to choose a show.
// Port 70000 fails with the arguments because it is above 65535.
TEST(LocalWifi, StartChecksInTheirOrder) {
  WifiDesk wifi;
  const CallAs viewer{.webview = "viewer-1"};
  const struct {
    Json args;
    CallAs as;
    std::string error_start;
  } cases[] = {
      {Json::object(), viewer, "invalid args `request` for command `native_lan_start`"},
      {request_of(R"({"sessionId":"s","port":70000})"), {}, "invalid args `request`"},
      {request_of(R"({"sessionId":"s"})"), viewer, std::string(kUseMainWindow)},
      {request_of(R"({"sessionId":""})"), viewer, std::string(kUseMainWindow)},
      {request_of(R"({"sessionId":""})"), {}, std::string(kChooseShowFirst)},
  };
  for (const auto& c : cases) {
    auto reply = wifi.call("native_lan_start", c.args, c.as);
    ASSERT_FALSE(reply.ok) << c.args.dump();
    // Finding the prefix at position 0 means "starts with"; argument errors may carry further
    // detail after it.
    EXPECT_EQ(reply.value.get<std::string>().rfind(c.error_start, 0), 0u) << reply.value.dump();
  }
  EXPECT_TRUE(wifi.statuses().empty());
  // Reading the status is open to the viewer window too, unlike starting and stopping.
  EXPECT_EQ(wifi.call("native_lan_status", {}, viewer).value, stopped_local_wifi_status());

  // White space is a show id; port 0 reports the port the system chose.
  const Json status = wifi.start(Json::parse(R"({"sessionId":" show 1 ","port":0})"));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["sessionId"], " show 1 ");
  EXPECT_GT(status["port"].get<int>(), 0);
  EXPECT_EQ(status["addresses"], Json::parse(R"(["192.168.1.20","10.0.0.5","172.16.0.9"])"));
  // Walks the keys as stored, so their order is pinned as well as their values.
  EXPECT_EQ(std::vector<std::string>({"running", "sessionId", "port", "addresses"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : status.items()) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(wifi.statuses().back(), status);

  auto again = wifi.call("native_lan_start", request_of(R"({"sessionId":"other","port":0})"));
  EXPECT_EQ(again.value, kStopCurrentShowFirst);
  // The empty id is reported even while a show is running, so that check comes before the one for
  // a running show.
  auto empty = wifi.call("native_lan_start", request_of(R"({"sessionId":"","port":0})"));
  EXPECT_EQ(empty.value, kChooseShowFirst);
  // Neither refused start disturbed the running show.
  EXPECT_EQ(wifi.call("native_lan_status", {}, viewer).value, status);

  const auto stopped = wifi.call("native_lan_stop");
  EXPECT_EQ(stopped.value, stopped_local_wifi_status());
  EXPECT_EQ(wifi.statuses().back(), stopped_local_wifi_status());
  // Stopping with nothing running still answers and emits.
  const auto before = wifi.statuses().size();
  EXPECT_EQ(wifi.call("native_lan_stop").value, stopped_local_wifi_status());
  EXPECT_EQ(wifi.statuses().size(), before + 1);
  EXPECT_EQ(wifi.call("native_lan_stop", {}, viewer).value, kUseMainWindow);
}

TEST(LocalWifi, FailedStartsLeaveTheStatusEmpty) {
  {
    WifiDesk wifi(std::vector<std::string>{});
    auto reply = wifi.call("native_lan_start", request_of(R"({"sessionId":"s","port":0})"));
    EXPECT_EQ(reply.value, kNoRouterAddress);
    EXPECT_EQ(wifi.call("native_lan_status").value, stopped_local_wifi_status());
  }
  {
    // The two desktops have separate states, so the second start gets past the running-show check
    // and fails on the occupied port itself.
    WifiDesk holder;
    const Json held = holder.start(Json::parse(R"({"sessionId":"s","port":0})"));
    WifiDesk wifi;
    auto reply =
        wifi.call("native_lan_start",
                  request_of(fmt::format(R"({{"sessionId":"s","port":{}}})", held["port"].get<int>())));
    EXPECT_EQ(reply.value.get<std::string>().rfind(
                  fmt::format("Cannot open Local Wi-Fi port {}: ", held["port"].get<int>()), 0),
              0u)
        << reply.value.dump();
    EXPECT_EQ(wifi.call("native_lan_status").value, stopped_local_wifi_status());
    // A start that fails to open its port emits nothing, not even a stopped status.
    EXPECT_TRUE(wifi.statuses().empty());
  }
  {
    WifiDesk wifi;
    wifi.state->lock_for_tests().poison();
    for (const char* command :
         {"native_lan_start", "native_lan_stop", "native_lan_reply", "native_lan_select_address"}) {
      // Each command gets well-formed arguments, so the lock is the only thing left to refuse it.
      Json args = Json::object();
      if (std::string_view(command) == "native_lan_start") args = request_of(R"({"sessionId":"s","port":0})");
      if (std::string_view(command) == "native_lan_reply")
        args = request_of(R"({"id":"x","status":200,"data":1})");
      if (std::string_view(command) == "native_lan_select_address")
        args = request_of(R"({"address":"10.0.0.5"})");
      EXPECT_EQ(wifi.call(command, args).value, kLockFailed) << command;
    }
    // The status is still read, and the close-time stop still emits.
    EXPECT_EQ(wifi.call("native_lan_status").value, stopped_local_wifi_status());
    stop_local_wifi(wifi.desk->app());
    EXPECT_EQ(wifi.statuses().back(), stopped_local_wifi_status());
  }
}

// Selecting swaps the chosen address with the first instead of moving it to the front: from 1, 2,
// 3, choosing 3 gives 3, 2, 1, where a move would give 3, 1, 2. The steps build on each other, and
// choosing the address already in front changes nothing yet still emits a status.
TEST(LocalWifi, SelectExchangesWithTheFirst) {
  WifiDesk wifi({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(wifi.call("native_lan_select_address", request_of(R"({"address":"10.0.0.1"})")).value,
            kLocalWifiStopped);
  wifi.start(Json::parse(R"({"sessionId":"s","port":0})"));
  const struct {
    const char* address;
    const char* order;
  } steps[] = {
      {"10.0.0.3", R"(["10.0.0.3","10.0.0.2","10.0.0.1"])"},
      {"10.0.0.3", R"(["10.0.0.3","10.0.0.2","10.0.0.1"])"},
      {"10.0.0.1", R"(["10.0.0.1","10.0.0.2","10.0.0.3"])"},
  };
  for (const auto& step : steps) {
    const auto before = wifi.statuses().size();
    auto reply = wifi.call("native_lan_select_address",
                           request_of(fmt::format(R"({{"address":"{}"}})", step.address)));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["addresses"], Json::parse(step.order));
    EXPECT_EQ(wifi.statuses().size(), before + 1);
  }
  EXPECT_EQ(wifi.call("native_lan_select_address", request_of(R"({"address":"10.0.0.9"})")).value,
            kChooseAvailableAddress);
  // The address must match exactly; a leading space is not trimmed.
  EXPECT_EQ(wifi.call("native_lan_select_address", request_of(R"({"address":" 10.0.0.2"})")).value,
            kChooseAvailableAddress);
}

TEST(LocalWifi, RelayBumpAndCloseTimeStop) {
  WifiDesk wifi;
  // A reply for an unknown id is accepted quietly, even with no server running.
  EXPECT_TRUE(wifi.call("native_lan_reply", request_of(R"({"id":"x:1","status":200,"data":1})")).ok);
  wifi.state->bump_revision();  // nothing recorded: nothing happens
  const Json status = wifi.start(Json::parse(R"({"sessionId":"s","port":0})"));
  const auto port = static_cast<std::uint16_t>(status["port"].get<int>());
  const std::string host = fmt::format("127.0.0.1:{}", port);

  RawConnection phone(port);
  phone.send(
      fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{{}}",
                  host));
  Json relay;
  // The phone's request stays open while its event goes to the main window, so the test polls for
  // that event before it can answer with the same id.
  test_support::wait_until(
      [&] {
        for (const auto& e : wifi.desk->backend().emits()) {
          if (e.event == kLanRequestEvent) {
            EXPECT_EQ(e.target, "main");
            relay = e.payload;
          }
        }
        return !relay.is_null();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  ASSERT_TRUE(relay.is_object());
  Json reply = Json::object();
  reply["id"] = relay["id"];
  reply["status"] = 200;
  reply["data"] = Json::parse(R"({"ok":true})");
  Json args = Json::object();
  args["request"] = reply;
  // The viewer's refused attempt leaves the request pending, so the main window's reply just after
  // it still reaches the phone.
  EXPECT_EQ(wifi.call("native_lan_reply", args, CallAs{.webview = "viewer-1"}).value, kUseMainWindow);
  EXPECT_TRUE(wifi.call("native_lan_reply", args).ok);
  EXPECT_EQ(phone.read_response().body(), R"({"ok":true})");
  EXPECT_TRUE(wifi.call("native_lan_reply", args).ok);  // already answered: nothing

  RawConnection waiting(port);
  waiting.send(fmt::format("GET /events?after=1 HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  // The bump made before the start did not count, so this one goes from 1 to 2. The answer is the
  // same whether the bump lands before or after the request arrives.
  wifi.state->bump_revision();
  EXPECT_EQ(waiting.read_response().body(), R"({"revision":2})");

  RawConnection parked(port);
  parked.send(fmt::format("GET /events?after=2 HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  const auto server = wifi.state->server_for_tests();
  ASSERT_TRUE(server);
  // Revision 2 is current, so this request is held. Stopping before it is counted as waiting would
  // not test how held requests are ended.
  test_support::wait_until([&] { return server->waiting() != 0; }, std::chrono::seconds(2),
                           std::chrono::milliseconds(2));
  ASSERT_EQ(server->waiting(), 1u);
  stop_local_wifi(wifi.desk->app());
  const auto last = parked.read_response();
  EXPECT_EQ(last.result_int(), 503u);
  EXPECT_EQ(last.body(), R"({"error":"Local Wi-Fi stopped"})");
  EXPECT_EQ(wifi.statuses().back(), stopped_local_wifi_status());
}

TEST(LocalWifi, TheStatusIsWrittenInItsOrder) {
  LocalWifiStatus status;
  status.running = true;
  status.session_id = "s1";
  status.port = 8787;
  status.addresses = {"192.168.1.5", "10.0.0.2"};
  EXPECT_EQ(json::write_compact(status.to_json()),
            R"({"running":true,"sessionId":"s1","port":8787,"addresses":["192.168.1.5","10.0.0.2"]})");
  // With no show, the id and port are written as null, not as an empty string and 0.
  EXPECT_EQ(json::write_compact(LocalWifiStatus{}.to_json()),
            R"({"running":false,"sessionId":null,"port":null,"addresses":[]})");
}

}  // namespace
}  // namespace zdz::lan
