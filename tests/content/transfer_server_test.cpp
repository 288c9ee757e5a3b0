// The transfer server over loopback with real HTTP clients: the code and Host rules,
// the manifest, items whole and by range, the posted status, changed files, and
// clients that misbehave beside the right one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "content/messages.hpp"
#include "content/transfer_state.hpp"
#include "content_desk.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"

namespace zdz::content::testing {
namespace {

// Gives the same class for any path, so these tests do not depend on the real classification
// rules.
ItemClass review(const std::string&) { return {"general", "videos", "review"}; }

// Three files on disk and the transfer built from them. The members initialise in order: root
// needs dir, and the constructor body needs root and big. The transfer records the files as they
// are at construction, so a test that changes one afterwards makes it differ from the manifest.
struct Served {
  test_support::TempDir dir{"zdz-transfer"};
  // Resolved first, so that a temporary folder reached through a link does not put a link into the
  // source paths.
  fs::path root = fs::canonical(dir.path());
  std::string big = [] {
    std::string bytes(300000, '\0');
    // The pattern repeats after 251 bytes and no value occurs twice within one period, so a range
    // that starts one byte off gives different content. Byte 10 is 70, byte 11 is 77, and byte 36
    // is 252 % 251 = 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
  }();
  std::shared_ptr<const PreparedTransfer> transfer;

  Served() {
    test_support::put_making_folders(root / "media/Speed Stack/intro.mp4", big);
    test_support::put_making_folders(root / "media/board.png", "png bytes");
    test_support::put_making_folders(root / "outside/notes.json", "{}");
    // The order here is the order of the manifest's items. The tests rely on it: 0 is the large
    // video, 1 the board, 2 the file outside the media root.
    std::vector<TransferSource> sources = {
        {root / "media/Speed Stack/intro.mp4", TransferSource::Origin::kMediaRoot, "intro.mp4", {}},
        {root / "media/board.png", TransferSource::Origin::kMediaRoot, "board.png", {}},
        {root / "outside/notes.json", TransferSource::Origin::kExternal, "notes.json", {}},
    };
    auto built = build_transfer(files::real_file_ops(), root / "media", sources, "show", "1.2.3", review);
    EXPECT_TRUE(built) << built.error();
    transfer = std::make_shared<const PreparedTransfer>(std::move(*built));
  }
};

// A client that holds what a connect answer gives, the port and the code, and sends the code with
// each request unless told otherwise.
struct Client {
  std::uint16_t port;
  std::string code;

  // Without a host the HTTP client sets its own Host header. Without code_given the right code is
  // sent, while an empty string counts as given and sends a bearer header with no code in it.
  http::Response request(const std::string& method, const std::string& path, http::Headers extra = {},
                         std::string body = {}, std::optional<std::string> host = std::nullopt,
                         std::optional<std::string> code_given = std::nullopt) const {
    http::FetchRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    r.ignore_proxy = true;
    r.timeout = std::chrono::seconds(10);
    r.headers = std::move(extra);
    r.headers.emplace_back("Authorization", "Bearer " + code_given.value_or(code));
    if (host) r.headers.emplace_back("Host", *host);
    r.body = std::move(body);
    auto answer = http::fetch(r);
    EXPECT_TRUE(answer) << answer.error();
    // Status 0 equals no status a test expects, so a failed exchange shows up as a failed
    // comparison in the caller as well.
    return answer ? *answer : http::Response{0, {}, {}, {}};
  }
};

// A missing header and an empty one both read as an empty string here.
std::string header(const http::Response& r, std::string_view name) {
  auto v = http::find_header(r.headers, name);
  return v ? std::string(*v) : std::string();
}

class TransferServer : public ::testing::Test {
 protected:
  // The same order as a real preparation: begin_prepare takes the busy mark, end_prepare stores
  // the transfer and gives the mark back, and connect then has a manifest to serve. Connecting
  // before end_prepare would leave it none.
  void SetUp() override {
    ASSERT_TRUE(state_.begin_prepare());
    state_.end_prepare(served_.transfer);
    auto answer = state_.connect();
    ASSERT_TRUE(answer) << answer.error();
    connect_ = *answer;
    client_ = Client{connect_["port"].get<std::uint16_t>(), connect_["code"].get<std::string>()};
  }
  const Json& item(std::size_t i) const { return served_.transfer->manifest["items"][i]; }
  std::string item_url(std::size_t i) const { return "/v1/items/" + item(i)["id"].get<std::string>(); }

  // Declared before state_, so state_ is destroyed first, while the served files still exist.
  Served served_;
  TransferState state_;
  Json connect_;
  Client client_{};
};

TEST_F(TransferServer, TheConnectAnswerAndTheManifest) {
  EXPECT_EQ(connect_["state"], "waiting");
  EXPECT_EQ(connect_["message"], kConnectWaiting);
  const std::string code = connect_["code"];
  // 64 lower-case hex digits carry 32 bytes.
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(connect_["url"], fmt::format("http://127.0.0.1:{}/", client_.port));
  // Until a client posts a status, status() repeats the whole connect answer, with address and
  // code.
  EXPECT_EQ(state_.status().value(), connect_);

  const http::Response manifest = client_.request("GET", "/v1/manifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_TRUE(json::equal(json::parse(manifest.body).value(), served_.transfer->manifest));
  const Json& items = served_.transfer->manifest["items"];
  ASSERT_EQ(items.size(), 3u);
  // A file of the media root keeps its path relative to that root, while one from elsewhere goes
  // under External/ with its bare name.
  EXPECT_EQ(items[0]["path"], "Speed Stack/intro.mp4");
  EXPECT_EQ(items[0]["id"], crypto::sha256_hex("Speed Stack/intro.mp4"));
  EXPECT_EQ(items[0]["sha256"], crypto::sha256_hex(served_.big));
  EXPECT_EQ(items[0]["size"], served_.big.size());
  EXPECT_EQ(items[2]["path"], "External/notes.json");
}

TEST_F(TransferServer, ItemsWholeAndByOneRange) {
  const http::Response whole = client_.request("GET", item_url(0));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, served_.big);

  struct Case {
    const char* range;
    int status;
    // The part of the file the body must hold. A 416 answer is not compared with it, so its cases
    // leave both at zero.
    std::uint64_t start, length;
  };
  const std::uint64_t size = served_.big.size();
  // Both ends of a range are inclusive, so 10-19 is ten bytes. An end past the file is cut back:
  // 299999-400000 leaves one byte. A start at 300000 is already past the last byte, and a suffix
  // of zero bytes selects nothing, so both are 416. An unknown unit is ignored and the whole file
  // sent.
  const std::vector<Case> cases = {
      {"bytes=10-19", 206, 10, 10},    {"bytes=299990-", 206, 299990, 10},
      {"bytes=-5", 206, size - 5, 5},  {"bytes=299999-400000", 206, 299999, 1},
      {"bytes=300000-", 416, 0, 0},    {"bytes=-0", 416, 0, 0},
      {"bytes=0-1,5-6", 200, 0, size},  // several ranges: the whole file
      {"items=0-1", 200, 0, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const http::Response r = client_.request("GET", item_url(0), {{"Range", c.range}});
    ASSERT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(header(r, "Content-Range"), fmt::format("bytes */{}", size));
      continue;
    }
    EXPECT_EQ(r.body, served_.big.substr(c.start, c.length));
    if (c.status == 206) {
      // The header names the last byte, not the one after it: start 10 and length 10 give 10-19.
      EXPECT_EQ(header(r, "Content-Range"),
                fmt::format("bytes {}-{}/{}", c.start, c.start + c.length - 1, size));
    }
  }
}

TEST_F(TransferServer, CodeHostPathAndMethodRules) {
  struct Case {
    const char* what;
    std::string method, path;
    // An empty optional means the right value: the client's own Host header, or the code from the
    // connect answer.
    std::optional<std::string> host, code;
    int status;
  };
  const std::string right_host = fmt::format("127.0.0.1:{}", client_.port);
  std::string wrong_code = client_.code;
  // Changes just the last digit. The length and the first 63 digits still match, so a comparison
  // that stops early would let it through.
  wrong_code.back() = wrong_code.back() == 'a' ? 'b' : 'a';
  // The cases fix the order of the checks. A wrong Host gives 403 even when the code is wrong too,
  // so the Host is judged first. Path and method are tested with the right host and code, giving
  // 404 for an unknown path and 405 for a known one with the wrong method.
  const std::vector<Case> cases = {
      {"wrong code", "GET", "/v1/manifest", std::nullopt, wrong_code, 401},
      {"short code", "GET", "/v1/manifest", std::nullopt, client_.code.substr(1), 401},
      {"empty code", "GET", "/v1/manifest", std::nullopt, std::string(), 401},
      {"a name for the host", "GET", "/v1/manifest", fmt::format("localhost:{}", client_.port), std::nullopt,
       403},
      {"another port", "GET", "/v1/manifest", "127.0.0.1:1", std::nullopt, 403},
      {"host before code", "GET", "/v1/manifest", "evil.example", wrong_code, 403},
      {"unknown path", "GET", "/v1/other", right_host, std::nullopt, 404},
      {"unknown item", "GET", "/v1/items/" + std::string(64, 'f'), right_host, std::nullopt, 404},
      {"a path below an item", "GET", item_url(0) + "/x", right_host, std::nullopt, 404},
      {"post the manifest", "POST", "/v1/manifest", right_host, std::nullopt, 405},
      {"delete an item", "DELETE", item_url(0), right_host, std::nullopt, 405},
      {"get the status", "GET", "/v1/status", right_host, std::nullopt, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = client_.request(c.method, c.path, {}, {}, c.host, c.code);
    EXPECT_EQ(r.status, c.status);
    // A client refused for its code or host must not learn file names. The first item's path
    // contains intro, so the word would show if any of the manifest slipped into the answer.
    if (c.status >= 401 && c.status <= 403) {
      EXPECT_EQ(r.body.find("intro"), std::string::npos);
    }
  }
}

TEST_F(TransferServer, APreflightNamesTheOriginAndPrivateNetwork) {
  // Built by hand because Client::request would add the code. Browsers send a preflight without
  // the Authorization header, so the server has to answer it without one.
  http::FetchRequest r;
  r.method = "OPTIONS";
  r.url = fmt::format("http://127.0.0.1:{}/v1/manifest", client_.port);
  r.ignore_proxy = true;
  r.headers = {{"Origin", "https://manager.example"},
               {"Access-Control-Request-Method", "GET"},
               {"Access-Control-Request-Private-Network", "true"}};
  auto answer = http::fetch(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), "https://manager.example");
  EXPECT_EQ(header(*answer, "Access-Control-Allow-Private-Network"), "true");
  // Searched for rather than compared, since the header may list further names. Without this one a
  // browser would not send the code with the real request.
  EXPECT_NE(header(*answer, "Access-Control-Allow-Headers").find("Authorization"), std::string::npos);

  // The real answer needs the origin as well as the preflight, or the browser keeps the body from
  // the page.
  const http::Response manifest =
      client_.request("GET", "/v1/manifest", {{"Origin", "https://manager.example"}});
  EXPECT_EQ(header(manifest, "Access-Control-Allow-Origin"), "https://manager.example");
}

TEST_F(TransferServer, APostedStatusIsKeptAndBadOnesAreRefused) {
  const Json posted = {{"state", "receiving"}, {"done", 3}, {"total", 9}};
  EXPECT_EQ(
      client_.request("POST", "/v1/status", {{"Content-Type", "application/json"}}, posted.dump()).status,
      204);
  // The posted object replaces the connect answer as a whole, including members the server has no
  // rule for, such as done and total.
  EXPECT_TRUE(json::equal(state_.status().value(), posted));
  struct Case {
    std::string body;
    int status;
  };
  // In turn: not an object, a state that is no string, no state at all, and JSON cut short. In the
  // last case the padding alone is as long as the limit, so the body exceeds it whatever the
  // limit's value.
  const std::vector<Case> cases = {
      {"[1]", 400},
      {"{\"state\":1}", 400},
      {"{\"done\":1}", 400},
      {"{\"state\":", 400},
      {"{\"state\":\"x\",\"pad\":\"" + std::string(kMaxStatusBytes, 'p') + "\"}", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    EXPECT_EQ(client_.request("POST", "/v1/status", {}, c.body).status, c.status);
  }
  // A refused post must leave the last good status in place, neither clearing it nor storing part
  // of it.
  EXPECT_TRUE(json::equal(state_.status().value(), posted));
}

TEST_F(TransferServer, AFileThatChangedOrBecameALinkIsRefused) {
  const fs::path board = served_.root / "media/board.png";
  test_support::put(board, "PNG BYTES");  // same size, new time
  EXPECT_EQ(client_.request("GET", item_url(1)).status, 409);
  fs::remove(board);
  // The link points to a file the transfer itself offers under another id. It must still be
  // refused, as the path no longer names the file that was prepared.
  fs::create_symlink(served_.root / "outside/notes.json", board);
  EXPECT_EQ(client_.request("GET", item_url(1)).status, 409);
  fs::remove(board);
  // A deleted file also gives 409 and not 404, because its id is still in the manifest.
  EXPECT_EQ(client_.request("GET", item_url(1)).status, 409);
  // One changed file does not spoil the others: the untouched video still comes whole.
  EXPECT_EQ(client_.request("GET", item_url(0)).body, served_.big);
}

// A plain socket, since an HTTP client would not send half a request or leave an answer unread.
// The caller closes the descriptor.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST_F(TransferServer, SlowAndBrokenClientsDoNotKeepTheRightOneOut) {
  std::vector<int> sockets;
  // By i % 3 the eight sockets become three unfinished heads (0, 3, 6), three readers that ask for
  // the large item and never read it (1, 4, 7), and two that send garbage (2, 5).
  for (int i = 0; i < 8; ++i) {
    const int fd = raw_connect(client_.port);
    // Half a request head, never finished; a slow reader of a large item; garbage.
    const std::string half = "GET /v1/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string item =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", item_url(0),
                    client_.port, client_.code);
    // The last choice is a temporary, so the whole expression gives a temporary string. Binding it
    // to a const reference keeps it alive until the end of this pass.
    const std::string& text = i % 3 == 0 ? half : i % 3 == 1 ? item : std::string("\x01\x02garbage\r\n\r\n");
    // The server may already have closed the connection. MSG_NOSIGNAL makes that an error of send
    // instead of a SIGPIPE that would end the test process.
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    sockets.push_back(fd);
  }
  // All eight sockets are still open during these requests. The client's ten-second timeout turns
  // a server blocked by them into a failure rather than a hang.
  for (int i = 0; i < 5; ++i) {
    const http::Response r = client_.request("GET", item_url(0));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), served_.big.size());
  }
  for (int fd : sockets) ::close(fd);
}

TEST_F(TransferServer, DisconnectClosesThePortAndKeepsTheManifest) {
  ASSERT_TRUE(state_.disconnect());
  EXPECT_EQ(state_.status().value(), (Json{{"state", "disconnected"}}));
  http::FetchRequest r;
  r.url = fmt::format("http://127.0.0.1:{}/v1/manifest", client_.port);
  r.ignore_proxy = true;
  r.timeout = std::chrono::seconds(5);
  // No code is sent, so even a 401 would be an answer here. The fetch itself has to fail, which
  // shows that nobody listens on the port any more.
  EXPECT_FALSE(http::fetch(r));

  // Connecting again needs no new preparation, because disconnect drops the server but not the
  // manifest. The code is new each time.
  auto again = state_.connect();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["code"], client_.code);
  Client second{(*again)["port"].get<std::uint16_t>(), (*again)["code"].get<std::string>()};
  EXPECT_EQ(second.request("GET", "/v1/manifest").status, 200);
  // A second connect replaces the running server: the old code no longer works.
  auto third = state_.connect();
  ASSERT_TRUE(third);
  // Takes the new port with the old code. With the old port the request could fail for that reason
  // alone and would say nothing about the code.
  Client stale{(*third)["port"].get<std::uint16_t>(), second.code};
  EXPECT_EQ(stale.request("GET", "/v1/manifest").status, 401);
}

TEST(TransferStateRules, NoManifestBusyAndPoisoned) {
  TransferState state;
  EXPECT_EQ(state.connect().error(), kScanBeforeConnecting);
  EXPECT_EQ(state.status().value(), (Json{{"state", "disconnected"}}));
  ASSERT_TRUE(state.begin_prepare());
  EXPECT_EQ(state.begin_prepare().error(), kTransferIsBusy);
  // A null transfer reports failure. It still gives the busy mark back, which is why the next
  // begin_prepare below succeeds.
  state.end_prepare(nullptr);
  EXPECT_EQ(state.connect().error(), kScanBeforeConnecting);  // a failed preparation keeps nothing new

  Served served;
  ASSERT_TRUE(state.begin_prepare());
  state.end_prepare(served.transfer);
  ASSERT_TRUE(state.connect());
  EXPECT_EQ(state.begin_prepare().error(), kTransferIsBusy);  // while the server runs
  ASSERT_TRUE(state.disconnect());
  ASSERT_TRUE(state.begin_prepare());
  state.end_prepare(nullptr);

  // From here on all three calls report the same error instead of throwing or reading the state as
  // disconnected.
  state.poison_for_test();
  EXPECT_EQ(state.connect().error(), kTransferBusy);
  EXPECT_EQ(state.disconnect().error(), kTransferBusy);
  EXPECT_EQ(state.status().error(), kTransferBusy);
}

// The commands reach the application's one transfer, which ends with the application.
class TransferCommands : public ContentDesk {
 protected:
  // Asks the application for its state each time instead of keeping a pointer, so the fixture
  // itself never prolongs the transfer's life.
  std::shared_ptr<TransferState> transfer() { return desk_->app().state<TransferState>(); }
  // The manifest, as a preparation would have left it.
  void prepared(const Served& served) {
    ASSERT_TRUE(transfer());
    ASSERT_TRUE(transfer()->begin_prepare());
    transfer()->end_prepare(served.transfer);
  }
  // Sends no code, so the expected answer of a running server is a refusal. Any HTTP answer counts
  // as true, and false means that none came.
  static bool manifest_answers(std::uint16_t port) {
    http::FetchRequest r;
    r.url = fmt::format("http://127.0.0.1:{}/v1/manifest", port);
    r.ignore_proxy = true;
    r.timeout = std::chrono::seconds(5);
    return static_cast<bool>(http::fetch(r));
  }
};

TEST_F(TransferCommands, ConnectStatusAndDisconnectThroughTheDispatcher) {
  Served served;
  prepared(served);
  const InvokeReply connect = desk_->invoke("native_transfer_connect");
  ASSERT_TRUE(connect.ok) << connect.value.dump();
  // The dispatcher must hand out the same object for both commands, since no client has posted a
  // status yet.
  EXPECT_EQ(desk_->invoke("native_transfer_status").value, connect.value);
  Client client{connect.value["port"].get<std::uint16_t>(), connect.value["code"].get<std::string>()};
  EXPECT_EQ(client.request("POST", "/v1/status", {}, "{\"state\":\"done\"}").status, 204);
  // The post went to the server and the reply comes from the command, so this shows that both use
  // one transfer.
  EXPECT_EQ(desk_->invoke("native_transfer_status").value, (Json{{"state", "done"}}));
  const InvokeReply off = desk_->invoke("native_transfer_disconnect");
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(desk_->invoke("native_transfer_status").value, (Json{{"state", "disconnected"}}));
}

// A server still running when the application ends stops with it, not at the
// process's end after the statics it reaches are gone; the next application starts
// with no transfer of the last one.
TEST_F(TransferCommands, AServerRunningAtTheEndStopsWithTheApplication) {
  Served served;
  prepared(served);
  const InvokeReply connect = desk_->invoke("native_transfer_connect");
  ASSERT_TRUE(connect.ok) << connect.value.dump();
  const auto port = connect.value["port"].get<std::uint16_t>();
  ASSERT_TRUE(manifest_answers(port));
  // A weak pointer, because a shared one would keep the transfer and its server alive past the
  // reset and defeat the test.
  std::weak_ptr<TransferState> held = transfer();

  desk_.reset();
  // Expired means that nothing else, such as a thread of the server, still owns the transfer once
  // the application is gone.
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(manifest_answers(port));

  // Run by hand to start a second application within the same test. A transfer kept by the process
  // instead would show the old manifest here.
  SetUp();
  EXPECT_EQ(desk_->invoke("native_transfer_status").value, (Json{{"state", "disconnected"}}));
  EXPECT_EQ(error_of(desk_->invoke("native_transfer_connect")), kScanBeforeConnecting);
}

// Without the folder's states the commands say what is missing instead of reaching a
// transfer of the process.
TEST(TransferWithoutState, TheCommandsNameTheMissingState) {
  test_support::TempDir home{"zdz-transfer-bare"};
  // Sets up the command handler but registers no state. The commands are therefore found and run,
  // and fail at the point where they ask for their state.
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{kIdentifier, "Zideruduzu", "0.0.1", {}});
  b.invoke_handler(shell::invoke_handler);
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk) << desk.error();
  ASSERT_TRUE((*desk)->create_window({}));
  for (const char* cmd : {"native_transfer_connect", "native_transfer_status", "native_content367_cancel"}) {
    const std::string error = error_of((*desk)->invoke(cmd));
    // Checks just the end of the message, so the wording before it, which can differ by state,
    // stays free.
    EXPECT_NE(error.find("is not registered."), std::string::npos) << cmd << ": " << error;
  }
}

}  // namespace
}  // namespace zdz::content::testing
