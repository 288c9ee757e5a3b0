// The signed connection against a fake installed game on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "local_games/fixture.hpp"
#include "local_games/installed_connection.hpp"
#include "local_games/messages.hpp"
#include "local_games/signing_game.hpp"

namespace {

using namespace zdz::local_games;
using namespace zdz::local_games::testing;
using zdz::http::Request;
using zdz::http::Response;
namespace msg = zdz::local_games::messages;

// What the game answers, given the request's challenge and its own port.
using Answer = std::function<Response(const std::string& challenge, std::uint16_t port)>;

// Each test talks to a real HTTP server on loopback. Its handler records the request, then hands
// the challenge and the port to whatever answer is installed at that moment. Tests swap the answer
// between connections, so one server can play a correct game, a broken one or a dishonest one.
class InstalledGame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this and reads port_ when a request arrives, not when the server
    // starts, since the port is known only after start returns.
    auto server = zdz::http::Server::start({}, [this](const Request& request) {
      {
        // The request is stored before the answer is worked out, so a connection that ends in a
        // refusal still leaves its trace for the tests.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      Answer answer;
      {
        // The answer is copied under the lock and called after it is released. std::mutex is not
        // recursive, so an answer that called back into answer() or requests() would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      return answer(challenge_of(request.target), port_);
    });
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    // This must be set before the first connection, because descriptor() hands out port_ and the
    // answers sign over it.
    port_ = server_->port();
    // Until this runs answer_ is an empty std::function, and calling it would throw
    // std::bad_function_call.
    answer_with_pages("/producer.html", "/viewer.html");
  }

  void answer(Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(a);
  }
  // Signs the text it is given without comparing it with the two pages, so a test can send a body
  // and a signature that disagree.
  Response signed_answer(const std::string& producer, const std::string& viewer,
                         const std::string& text) const {
    zdz::Json body = {
        {"producer", producer}, {"viewer", viewer}, {"signature", zdz::base64_encode(key_.sign(text))}};
    return Response{200, {{"Content-Type", "application/json"}}, body.dump(), std::nullopt};
  }
  // The signature covers the same challenge, port and pages that the body carries. When such an
  // answer is refused, the page paths are at fault and not the signature.
  void answer_with_pages(const std::string& producer, const std::string& viewer) {
    // The paths are captured by value because the stored answer outlives this call.
    answer([this, producer, viewer](const std::string& challenge, std::uint16_t port) {
      return signed_answer(producer, viewer, signed_text(challenge, port, producer, viewer));
    });
  }

  // Describes the running server with its true port and key. The default title has spaces around
  // it, so a plain connection also exercises the trimming.
  InstalledDescriptor descriptor(std::string title = "  Trivia  ") const {
    return InstalledDescriptor{"installed", 1, std::move(title), port_, key_.public_key_base64()};
  }
  // Folds both outcomes into one string, "ok" or the error sentence, so that tables of cases can
  // compare with a single EXPECT_EQ.
  std::string connect_error() const {
    const auto result = connect_installed_game(descriptor());
    return result ? "ok" : result.error();
  }
  // Returns a copy, so the caller can walk the list without holding the lock.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  SigningKey key_;
  std::optional<zdz::http::Server> server_;
  std::uint16_t port_ = 0;
  // Guards answer_ and requests_, which the server's handler and the test body both use.
  std::mutex mutex_;
  Answer answer_;
  std::vector<Request> requests_;
};

TEST(GamePagePath, FollowsTheRule) {
  // Dots are refused only when they make up a whole segment, so "/..a" and "/a..b/c" pass. A
  // trailing slash is allowed too, although an empty segment in the middle is not.
  for (const char* yes : {"/", "/game/", "/producer.html", "/a-b_c~d.e/f", "/..a", "/a..b/c"}) {
    EXPECT_TRUE(game_page_path_is_valid(yes)) << yes;
  }
  // Each entry breaks one rule: empty, no leading slash, a query, an empty segment, dot segments,
  // a space, a percent escape, a fragment, bytes outside ASCII, and length. The last is 1 + 1024 =
  // 1025 characters.
  for (std::string no : {std::string(""), std::string("producer.html"), std::string("/producer.html?x=1"),
                         std::string("/a//b.html"), std::string("/../x.html"), std::string("/a/./b.html"),
                         std::string("/a/.."), std::string("/a b"), std::string("/a%20b"),
                         std::string("/a#b"), std::string("/caf\xc3\xa9"), "/" + std::string(1024, 'a')}) {
    EXPECT_FALSE(game_page_path_is_valid(no)) << no;
  }
  // The slash and 1023 letters make 1024 characters, the longest path accepted.
  EXPECT_TRUE(game_page_path_is_valid("/" + std::string(1023, 'a')));
}

TEST_F(InstalledGame, ConnectsWithAFreshChallengeAndReturnsTheTrimmedTitleAndUrls) {
  const auto first = connect_installed_game(descriptor());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "Trivia");
  EXPECT_EQ(first->producer_url, fmt::format("http://127.0.0.1:{}/producer.html", port_));
  EXPECT_EQ(first->viewer_url, fmt::format("http://127.0.0.1:{}/viewer.html", port_));
  // The second connection is made only to get a second challenge to compare with the first.
  ASSERT_TRUE(connect_installed_game(descriptor()));
  const auto seen = requests();
  // Exactly one request for each connection, with no retry or probe beside it.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(request.target.rfind("/.well-known/corva-game?challenge=", 0), 0u);
    EXPECT_TRUE(zdz::is_canonical_uuid(challenge_of(request.target))) << request.target;
    EXPECT_EQ(zdz::http::find_header(request.headers, "Accept"), "application/json");
  }
  // Were the challenge repeated, a signature recorded from an earlier answer would fit again.
  EXPECT_NE(challenge_of(seen[0].target), challenge_of(seen[1].target));
}

TEST_F(InstalledGame, RefusesAnswersThatAreNotAcceptedReadableOrWellFormed) {
  // Builds an answer that ignores the challenge and the port. The inner lambda copies its values,
  // since it is called long after fixed has returned.
  const auto fixed = [](int status, std::string body, zdz::http::Headers headers = {}) -> Answer {
    return [=](const std::string&, std::uint16_t) { return Response{status, headers, body, std::nullopt}; };
  };
  const std::string not_accepted(msg::kConnectionNotAccepted);
  const std::string format(msg::kInvalidConnectionFormat);
  // The status is judged before the body: the 500 carries readable JSON, and the 404 carries 20000
  // bytes, over the size limit, yet both give the status error. With status 200, 16385 bytes is
  // one too many. A repeated key is a format fault here, not a case of the last value winning.
  const std::pair<Answer, std::string> cases[] = {
      {fixed(302, "", {{"Location", "/elsewhere"}}), not_accepted},
      {fixed(204, ""), not_accepted},
      {fixed(500, R"({"producer":"/a","viewer":"/b","signature":""})"), not_accepted},
      {fixed(404, std::string(20000, 'x')), not_accepted},
      {fixed(200, std::string(16385, ' ')), std::string(msg::kConnectionTooLarge)},
      {fixed(200, "[\"/a\",\"/b\",\"AAAA\"]"), format},
      {fixed(200, "\"text\""), format},
      {fixed(200, "garbage"), format},
      {fixed(200, R"({"producer":"/a","viewer":"/b"})"), format},
      {fixed(200, R"({"producer":"/a","viewer":"/b","signature":"AAAA","viewer":"/c"})"), format},
      {fixed(200, R"({"producer":"/a","viewer":"/b","signature":"AAAA"} x)"), format},
  };
  for (const auto& [answer_fn, error] : cases) {
    answer(answer_fn);
    EXPECT_EQ(connect_error(), error);
  }
  // Only the first request reached the redirect's target? None did: redirects are not followed.
  for (const auto& request : requests()) EXPECT_NE(request.target, "/elsewhere");
}

TEST_F(InstalledGame, ChecksThePagesAndTheSignatureOverTheExactText) {
  // The pairs are signed correctly, so only the paths can cause the refusal. The first pair is
  // valid path by path and fails because both pages are the same.
  for (const auto& [producer, viewer] :
       std::vector<std::pair<std::string, std::string>>{{"/index.html", "/index.html"},
                                                        {"/producer.html?x=1", "/v"},
                                                        {"/a//b.html", "/v"},
                                                        {"/../x.html", "/v"},
                                                        {"/a/./b.html", "/v"},
                                                        {"producer.html", "/v"},
                                                        {"/p", ""}}) {
    answer_with_pages(producer, viewer);
    EXPECT_EQ(connect_error(), msg::kSeparatePages) << producer << " " << viewer;
  }
  answer_with_pages("/", "/game/");
  EXPECT_EQ(connect_error(), "ok");

  const std::string mismatch(msg::kGameDoesNotMatch);
  using TextOf = std::function<std::string(const std::string&, std::uint16_t)>;
  // The pages in the body are valid and distinct, and the signature is genuine, but the signed
  // text differs in one respect: a trailing newline, another challenge, another port, or the pages
  // swapped.
  const std::vector<TextOf> texts = {
      [](const std::string& c, std::uint16_t p) { return signed_text(c, p, "/p", "/v") + "\n"; },
      [](const std::string&, std::uint16_t p) { return signed_text(zdz::new_uuid_v4_text(), p, "/p", "/v"); },
      [](const std::string& c, std::uint16_t p) {
        // The cast wraps 65535 to 0, so the signed port differs from the real one in that case
        // too.
        return signed_text(c, static_cast<std::uint16_t>(p + 1), "/p", "/v");
      },
      [](const std::string& c, std::uint16_t p) { return signed_text(c, p, "/v", "/p"); },
  };
  for (const auto& text_of : texts) {
    answer([this, text_of](const std::string& c, std::uint16_t p) {
      return signed_answer("/p", "/v", text_of(c, p));
    });
    EXPECT_EQ(connect_error(), mismatch);
  }
  // Hands the correct text to the given function and sends whatever string it returns, so the
  // cases below spoil only the signature field.
  const auto with_signature = [&](std::function<std::string(const std::string&)> signature) {
    answer([this, signature](const std::string& c, std::uint16_t p) {
      zdz::Json body = {
          {"producer", "/p"}, {"viewer", "/v"}, {"signature", signature(signed_text(c, p, "/p", "/v"))}};
      return Response{200, {}, body.dump(), std::nullopt};
    });
  };
  // 63 bytes are still proper base64, 84 characters without padding, so this fails as a signature
  // that does not match and not as an unreadable one.
  with_signature([this](const std::string& t) { return zdz::base64_encode(key_.sign(t).substr(0, 63)); });
  EXPECT_EQ(connect_error(), mismatch);
  with_signature([this](const std::string& t) {
    std::string s = zdz::base64_encode(key_.sign(t));
    // 64 bytes encode to 88 characters ending in "==". Removing both leaves 86 unpadded
    // characters, which are refused as malformed even though the signature bytes are all there.
    s.pop_back();
    s.pop_back();
    return s;
  });
  EXPECT_EQ(connect_error(), msg::kInvalidSignature);
  // The length stays the same, but '*' is outside the base64 alphabet.
  with_signature([this](const std::string& t) { return "*" + zdz::base64_encode(key_.sign(t)).substr(1); });
  EXPECT_EQ(connect_error(), msg::kInvalidSignature);
  // Extra keys are ignored, and a body of exactly 16384 bytes is read.
  answer([this](const std::string& c, std::uint16_t p) {
    zdz::Json body = {{"producer", "/p"},
                      {"viewer", "/v"},
                      {"signature", zdz::base64_encode(key_.sign(signed_text(c, p, "/p", "/v")))},
                      {"pad", ""}};
    std::string text = body.dump();
    // The body is measured with an empty pad, and each 'x' then adds one byte because it needs no
    // escape. A body of 200 bytes would get 16184 of them, making 16384.
    body["pad"] = std::string(16384 - text.size(), 'x');
    return Response{200, {}, body.dump(), std::nullopt};
  });
  EXPECT_EQ(connect_error(), "ok");
}

// A connection file whose key is of small order, or is a second encoding of a point,
// would let a program without any private key answer every challenge with one forged
// signature (R the neutral point, S = 0); such a key is refused as an identity.
TEST_F(InstalledGame, AKeyThatTakesAForgedSignatureNeverConnects) {
  // The first 32 bytes are R, a little-endian 1, which encodes the neutral point. The 63 zero
  // bytes appended above finish R and give S = 0.
  const std::string forged(1, '\x01');
  answer([forged](const std::string&, std::uint16_t) {
    zdz::Json body = {{"producer", "/p"},
                      {"viewer", "/v"},
                      {"signature", zdz::base64_encode(forged + std::string(63, '\0'))}};
    return Response{200, {}, body.dump(), std::nullopt};
  });
  std::string neutral = forged + std::string(31, '\0');
  // Read as little-endian, the bytes ee, ff and so on up to 7f are 2^255 - 18. The field prime p
  // is 2^255 - 19, so the value reduces to 1, the same point as the neutral key.
  std::string second_name(32, '\xff');
  second_name[0] = '\xee';  // p + 1, the neutral point once reduced
  second_name[31] = '\x7f';
  for (const std::string& key : {neutral, second_name}) {
    auto d = descriptor();
    d.public_key = zdz::base64_encode(key);
    // Repeating the attempt shows that the refusal does not vary from one connection to the next.
    for (int i = 0; i < 4; ++i) {
      const auto result = connect_installed_game(d);
      ASSERT_FALSE(result) << d.public_key;
      EXPECT_EQ(result.error(), msg::kInvalidIdentity) << d.public_key;
    }
  }
  // Refused with the descriptor, before the game is asked anything.
  EXPECT_TRUE(requests().empty());
}

TEST_F(InstalledGame, ADescriptorIsCheckedBeforeAnyRequest) {
  auto d = descriptor();
  d.public_key = "short";
  EXPECT_EQ(connect_installed_game(d).error(), msg::kInvalidIdentity);
  // A fresh descriptor brings back the valid key, so the title alone is at fault.
  d = descriptor("\t");
  EXPECT_EQ(connect_installed_game(d).error(), msg::kInstalledTitleOrPort);
  EXPECT_TRUE(requests().empty());
}

TEST_F(InstalledGame, ProxyVariablesInEitherCaseAreIgnored) {
  // A connection sent through this proxy would find nobody listening, so "ok" below means that the
  // game was reached directly.
  const std::string dead = fmt::format("http://127.0.0.1:{}", free_port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, dead.c_str(), 1);
  const std::string outcome = connect_error();
  // Cleared before the check, so the dead proxy does not leak into later tests in the same
  // process.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(outcome, "ok");
}

TEST(InstalledGameAbsent, NothingListeningFailsFastAndASilentGameWithinTheLimit) {
  SigningKey key;
  // The key and title are valid, so the refusal comes from the missing listener and not from the
  // descriptor check.
  InstalledDescriptor d{"installed", 1, "T", free_port(), key.public_key_base64()};
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_installed_game(d).error(), msg::kStartInstalledGame);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  boost::asio::io_context io;
  // The socket listens but never accepts. The system completes the handshake by itself, so the
  // client connects and then waits for an answer that only its own time limit can end.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  d.port = silent.local_endpoint().port();
  // The clock starts again, so the second bound measures the silent game alone.
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_installed_game(d).error(), msg::kStartInstalledGame);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
