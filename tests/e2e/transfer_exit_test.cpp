// The desktop transfer's server through the built program's headless desktop: a quit
// stops it before the program says it exits, not only when the process goes away.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "support/program.hpp"
#include "support/trickle_server.hpp"

namespace zdz::e2e {
namespace {

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  ::close(fd);
  return connected;
}

TEST(TransferExit, AQuitClosesTheTransferPortBeforeTheExitLine) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  int id = 0;
  const auto call = [&](const std::string& cmd, Json args) {
    program.send(
        Json{{"op", "invoke"}, {"id", ++id}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    auto line = program.until("reply", id);
    EXPECT_TRUE(line) << program.diagnostics();
    return line ? *line : Json();
  };

  const Json prepared =
      call("native_transfer_prepare",
           {{"request", {{"items", Json::array({Json{{"url", "http://media.example/a.mp4"}}})}}}});
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  const Json connected = call("native_transfer_connect", Json::object());
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  const auto port = connected["value"]["port"].get<std::uint16_t>();
  ASSERT_TRUE(accepts_connections(port));

  program.send(Json{{"op", "quit"}});
  ASSERT_TRUE(program.until("exit")) << program.diagnostics();
  // The process may still be ending; its transfer server must already be gone.
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

// A download from a server that sends one byte a second would hold the exit for the
// five minutes the download may take: the quit ends it at once, its caller hears it was
// cancelled, and no partial file stays in the library.
TEST(TransferExit, AQuitEndsAStalledMediaDownloadAtOnce) {
  Home home;
  test_support::TrickleServer trickle;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  program.send(invoke_line(1, "native_media_download", {{"request", {{"url", trickle.url("/clip.mp4")}}}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trickle.sent() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(trickle.sent(), 2) << program.diagnostics();

  const auto asked = std::chrono::steady_clock::now();
  program.send(Json{{"op", "quit"}});
  std::optional<Json> reply;
  while (auto line = program.next(std::chrono::seconds(20))) {
    if (line->contains("reply") && (*line)["reply"] == 1) reply = line;
  }
  ASSERT_EQ(program.wait(std::chrono::seconds(20)), 0) << program.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  ASSERT_TRUE(reply) << program.diagnostics();
  EXPECT_EQ((*reply)["value"]["reason"], "cancelled") << reply->dump();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home.root / "Documents", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_NE(it->path().extension(), ".part") << it->path();
  }
}

}  // namespace
}  // namespace zdz::e2e
