// The local game file server and what it shares with the descriptor reader: path
// resolution, content types, byte ranges and the answers over real loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/http.hpp"
#include "core_http/http_fixture.hpp"
#include "local_games/fixture.hpp"
#include "local_games/local_game_files.hpp"
#include "local_games/messages.hpp"
#include "support/idle_flood.hpp"

namespace {

using namespace zdz::local_games;
using namespace zdz::local_games::testing;
using zdz::http::testing::RawConnection;
namespace bhttp = boost::beast::http;
namespace msg = zdz::local_games::messages;

// Byte i is 'A' + i % 26, so a slice taken from the wrong offset shows in its first letter: byte 0
// is 'A', byte 5 is 'F' and byte 900 is 'Q' (900 % 26 = 16).
std::string thousand_bytes() {
  std::string bytes(1000, '\0');
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  return bytes;
}

// A game folder with the files a careless resolver would find.
struct GameFolder {
  // The links out of the game lead into this second folder, to a file that exists and can be read.
  // A refusal then comes from where the file lies and not from its absence.
  TempFolder outside;
  TempFolder folder;
  GameFolder() {
    folder.write("index.html", "<p>index</p>");
    folder.write("my page.html", "spaced");
    folder.write("a/b.js", "nested");
    folder.write("sub/a.js", "sub");
    // On Linux a backslash, a colon and a percent sign are ordinary characters in a name, so these
    // files exist under exactly these names. A plain lookup would find them, and a refusal proves
    // the path rule.
    folder.write("a\\b.js", "backslash");
    folder.write("C:a.js", "drive");
    folder.write("a%2", "percent");
    folder.write(".hidden/a.js", "hidden");
    folder.write("\xc3\xa9.txt", "accent");
    folder.write("a+b.txt", "plus");
    folder.write("data.bin", thousand_bytes());
    folder.write("empty.txt", "");
    // The name begins with the byte 0xff, which is not valid UTF-8. With the file on disk, a 404
    // for /%FF.txt cannot be put down to a missing file.
    folder.write("\xff.txt", "latin-1");
    outside.write("secret.txt", "secret");
    fs::create_symlink(folder.path() / "index.html", folder.path() / "inside-link.html");
    fs::create_symlink(outside.path() / "secret.txt", folder.path() / "outside-link.txt");
    fs::create_directory_symlink(outside.path(), folder.path() / "out");
    // A blocking open of a named pipe for reading waits for a writer, and none comes here. A
    // server that opened it that way would hang instead of answering 404.
    if (::mkfifo((folder.path() / "pipe.mp4").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  const fs::path& path() const { return folder.path(); }
};

TEST(ResolveGameFile, RefusesEveryPathOutsideTheFolderWithItsSentence) {
  GameFolder game;
  const auto inside = std::string(msg::kChooseInsideFolder);
  const auto must = std::string(msg::kMustBeInsideFolder);
  struct Case {
    std::string path;
    std::string error;
  };
  // Three answers are told apart. A path spelled in a forbidden way gets the first sentence even
  // when such a file exists, as with .hidden/a.js. A well-formed path that leads to nothing is
  // missing. A path that exists but ends outside the folder, or on a directory, gets the last one.
  // The NUL case passes its length because a plain literal would end at "a".
  const Case cases[] = {
      {"", inside},
      {"a\\b.js", inside},
      {"C:a.js", inside},
      {std::string("a\0b", 3), inside},
      {"sub//a.js", inside},
      {"sub/", inside},
      {"/index.html", inside},
      {".hidden/a.js", inside},
      {"../index.html", inside},
      {"./index.html", inside},
      {"nothing.html", fmt::format(msg::kGameFileMissing, "nothing.html")},
      {"index.html/x", fmt::format(msg::kGameFileMissing, "index.html/x")},
      {"outside-link.txt", must},
      {"out/secret.txt", must},
      {"sub", must},
  };
  for (const auto& c : cases) {
    const auto result = resolve_game_file(game.path(), c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
  EXPECT_EQ(resolve_game_file(game.path(), "a/b.js").value(), game.path() / "a/b.js");
  // The result is the link's target and not the path asked for, so a caller learns which file was
  // really reached.
  EXPECT_EQ(resolve_game_file(game.path(), "inside-link.html").value(), game.path() / "index.html");
  // A folder path whose last part merely starts like the game folder is not inside it.
  TempFolder sibling;
  sibling.write("x.html", "x");
  // This folder's path is the first one's plus "-not", and its x.html links back into the first.
  // From the first folder x.html is an ordinary file; from this one it resolves to a file outside.
  const fs::path prefix = sibling.path().string() + "-not";
  fs::create_directory(prefix);
  fs::create_symlink(sibling.path() / "x.html", prefix / "x.html");
  EXPECT_EQ(resolve_game_file(sibling.path(), "x.html").value(), sibling.path() / "x.html");
  EXPECT_EQ(resolve_game_file(prefix, "x.html").error(), must);
  // No TempFolder owns this folder, so the test removes it. The link goes, not the file it points
  // to.
  fs::remove_all(prefix);
}

TEST(GameFileMimeType, FollowsTheTableByLowerCaseExtension) {
  // What counts is the text after the last dot of the last path part: a.tar.gz is judged by gz,
  // and dir.png/file has no extension. A leading dot does not start one either, so .png alone gets
  // the fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"A.MJS", "text/javascript; charset=utf-8"},
      {"x/y.HTML", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"m.map", "application/json"},
      {"app.webmanifest", "application/manifest+json"},
      {"p.PNG", "image/png"},
      {"v.m4v", "video/mp4"},
      {"a.oga", "audio/ogg"},
      {"f.woff2", "font/woff2"},
      {"a.tar.gz", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(game_file_mime_type(name), type) << name;
}

TEST(ParseByteRange, ReadsOneRangeAndRefusesTheRest) {
  struct Case {
    const char* value;
    std::uint64_t length;
    // Both ends are inclusive, so {999, 999} is the last byte of 1000; nullopt means the value is
    // refused.
    std::optional<ByteRange> range;
  };
  // With a length of 1000, "-100" asks for the last 100 bytes: 1000 - 100 = 900, up to 999. Too
  // long a suffix becomes the whole file, and an end past the file becomes 999. One plus sign
  // before the digits is accepted, two are not. 18446744073709551615 is the largest 64-bit value
  // and still parses; one more overflows and is refused. At length 0 there is no byte to name, so
  // even "0-" fails.
  const Case cases[] = {
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=10-5000", 1000, ByteRange{10, 999}},
      {"bytes=+5-+9", 1000, ByteRange{5, 9}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999}},
      {"bytes=500-200", 1000, std::nullopt},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=++1-2", 1000, std::nullopt},
      {"bytes=+-2", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.value, c.length), c.range) << c.value;
}

TEST(GameFileSecurityPolicy, EndsWithTheProgramsOwnOriginsAndTheDevelopmentServer) {
  const auto& policy = game_file_security_policy();
  // The exact length makes an added or dropped character anywhere in the policy fail here, while
  // the next check pins only its tail.
  EXPECT_EQ(policy.size(), 336u);
  EXPECT_TRUE(
      policy.ends_with("frame-ancestors 'self' zdz://localhost http://zdz.localhost https://zdz.localhost "
                       "http://localhost:5173"));
}

class FileServer : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test meets a null server_.
  void SetUp() override {
    port_ = free_port();
    auto started = GameFileServer::start(game_.path(), port_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // The one Host value the server accepts: the numeric address with its port.
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // One request with exactly the given head lines after the request line.
  bhttp::response<bhttp::string_body> ask(const std::string& request_line, const std::string& lines) {
    // Each line in "lines" must bring its own CRLF, since the Connection header and the blank line
    // follow directly. A new connection is made for each request.
    RawConnection raw(port_);
    raw.send(request_line + "\r\n" + lines + "Connection: close\r\n\r\n");
    // An answer to HEAD states the length of a body it does not send, so a full read would wait
    // for bytes that never come.
    if (request_line.rfind("HEAD ", 0) == 0) return raw.read_head_response();
    return raw.read_response();
  }
  bhttp::response<bhttp::string_body> get(const std::string& target, const std::string& extra = "") {
    return ask("GET " + target + " HTTP/1.1", "Host: " + host() + "\r\n" + extra);
  }

  // Members are destroyed in reverse order, so the server goes before the folder it serves from.
  GameFolder game_;
  std::uint16_t port_ = 0;
  std::unique_ptr<GameFileServer> server_;
};

// Names keep the order of the answer and repeats are kept too, so comparing the whole list checks
// order and number as well as presence.
std::vector<std::string> field_names(const bhttp::response<bhttp::string_body>& response) {
  std::vector<std::string> names;
  for (const auto& field : response) names.emplace_back(field.name_string());
  return names;
}

TEST_F(FileServer, ServesAFileWithTheSevenHeadersInOrder) {
  // The query takes no part in finding the file: nothing in the folder is called "index.html?x=1".
  const auto response = get("/index.html?x=1");
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "<p>index</p>");
  // The first seven are set for a served file; the last two frame the message and are the ones a
  // refusal may carry as well.
  const std::vector<std::string> expected = {"Content-Type",
                                             "Accept-Ranges",
                                             "Content-Security-Policy",
                                             "Referrer-Policy",
                                             "Cross-Origin-Resource-Policy",
                                             "X-Content-Type-Options",
                                             "Cache-Control",
                                             "Connection",
                                             "Content-Length"};
  EXPECT_EQ(field_names(response), expected);
  EXPECT_EQ(response["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(response["Content-Security-Policy"], game_file_security_policy());
  EXPECT_EQ(response["Cache-Control"], "no-cache");

  const auto head = ask("HEAD /data.bin HTTP/1.1", "Host: " + host() + "\r\n");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head["Content-Length"], "1000");
  EXPECT_EQ(head["Content-Type"], "application/octet-stream");
  EXPECT_TRUE(head.body().empty());
}

TEST_F(FileServer, HostAndPeerComeBeforeTheMethodAndRefusalsCarryNoHeadersOfTheirOwn) {
  const std::string right = "Host: " + host() + "\r\n";
  struct Case {
    std::string request_line;
    std::string lines;
    unsigned status;
  };
  // A Host that merely means the same address is not enough: a missing port, a leading zero in the
  // port and a trailing dot each give 403. The POST to localhost breaks both rules and gets 403,
  // not 405, which proves the order of the checks. Methods compare with case, so "get" is refused
  // where GET is served.
  const Case cases[] = {
      {"GET /index.html HTTP/1.0", "", 403},
      {"GET /index.html HTTP/1.1", fmt::format("Host: localhost:{}\r\n", port_), 403},
      {"GET /index.html HTTP/1.1", "Host: 127.0.0.1\r\n", 403},
      {"GET /index.html HTTP/1.1", fmt::format("Host: 127.0.0.1:0{}\r\n", port_), 403},
      {"GET /index.html HTTP/1.1", fmt::format("Host: 127.0.0.1:{}.\r\n", port_), 403},
      {"POST /index.html HTTP/1.1", "Host: localhost\r\nContent-Length: 0\r\n", 403},
      // Only the first Host counts, and its name compares without case.
      {"GET /index.html HTTP/1.1", fmt::format("host: x\r\nHost: 127.0.0.1:{}\r\n", port_), 403},
      {"GET /index.html HTTP/1.1", fmt::format("hOST: 127.0.0.1:{}\r\nHost: x\r\n", port_), 200},
      {"POST /index.html HTTP/1.1", right + "Content-Length: 0\r\n", 405},
      {"PUT /index.html HTTP/1.1", right + "Content-Length: 0\r\n", 405},
      {"OPTIONS /index.html HTTP/1.1", right, 405},
      {"get /index.html HTTP/1.1", right, 405},
  };
  for (const auto& c : cases) {
    const auto response = ask(c.request_line, c.lines);
    EXPECT_EQ(response.result_int(), c.status) << c.request_line << " | " << c.lines;
    if (c.status != 200) {
      EXPECT_TRUE(response.body().empty());
      for (const auto& name : field_names(response)) {
        EXPECT_TRUE(name == "Connection" || name == "Content-Length") << name << " | " << c.request_line;
      }
    }
  }
}

TEST_F(FileServer, DecodesTargetsAndRefusesWhatACarelessResolverWouldServe) {
  // Escapes are decoded before the path is split, so %2F acts as a slash, with either case of hex
  // digit. A plus stays a plus and does not become a space.
  const std::pair<const char*, const char*> served[] = {
      {"/my%20page.html", "spaced"}, {"/a%2Fb.js", "nested"}, {"/a%2fb.js", "nested"},
      {"/%C3%A9.txt", "accent"},     {"/a+b.txt", "plus"},    {"/inside-link.html", "<p>index</p>"},
  };
  for (const auto& [target, body] : served) {
    const auto response = get(target);
    EXPECT_EQ(response.result_int(), 200u) << target;
    EXPECT_EQ(response.body(), body) << target;
  }
  // Several of these files exist, among them the hidden one, the backslash, the colon and "a%2",
  // so their 404 comes from a rule. An escape needs two hex digits, which "%2" and "%2G" lack, and
  // %C3 alone is an unfinished UTF-8 sequence. Forbidden and missing paths get the same status, so
  // the answer does not tell them apart.
  const char* refused[] = {"/",
                           "/sub//a.js",
                           "/.hidden/a.js",
                           "/../index.html",
                           "/a%5Cb.js",
                           "/a%5cb.js",
                           "/C:a.js",
                           "/C%3Aa.js",
                           "/a%2",
                           "/a%2G",
                           "/%FF.txt",
                           "/%C3.txt",
                           "/sub",
                           "/outside-link.txt",
                           "/out/secret.txt",
                           "/nothing",
                           "/index.html/",
                           "/%00index.html",
                           "*",
                           "index.html",
                           "/pipe.mp4"};
  for (const char* target : refused) {
    const auto response = get(target);
    EXPECT_EQ(response.result_int(), 404u) << target;
    EXPECT_TRUE(response.body().empty()) << target;
  }
  // An absolute-form target is no path of the game.
  EXPECT_EQ(get(fmt::format("http://{}/index.html", host())).result_int(), 404u);
}

TEST_F(FileServer, AnswersRangesAsPartialContentAndUnusableOnesWith416Only) {
  const std::string bytes = thousand_bytes();
  struct Case {
    std::string header;
    std::uint64_t first;
    std::uint64_t last;
  };
  // The expected ends are those after cutting to the file's 1000 bytes. The last entry shows that
  // the header name ignores case; the unit "bytes" does not, as the refusals further down show.
  const Case partial[] = {{"Range: bytes=0-\r\n", 0, 999},
                          {"Range: bytes=-100\r\n", 900, 999},
                          {"Range: bytes=-5000\r\n", 0, 999},
                          {"Range: bytes=10-5000\r\n", 10, 999},
                          {"range: bytes=+5-+9\r\n", 5, 9}};
  for (const auto& c : partial) {
    const auto response = get("/data.bin", c.header);
    EXPECT_EQ(response.result_int(), 206u) << c.header;
    EXPECT_EQ(response["Content-Range"], fmt::format("bytes {}-{}/1000", c.first, c.last));
    // Both ends count, so 900 to 999 is 999 - 900 + 1 = 100 bytes from offset 900.
    EXPECT_EQ(response.body(), bytes.substr(c.first, c.last - c.first + 1)) << c.header;
    // The nine fields of a full answer plus Content-Range.
    EXPECT_EQ(field_names(response).size(), 10u);
  }
  for (const char* header : {"Range: bytes=500-200\r\n", "Range: bytes=1000-\r\n", "Range: bytes=0-1,5-6\r\n",
                             "Range: items=0-1\r\n", "Range: Bytes=0-1\r\n", "Range: bytes=-0\r\n",
                             "Range: bytes=-\r\n", "Range: bytes=5\r\n", "Range: \r\n"}) {
    const auto response = get("/data.bin", header);
    EXPECT_EQ(response.result_int(), 416u) << header;
    const std::vector<std::string> only = {"Content-Range", "Connection", "Content-Length"};
    EXPECT_EQ(field_names(response), only) << header;
    EXPECT_EQ(response["Content-Range"], "bytes */1000");
    EXPECT_TRUE(response.body().empty());
  }
  const auto empty = get("/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.result_int(), 416u);
  EXPECT_EQ(empty["Content-Range"], "bytes */0");
  // The first Range header is the one read.
  const auto first = get("/data.bin", "Range: bytes=0-0\r\nRange: bytes=5-5\r\n");
  // Had the second header been read, the body would be 'F', byte 5.
  EXPECT_EQ(first.body(), "A");
}

TEST_F(FileServer, ATakenPortFailsAfterNineAttemptsWhileItsOwnerKeepsServing) {
  const auto began = std::chrono::steady_clock::now();
  auto second = GameFileServer::start(game_.path(), port_);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), fmt::format(msg::kPortBusy, port_, "Address already in use (os error 98)"));
  // The time spent shows that start() waited between attempts instead of giving up at the first.
  // Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_EQ(get("/index.html").result_int(), 200u);
}

TEST_F(FileServer, AStoppedServerNoLongerAnswersAndItsPortIsFreeAgain) {
  server_->stop();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  // With an error code the refused connect is reported in ec; without one it would throw and end
  // the test.
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
  EXPECT_TRUE(ec);
  server_.reset();
  auto again = GameFileServer::start(game_.path(), port_);
  ASSERT_TRUE(again) << again.error();
}

// A client that stops reading a large video must not delay the game's other files, nor
// hold the stop.
TEST_F(FileServer, AStalledVideoReaderDelaysNoOtherRequestNorTheStop) {
  // At 48 MiB the file is far larger than what the socket buffers hold by default, so sending it
  // to a client that does not read gets stuck midway.
  std::string video(48 * 1024 * 1024, 'v');
  game_.folder.write("big.mp4", video);
  video.clear();
  // Neither this connection nor the next one reads anything. One asks for the whole file and the
  // other for a range, so both kinds of answer are stuck at once.
  RawConnection stalled(port_);
  stalled.send("GET /big.mp4 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawConnection second(port_);
  second.send("GET /big.mp4 HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=0-\r\n\r\n");
  for (int i = 0; i < 10; ++i) {
    zdz::http::FetchRequest request;
    request.url = fmt::format("http://{}/sub/a.js", host());
    request.timeout = std::chrono::seconds(10);
    const auto small = zdz::http::fetch(request);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->body, "sub");
  }
  const auto began = std::chrono::steady_clock::now();
  // Both clients are still connected with their answers unread, so the stop must cut them off and
  // not wait for the sends to end.
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

// A folder of the game swapped back and forth with a link to a folder outside while the
// server answers for a file in it: the outside file is never what is served, and a link
// that stays inside still works throughout.
TEST(FileServerRace, ASwappedFolderNeverServesAFileOutsideTheGame) {
  TempFolder outside;
  TempFolder game;
  game.write("swap/f.txt", "inside");
  game.write("a/b.js", "nested");
  outside.write("f.txt", "OUTSIDE");
  // The link text "a" is relative to the game folder, so this link stays inside, while swap-alt
  // holds the full path of the outside folder.
  fs::create_directory_symlink("a", game.path() / "alias");
  fs::create_directory_symlink(outside.path(), game.path() / "swap-alt");
  // No socket is opened: requests go straight to the answering function, so this number only has
  // to match the Host header below.
  const std::uint16_t port = 8123;
  const auto request_for = [&](const std::string& target) {
    zdz::http::Request request;
    request.method = "GET";
    request.target = target;
    request.headers = {{"Host", fmt::format("127.0.0.1:{}", port)}};
    request.peer_address = "127.0.0.1";
    return request;
  };
  // The bytes a response would send, read from its open file.
  const auto body_of = [](const zdz::http::Response& response) {
    // The file is read through the descriptor the answer already holds. Opening it again by path
    // could land on the other side of a swap and judge the wrong file.
    std::string bytes(response.file->length, '\0');
    const auto n = ::pread(response.file->file->fd(), bytes.data(), bytes.size(),
                           static_cast<off_t>(response.file->offset));
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
  };

  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path a = game.path() / "swap";
    const fs::path b = game.path() / "swap-alt";
    while (!done.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so "swap" is either the real folder or
      // the link, and never absent.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int served = 0;
  int outside_served = 0;
  int alias_failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const auto response = answer_game_file_request(game.path(), port, request_for("/swap/f.txt"));
    // A refusal is right while the link is in place, so only 200 answers are judged. Any body but
    // "inside" counts as a failure, an empty one included.
    if (response.status == 200) {
      ++served;
      if (body_of(response) != "inside") ++outside_served;
    }
    // The alias is never swapped, so every round must succeed; refusing all links would not pass.
    const auto alias = answer_game_file_request(game.path(), port, request_for("/alias/b.js"));
    if (alias.status != 200 || body_of(alias) != "nested") ++alias_failed;
  }
  done.store(true);
  swapper.join();
  // Without swaps nothing raced, and without 200 answers nothing was judged, so these two keep the
  // test from passing emptily.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(served, 0);
  EXPECT_EQ(outside_served, 0) << "of " << served << " answers";
  EXPECT_EQ(alias_failed, 0);
}

// A crowd of idle connections far past what the descriptors allow: the server keeps to
// its share, so the game's own requests are answered at once and the rest of the program
// still opens its files.
TEST(FileServerFlood, IdleConnectionsLockOutNeitherTheGameNorTheProgram) {
  GameFolder game;
  const std::uint16_t port = free_port();
  // A limit once lowered stays so: the server runs in a child process of the test.
  const std::string outcome = zdz::test_support::in_child_process([&]() -> std::string {
    // The crowd of 400 is set up before the limit drops to 256, which is less than its size. The
    // server starts afterwards and so lives under the low limit.
    zdz::test_support::IdleFlood crowd(400);
    if (!zdz::test_support::lower_descriptor_limit(256)) return "the limit could not be lowered";
    auto server = GameFileServer::start(game.path(), port);
    if (!server) return server.error();
    const std::size_t connected = crowd.flood(port);
    if (connected <= 300) return fmt::format("only {} connections were made", connected);
    for (int i = 0; i < 5; ++i) {
      zdz::http::FetchRequest request;
      request.url = fmt::format("http://127.0.0.1:{}/index.html", port);
      request.timeout = std::chrono::seconds(5);
      // The fetch may take five seconds before it fails; the one-second bound below is the real
      // demand.
      const auto began = std::chrono::steady_clock::now();
      const auto answer = zdz::http::fetch(request);
      if (!answer) return "the game's request failed: " + answer.error();
      if (answer->body != "<p>index</p>") return "the game got " + answer->body;
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(1))
        return "the game's request took over a second";
    }
    // The descriptors are kept until the loop ends, so all 48 files must be open at once beside
    // the server's connections.
    std::vector<int> opened;
    std::string failed;
    for (int i = 0; i < 48 && failed.empty(); ++i) {
      const int fd = ::open((game.path() / "index.html").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) failed = fmt::format("the program's file {} did not open: {}", i, std::strerror(errno));
      opened.push_back(fd);
    }
    for (const int fd : opened) ::close(fd);
    return failed;
  });
  EXPECT_EQ(outcome, "");
}

// From an address of its own in a network namespace the test makes, a client reaches
// 127.0.0.1 with a peer address that is not loopback.
TEST(FileServerPeer, ANonLoopbackPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  GameFolder game;
  // Written by the thread and read after the join, so it needs no lock.
  std::string outcome;
  std::thread inside([&] {
    // The namespace belongs to this thread alone; it goes with the thread.
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome = "skip: unshare(CLONE_NEWNET) failed";
      return;
    }
    if (std::system("ip link set lo up && ip link add zdzlg0 type veth peer name zdzlg1 && "
                    "ip addr add 10.231.0.1/24 dev zdzlg0 && ip link set zdzlg0 up && "
                    "ip link set zdzlg1 up") != 0) {
      outcome = "skip: ip could not set the namespace up";
      return;
    }
    auto server = GameFileServer::start(game.path(), 8080);
    if (!server) {
      outcome = server.error();
      return;
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // Binding first fixes the source address; otherwise the system would choose a loopback one for
    // a loopback destination.
    socket.bind({boost::asio::ip::make_address("10.231.0.1"), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), 8080});
    // The Host is the right one, so a 403 can only be due to the peer address.
    const std::string request =
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    outcome = std::to_string(response.result_int());
    // The same server still serves a loopback peer.
    zdz::http::FetchRequest fetch;
    fetch.url = "http://127.0.0.1:8080/index.html";
    const auto local = zdz::http::fetch(fetch);
    outcome += local ? " " + std::to_string(local->status) : " " + local.error();
  });
  inside.join();
  // GTEST_SKIP returns from the function it stands in, so it is used here and not in the thread.
  // The prefix "skip: " is 6 characters long.
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "403 200");
}

}  // namespace
