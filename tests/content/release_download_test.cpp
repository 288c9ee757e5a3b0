// The resumable download of a release file against a scripted loopback server: whole,
// cut and resumed with a range, restarted by a 200, refused past its size or at a
// wrong offset or with a wrong digest, a stall given up, a cancel answered at once.
#include "content/release_download.hpp"
#include <gtest/gtest.h>

#include <future>

#include "content/messages.hpp"
#include "core/crypto.hpp"
#include "media/media_states.hpp"
#include "media/transfer_gate.hpp"
#include "release_server.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::content::testing {
namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) % 256);
  return bytes;
}

class Download : public ::testing::Test {
 protected:
  Result<fs::path> get(const ScriptedServer& server, const std::string& body, DownloadOptions options = {}) {
    options.exit_states = states_;
    DownloadTarget target;
    target.url = server.url("/file");
    target.sha256 = crypto::sha256_hex(body);
    target.size = body.size();
    return download_release_file(
        files::real_file_ops(), folder_, target, options, cancel_,
        [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); });
  }
  fs::path part(const std::string& body) const { return folder_ / (crypto::sha256_hex(body) + ".part"); }

  test_support::TempDir dir_{"zdz-download"};
  fs::path folder_ = dir_.path();
  ReleaseCancel cancel_;
  std::shared_ptr<media::MediaStates> states_ = std::make_shared<media::MediaStates>();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Download, AWholeFileReportsEachMebibyteAndTheEnd) {
  const std::string body = pattern((std::size_t{5} << 20) / 2);  // 2.5 MiB
  ScriptedServer server([&](const SeenRequest& r) { return ranged(r, body); });
  auto got = get(server, body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, part(body));
  EXPECT_EQ(test_support::slurp(*got), body);
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_GE(progress_[0].first, std::uint64_t{1} << 20);
  EXPECT_LT(progress_[0].first, std::uint64_t{2} << 20);
  EXPECT_EQ(progress_.back(), (std::pair<std::uint64_t, std::uint64_t>{body.size(), body.size()}));
  EXPECT_EQ(server.seen().at(0).header("range"), "");
}

TEST_F(Download, ACutTransferIsResumedFromWhereItStopped) {
  const std::string body = pattern(700000);
  int calls = 0;
  ScriptedServer server([&](const SeenRequest& r) {
    if (calls++ == 0) return http_answer(200, body, {}, 300000);  // the connection drops
    return ranged(r, body);
  });
  auto first = get(server, body);
  EXPECT_EQ(first.error(), kServiceUnreachable);
  EXPECT_EQ(fs::file_size(part(body)), 300000u);
  auto second = get(server, body);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(test_support::slurp(*second), body);
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[1].header("range"), "bytes=300000-");
}

TEST_F(Download, AWholeAnswerToARangeStartsOver) {
  const std::string body = pattern(200000);
  test_support::put(part(body), std::string(50000, 'x'));
  ScriptedServer server([&](const SeenRequest&) { return http_answer(200, body); });
  auto got = get(server, body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(test_support::slurp(*got), body);
  EXPECT_EQ(server.seen().at(0).header("range"), "bytes=50000-");
}

TEST_F(Download, BadBodiesArePlacedNowhere) {
  const std::string body = pattern(100000);
  struct Case {
    const char* what;
    std::optional<std::size_t> partial;  // bytes already on disk
    std::function<ScriptedAnswer(const SeenRequest&)> script;
    std::string_view error;
    bool partial_kept;
  };
  std::string corrupt = body;
  corrupt[500] ^= 1;
  const std::vector<Case> cases = {
      {"a wrong digest", std::nullopt, [&](const SeenRequest&) { return http_answer(200, corrupt); },
       kChecksumFailed, false},
      {"past the size", std::nullopt, [&](const SeenRequest&) { return http_answer(200, body + "more"); },
       kChecksumFailed, false},
      {"short but whole", std::nullopt,
       [&](const SeenRequest&) { return http_answer(200, body.substr(0, 10)); }, kChecksumFailed, false},
      {"a range from elsewhere", 40000,
       [&](const SeenRequest&) {
         return http_answer(206, body.substr(30000),
                            {fmt::format("Content-Range: bytes 30000-99999/{}", body.size())});
       },
       kChecksumFailed, false},
      {"a range without its place", 40000,
       [&](const SeenRequest&) { return http_answer(206, body.substr(40000)); }, kChecksumFailed, false},
      // An answer without bytes leaves no empty partial file behind; the bytes of an
      // earlier attempt stay for the next resume.
      {"not found", std::nullopt, [&](const SeenRequest&) { return http_answer(404, "no"); },
       "Content service answered HTTP 404", false},
      {"a server error", std::nullopt, [&](const SeenRequest&) { return http_answer(500, ""); },
       "Content service answered HTTP 500", false},
      {"a server error on a resume", 40000, [&](const SeenRequest&) { return http_answer(500, ""); },
       "Content service answered HTTP 500", true},
      {"a redirect is not followed", std::nullopt,
       [&](const SeenRequest&) { return http_answer(302, "", {"Location: http://127.0.0.1:1/x"}); },
       "Content service answered HTTP 302", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(part(body), ignored);
    if (c.partial) test_support::put(part(body), body.substr(0, *c.partial));
    ScriptedServer server(c.script);
    auto got = get(server, body);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fs::exists(part(body)), c.partial_kept);
  }
}

TEST_F(Download, AStallIsGivenUpAndThePartialKept) {
  const std::string body = pattern(100000);
  ScriptedServer server([&](const SeenRequest&) { return http_answer(200, body, {}, 1000, true); });
  DownloadOptions options;
  options.stall_time = std::chrono::milliseconds(300);
  auto got = get(server, body, options);
  EXPECT_EQ(got.error(), kServiceUnreachable);
  EXPECT_EQ(fs::file_size(part(body)), 1000u);
}

TEST_F(Download, ACancelStopsAStalledTransferAtOnce) {
  const std::string body = pattern(100000);
  ScriptedServer server([&](const SeenRequest&) { return http_answer(200, body, {}, 2000, true); });
  auto running = std::async(std::launch::async, [&] { return get(server, body); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server stalls once it has sent its bytes, but the client may not have written
  // them yet: cancel only once they are on disk, so the partial kept is known.
  std::error_code size_error;
  const auto written = [&] { return fs::file_size(part(body), size_error) == 2000u; };
  while (!(server.hanging() && written()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(server.hanging());
  ASSERT_TRUE(written());
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel_.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Far sooner than the minute a stall takes.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(10));
  EXPECT_EQ(running.get().error(), kInstallationStopped);
  EXPECT_EQ(fs::file_size(part(body)), 2000u);

  // Still set: the next download stops before it asks anything.
  const std::size_t asked = server.seen().size();
  EXPECT_EQ(get(server, body).error(), kInstallationStopped);
  EXPECT_EQ(server.seen().size(), asked);
}

// The program's exit stops a stalled download at once, as a cancel does: the sentence
// of a stop, the bytes kept for the next start. In a child process: the exit, once
// begun, stays begun.
TEST_F(Download, TheExitStopsAStalledTransferAtOnce) {
  const std::string body = pattern(100000);
  // The server starts in the child: a fork while another thread runs could inherit a
  // lock that thread held.
  const std::string outcome = test_support::run_in_child([&]() -> std::string {
    ScriptedServer server([&](const SeenRequest&) { return http_answer(200, body, {}, 2000, true); });
    auto running = std::async(std::launch::async, [&] { return get(server, body); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code size_error;
    while (fs::file_size(part(body), size_error) != 2000u && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto asked = std::chrono::steady_clock::now();
    media::cancel_transfers_for_exit(*states_);
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(5)) return "the exit waited";
    auto got = running.get();
    if (got) return "finished";
    if (fs::file_size(part(body), size_error) != 2000u) return "the partial file changed";
    return got.error();
  });
  EXPECT_EQ(outcome, kInstallationStopped);
}

}  // namespace
}  // namespace zdz::content::testing
