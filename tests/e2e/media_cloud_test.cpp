// The built program's cloud media commands through its headless desktop: describing
// a library file with its progress and digest cache, a cancelled transfer id, and the
// upload's refusals before any network work.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the describe and upload commands of the running program and checks their replies,
// progress events and cache file. A call sends one invoke line, then reads output lines until the
// reply with its id arrives, gathering the progress payloads seen on the way into an Answer. The
// steps of the describe test build on each other: a download has to put the file in the library
// first, and later describes are judged against the cache text read before. The upload test needs
// no library file, since the wording of the error shows which check stopped the request.
struct Answer {
  Json line;
  std::vector<Json> events;  // the progress events before the reply
};

// One loopback server and one temporary home per test. The server answers any path with the same
// body, so a test picks its paths freely.
class CloudMedia : public ::testing::Test {
 protected:
  CloudMedia() {
    // The handler captures this and takes the mutex because it serves requests while the test body
    // runs.
    auto server = http::Server::start({}, [this](const http::Request& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      http::Response response;
      response.body = body_;
      (void)request;
      return response;
    });
    // A gtest ASSERT cannot be used in a constructor, so a server that fails to start ends the
    // process here.
    if (!server) std::abort();
    server_.emplace(std::move(*server));
  }

  fs::path root() const { return home_.root / "Documents" / "Zideruduzu"; }
  fs::path local() const { return home_.root / "state" / "com.zideruduzu.desktop"; }
  fs::path cache_file() const { return local() / "media-state" / "digests-v1.jsonl"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // Runs one call at a time: next_id_ is raised while the line is built and then compared with
  // each reply, so a second call in flight would break the match. Events are chosen by name alone,
  // not by request id.
  Answer call(Program& program, const std::string& cmd, Json args) {
    program.send(Json{
        {"op", "invoke"}, {"id", ++next_id_}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    Answer answer;
    while (auto line = program.next()) {
      if (line->contains("event") && (*line)["event"] == "corva-media-transfer-progress") {
        answer.events.push_back((*line)["payload"]);
      }
      if (line->contains("reply") && (*line)["reply"] == next_id_) {
        answer.line = *line;
        return answer;
      }
    }
    ADD_FAILURE() << "no reply to " << cmd << "; " << program.diagnostics();
    return answer;
  }
  // The placeholder text makes a call that succeeded by mistake fail the comparison with a
  // readable message.
  static std::string error(const Answer& a) { return a.line.value("error", std::string("(no error)")); }

  Program start() {
    auto env = home_.environment();
    // A star turns proxies off for all hosts, so a proxy set on the machine cannot take the
    // loopback requests.
    env["no_proxy"] = "*";
    Program program({}, env);
    EXPECT_TRUE(program.until("window", "created")) << program.diagnostics();
    return program;
  }
  void quit(Program& program) { EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics(); }

  // Counts line ends, not pieces of text: a last record without its newline is not counted, so one
  // finished line gives 1.
  static std::size_t lines_of(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    return n;
  }

  Home home_;
  std::mutex mutex_;
  std::string body_;
  // Declared after mutex_ and body_, so it is destroyed before the two members its handler uses.
  std::optional<http::Server> server_;
  int next_id_ = 0;
};

TEST_F(CloudMedia, DescribesALibraryFileOnceAndThenFromTheCache) {
  // Five bytes over 1 MiB, 1048581 in total, so hashing reports once at 1048576 and once at the
  // end.
  body_ = std::string(1048576 + 5, 'v');
  Program program = start();
  const std::string address = url("/media/clip.mp4");
  auto downloaded =
      call(program, "native_media_download",
           {{"request", {{"url", address}, {"subfolder", "Game Media"}, {"filename", "clip.mp4"}}}});
  ASSERT_TRUE(downloaded.line["value"]["ok"].get<bool>()) << downloaded.line.dump();
  const fs::path file = root() / "Game Media" / "clip.mp4";
  // Computed from the served bytes, independently of what the program reports.
  const std::string digest = crypto::sha256_hex(body_);

  const Json request = {{"url", address}, {"requestId", "r1"}};
  auto first = call(program, "native_media_describe_source", {{"request", request}});
  // Lines are read back with their members sorted.
  EXPECT_EQ(
      first.line["value"].dump(),
      json::sorted(Json({{"url", address}, {"name", "clip.mp4"}, {"size", body_.size()}, {"sha256", digest}}))
          .dump())
      << first.line.dump();
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0].dump(),
            R"({"loaded":1048576,"phase":"checking","requestId":"r1","total":1048581})");
  EXPECT_EQ(first.events[1]["loaded"], body_.size());
  // Kept as text for a byte comparison later. The modification time in the middle is not checked
  // here because the file system chose it.
  const std::string line = test_support::slurp(cache_file());
  EXPECT_EQ(lines_of(line), 1u);
  EXPECT_TRUE(
      line.starts_with("{\"p\":" + json::write_compact(Json(file.string())) + ",\"s\":1048581,\"m\":"))
      << line;
  EXPECT_TRUE(line.ends_with(",\"d\":\"" + digest + "\"}\n")) << line;

  // The same request again: a single event that starts at the full size, where hashing would have
  // given two.
  auto cached = call(program, "native_media_describe_source", {{"request", request}});
  EXPECT_EQ(cached.line["value"]["sha256"], digest);
  ASSERT_EQ(cached.events.size(), 1u);
  EXPECT_EQ(cached.events[0].dump(),
            R"({"loaded":1048581,"phase":"checking","requestId":"r1","total":1048581})");
  // A cache hit appends nothing.
  EXPECT_EQ(test_support::slurp(cache_file()), line);

  // A new modification time: hashed again, and a second line for the same path.
  const struct timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  // Content and size stay the same, so the modification time alone makes the cached record stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The library verifies the touched file again when it is fetched once more.
  auto refreshed = call(program, "native_media_download",
                        {{"request",
                          {{"url", address},
                           {"subfolder", "Game Media"},
                           {"filename", "clip.mp4"},
                           {"forceRefresh", true},
                           {"checksumSha256", digest}}}});
  // The fetched bytes match the given digest, and the file keeps its path.
  ASSERT_EQ(refreshed.line["value"]["path"], file.string()) << refreshed.line.dump();
  auto touched = call(program, "native_media_describe_source", {{"request", {{"url", address}}}});
  EXPECT_EQ(touched.line["value"]["sha256"], digest) << touched.line.dump();
  // Two events again show that the file was read through and not answered from the old record.
  ASSERT_EQ(touched.events.size(), 2u);
  // This request carried no requestId, and the event says so with null.
  EXPECT_EQ(touched.events[0]["requestId"], nullptr);
  const std::string both = test_support::slurp(cache_file());
  EXPECT_EQ(lines_of(both), 2u);
  // 1,700,000,000 seconds and 5 nanoseconds are stored as one nanosecond count,
  // 1700000000000000005. The record is appended after the old one.
  EXPECT_TRUE(both.ends_with(",\"m\":1700000000000000005,\"d\":\"" + digest + "\"}\n")) << both;

  // A prepared id cancelled before the command: no work, no event.
  auto id = call(program, "native_prepare_cloud_transfer", Json::object()).line["value"].get<std::string>();
  EXPECT_TRUE(call(program, "native_cancel_cloud_transfer", {{"id", id}}).line["value"].is_null());
  auto cancelled =
      call(program, "native_media_describe_source", {{"request", {{"url", address}, {"cancelId", id}}}});
  EXPECT_EQ(error(cancelled), "Upload canceled.");
  EXPECT_TRUE(cancelled.events.empty());
  // The same id again: the describe above did not use up the cancellation. The address has the
  // accepted form, so the refusal comes from the id.
  auto upload_cancelled =
      call(program, "native_media_upload_cloud",
           {{"request",
             {{"sourceUrl", address},
              {"uploadUrl", "https://b.acct.r2.cloudflarestorage.com/k?X-Amz-Signature=1"},
              {"sha256", digest},
              {"bytes", body_.size()},
              {"contentType", "video/mp4"},
              {"cancelId", id}}}});
  EXPECT_EQ(error(upload_cancelled), "Upload canceled.");

  // The server would answer this path too, so the error comes from the library lookup and not from
  // an HTTP status.
  auto missing = call(program, "native_media_describe_source", {{"request", {{"url", url("/none.mp4")}}}});
  EXPECT_EQ(error(missing), "Assigned local file is missing or changed. Scan it before backup.");
  quit(program);
}

TEST_F(CloudMedia, UploadsAreRefusedBeforeAnyNetworkWork) {
  Program program = start();
  // The source is in no library here. An address that passes its check therefore ends in the
  // missing file error, which tells the two refusals apart.
  auto upload = [&](const std::string& address) {
    return call(program, "native_media_upload_cloud",
                {{"request",
                  {{"sourceUrl", "https://cdn.test/none.mp4"},
                   {"uploadUrl", address},
                   {"sha256", std::string(64, 'a')},
                   {"bytes", 5},
                   {"contentType", "video/mp4"}}}});
  };
  EXPECT_EQ(error(upload("no address")), "Invalid cloud upload address");
  // Each address breaks one condition: plain http, a user and password, another host, nothing in
  // front of the R2 host, no signature parameter, and a signature name in lower case.
  for (const std::string& address :
       {std::string("http://b.acct.r2.cloudflarestorage.com/k?X-Amz-Signature=1"),
        std::string("https://user:pw@b.acct.r2.cloudflarestorage.com/k?X-Amz-Signature=1"),
        std::string("https://b.example.com/k?X-Amz-Signature=1"),
        std::string("https://r2.cloudflarestorage.com/k?X-Amz-Signature=1"),
        std::string("https://b.acct.r2.cloudflarestorage.com/k?X-Amz-Credential=1"),
        std::string("https://b.acct.r2.cloudflarestorage.com/k?x-amz-signature=1")}) {
    EXPECT_EQ(error(upload(address)), "Only a signed R2 upload is supported") << address;
  }
  // A good address gets as far as the source.
  EXPECT_EQ(error(upload("https://b.acct.r2.cloudflarestorage.com/k?X-Amz-%53ignature=1")),
            "Assigned local file is missing or changed. Scan it before backup.");

  // The arguments are decoded before the source is looked at: the odd source address draws no
  // complaint, the absent field does.
  auto bad = call(program, "native_media_upload_cloud", {{"request", {{"sourceUrl", "x"}}}});
  EXPECT_EQ(error(bad),
            "invalid args `request` for command `native_media_upload_cloud`: missing field `uploadUrl`");

  EXPECT_TRUE(call(program, "native_playback_set", {{"active", true}}).line["value"].is_null());
  // This address would otherwise reach the missing file error, so the pause is checked before the
  // source.
  EXPECT_EQ(error(upload("https://b.acct.r2.cloudflarestorage.com/k?X-Amz-Signature=1")),
            "Cloud media transfers are paused for local playback testing");
  EXPECT_TRUE(call(program, "native_playback_set", {{"active", false}}).line["value"].is_null());
  quit(program);
}

}  // namespace
}  // namespace zdz::e2e
