// The video-player bridge over real loopback sockets: its once-only start, its answers,
// and peers that send garbage, too much, nothing, or go away mid-request.

#include "windows/video_bridge.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/http.hpp"
#include "support/idle_flood.hpp"
#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;

std::uint16_t port_of(const std::string& address) {
  auto colon = address.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

// Sends one request over loopback. A transport error is recorded as a test failure and an empty
// response is returned, so the caller's checks still run.
http::Response request(std::uint16_t port, const std::string& method, const std::string& target) {
  http::FetchRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  r.timeout = std::chrono::seconds(10);
  auto got = http::fetch(r);
  EXPECT_TRUE(got) << got.error();
  return got ? *got : http::Response{};
}

// A raw connection for peers that do not speak HTTP properly; reads are bounded.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is reported but does not stop the test; later sends and reads on the socket
    // then end at once.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without this limit a server that neither answers nor closes would hang the test. It applies
    // to each recv call.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() {
    // After reset() the descriptor is -1, so it is not closed a second time here.
    if (fd_ >= 0) ::close(fd_);
  }
  // One send call may take only part of the bytes, so it repeats from where the last one stopped.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the whole test program.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close first: that is its answer
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes or 5 s pass.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    // The loop ends on a clean close (0) or on a timeout or reset (-1). The count caps the answer
    // at 1000 reads of 4096 bytes, about 4 MB, in case the server never stops.
    for (int i = 0; i < 1000; ++i) {
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Closes with a reset instead of a clean end.
  void reset() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A desk whose app manages the given bridge, so the command under test and the test itself reach
// the same object.
struct BridgeDesk : WindowsDesk {
  // The base is built before the member, so with_bridge copies the pointer first and only then is
  // b moved into bridge.
  explicit BridgeDesk(std::shared_ptr<VideoBridge> b) : WindowsDesk(with_bridge(b)), bridge(std::move(b)) {
    open("main");
  }
  // Static, because it runs before the object exists. The lambda holds its own shared pointer,
  // which keeps the bridge alive until the app is configured.
  static DeskOptions with_bridge(const std::shared_ptr<VideoBridge>& b) {
    DeskOptions options;
    options.configure = [b](desktop::AppBuilder& builder) { builder.manage(b); };
    return options;
  }
  std::shared_ptr<VideoBridge> bridge;
};

TEST(VideoBridge, StartsOnceAndServesOnlyThePage) {
  // The script address is only compared as text in the page; this test loads nothing from it.
  BridgeDesk d(std::make_shared<VideoBridge>(VideoBridgeOptions{.api_script = "http://127.0.0.1:9/stub.js"}));
  Json first = d.ok("native_youtube_bridge_url");
  Json second = d.ok("native_youtube_bridge_url");
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(first, second);
  const std::string address = first.get<std::string>();
  // Rebuilding the address around the parsed port pins down everything else in it: scheme,
  // loopback host and path.
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port_of(address)) + "/youtube-player.html");
  const std::uint16_t port = port_of(address);

  // The query plays no part in finding the page, and the body below is the same page text whatever
  // the token or video.
  auto page = request(port, "GET", "/youtube-player.html?token=t&video=abcdefghijk");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(http::find_header(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, video_player_page("http://127.0.0.1:9/stub.js"));
  EXPECT_NE(page.body.find("\"http://127.0.0.1:9/stub.js\""), std::string::npos);
  EXPECT_EQ(request(port, "GET", "/youtube-player.html").status, 200);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Only GET on the exact path is served. HEAD gets the same 404 status but no text, since an
  // answer to HEAD carries no body.
  for (const Case& c : std::vector<Case>{{"GET", "/", "Not found"},
                                         {"GET", "/youtube-player.htm", "Not found"},
                                         {"GET", "/x/youtube-player.html", "Not found"},
                                         {"POST", "/youtube-player.html", "Not found"},
                                         {"HEAD", "/youtube-player.html", ""}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(port, c.method, c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(http::find_header(r.headers, "Content-Type"), "text/plain; charset=UTF-8");
  }
}

// A crowd of idle connections far past what the descriptors allow: the bridge keeps to
// its share, so the page is served at once and the program still opens its files.
TEST(VideoBridge, IdleConnectionsLockOutNeitherThePageNorTheProgram) {
  // A limit once lowered stays so: the bridge runs in a child process of the test.
  const std::string outcome = zdz::test_support::in_child_process([]() -> std::string {
    // The crowd is set up before the limit falls to 256, and the bridge starts under the lowered
    // limit.
    zdz::test_support::IdleFlood crowd(400);
    if (!zdz::test_support::lower_descriptor_limit(256)) return "the limit could not be lowered";
    VideoBridge bridge(VideoBridgeOptions{.api_script = "http://127.0.0.1:9/stub.js"});
    auto address = bridge.address();
    if (!address) return address.error();
    const std::uint16_t port = port_of(*address);
    const std::size_t connected = crowd.flood(port);
    // More than 300 open connections exceed the 256 descriptors this process may have; a smaller
    // crowd would not put the bridge under pressure.
    if (connected <= 300) return "only " + std::to_string(connected) + " connections were made";
    for (int i = 0; i < 5; ++i) {
      http::FetchRequest page;
      page.url = *address;
      // The timeout is longer than the one second allowed below, so a slow answer is reported as
      // slow and not as a failed fetch.
      page.timeout = std::chrono::seconds(5);
      const auto began = std::chrono::steady_clock::now();
      const auto answer = http::fetch(page);
      if (!answer) return "the page failed: " + answer.error();
      if (answer->status != 200) return "the page was answered " + std::to_string(answer->status);
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(1))
        return "the page took over a second";
    }
    std::vector<int> opened;
    std::string failed;
    // The files stay open until the loop ends, so the program needs 48 descriptors at once beside
    // those of the bridge.
    for (int i = 0; i < 48 && failed.empty(); ++i) {
      const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        failed = "the program's file " + std::to_string(i) + " did not open: " + std::strerror(errno);
      opened.push_back(fd);
    }
    for (const int fd : opened) ::close(fd);
    return failed;
  });
  // The child reports by text: empty means everything held, and otherwise the text says which step
  // failed.
  EXPECT_EQ(outcome, "");
}

TEST(VideoBridge, AFailedStartIsTheAnswerOfEveryCall) {
  VideoBridgeOptions options;
  // No server can listen on this text, so the start fails without depending on a port being taken.
  options.server.address = "not-an-address";
  BridgeDesk d(std::make_shared<VideoBridge>(options));
  std::string first = d.error("native_youtube_bridge_url");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(d.error("native_youtube_bridge_url"), first);
  // The bridge asked directly reports the failure too, not only the command.
  EXPECT_FALSE(d.bridge->address());
}

TEST(VideoBridge, BadPeersLoseOnlyTheirOwnConnection) {
  VideoBridge bridge;
  auto address = bridge.address();
  ASSERT_TRUE(address) << address.error();
  const std::uint16_t port = port_of(*address);
  // Each call opens a new connection and needs a 200, which shows that the peer before it harmed
  // nobody else.
  auto still_serves = [&] { EXPECT_EQ(request(port, "GET", "/youtube-player.html?after").status, 200); };

  {
    RawPeer garbage(port);
    garbage.send("\x01\x02 NOT HTTP AT ALL\r\n\r\n");
    // The blanks around the number match it as the status code of a response line.
    EXPECT_NE(garbage.read_all().find(" 400 "), std::string::npos);
  }
  still_serves();
  {
    RawPeer huge(port);
    // The padding alone is 65,536 bytes of header, and the server answers 431 instead of reading
    // on.
    huge.send("GET /youtube-player.html HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a') +
              "\r\n\r\n");
    EXPECT_NE(huge.read_all().find(" 431 "), std::string::npos);
  }
  still_serves();
  {
    // A peer that connects and says nothing does not hold up the others.
    RawPeer silent(port);
    // This one stops in the middle of the request line. Both peers are still connected while
    // still_serves runs.
    RawPeer half(port);
    half.send("GET /youtube-pl");
    still_serves();
    half.reset();
  }
  still_serves();
  {
    RawPeer slow(port);
    // A complete request whose sender resets before reading, so the server may be answering a
    // connection that is gone.
    slow.send("GET /youtube-player.html HTTP/1.1\r\nHost: x\r\n\r\n");
    slow.reset();
  }
  still_serves();
  // The same address at the end shows that the bridge kept its first server through all of this.
  EXPECT_EQ(bridge.address().value(), *address);
}

#ifdef ZDZ_NODE
TEST(VideoPlayerPage, ScriptBehavesAsItsMessageTablesSay) {
  ::zdz::test_support::TempDir dir;
  // The same address goes into the page and to the checking script, so the script can compare the
  // two.
  const std::string api = "http://127.0.0.1:7/iframe_api";
  ::zdz::test_support::put(dir / "page.html", video_player_page(api));
  // Error output is joined to normal output, so whatever the script prints ends up in the failure
  // message.
  std::string command = std::string(ZDZ_NODE) + " " + ZDZ_PLAYER_PAGE_CASES + " " +
                        (dir / "page.html").string() + " " + api + " 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, run)) output += buffer;
  // The output is read to its end before pclose waits for the script, so the script cannot block
  // on a full pipe. A result of 0 means it ran and exited cleanly.
  EXPECT_EQ(::pclose(run), 0) << output;
  EXPECT_EQ(output, "");
}
#endif

}  // namespace
}  // namespace zdz::windows
