// The preparation of a release through the dispatcher against scripted loopback
// servers, with a Studio package made by Python's zipfile: progress, installed media,
// `prepared.json` and the answer; the refusals of the description; the token kept to
// its origin; a concurrent preparation refused and a cancel answered at once.
#include "content/release_prepare.hpp"
#include <gtest/gtest.h>

#include <future>

#include "content/content_records.hpp"
#include "content/messages.hpp"
#include "content_desk.hpp"
#include "core/crypto.hpp"
#include "media_packages/package_support.hpp"
#include "release_package.hpp"
#include "release_server.hpp"
#include "support/tls_test_server.hpp"

namespace zdz::content::testing {
namespace {

// Runs whole preparations and then checks three things: the reply, the files left on disk and the
// requests the servers saw. The fixture builds one good release, `descriptor` computes digests and
// sizes from its bytes, and `service` serves those same bytes, so a test needs to spoil only what
// it is about. The service's address travels in a process-wide environment variable that must be
// set before `prepare` is called. A description must also name its own server's address, known
// only once that server exists, so scripts reach it through a `self` pointer filled in after
// construction and before the first request.
constexpr const char* kToken = "secret-token-1234";

struct Release {
  std::string package;  // the ZIP's bytes
  std::string sampler = "supplemental sampler bytes";
  std::string clip = "clip bytes of the studio package";
  // Title comes before rounds here, while the digest expected later is taken over rounds first,
  // which shows that the keys are sorted before hashing.
  Json show = {{"title", "Spring Show"}, {"rounds", Json::array({1, 2})}};
};

class Prepare : public ContentDesk {
 protected:
  std::string identifier() const override { return "com.zideruduzu.desktop"; }
  // The package is zipped once into the home folder and kept in memory; the scripts serve the
  // bytes, not the file.
  void SetUp() override {
    ContentDesk::SetUp();
    release_.package = release_package(home_.path() / "release.zip", release_.clip);
  }
  // The variable outlives the fixture, so a later test in the same process would otherwise be sent
  // to a server that is gone.
  void TearDown() override {
    ::unsetenv(kServiceUrlVariable);
    ContentDesk::TearDown();
  }

  // Digests and sizes are computed at the time of the call, so a test that replaces
  // `release_.package` first still gets a description that matches it. The extension is in upper
  // case on purpose: the installed name must end in `.mp3`.
  Json descriptor(const std::string& archive_url, const std::string& media_url) const {
    return {{"format", "zideruduzu-content-release"},
            {"version", 1},
            {"releaseId", "spring-2027"},
            {"user", {{"name", "Pat"}}},
            {"release", {{"title", "Spring"}}},
            {"show", release_.show},
            {"archive",
             {{"url", archive_url},
              {"sha256", crypto::sha256_hex(release_.package)},
              {"size", release_.package.size()}}},
            {"media", Json::array({{{"url", media_url},
                                    {"sha256", crypto::sha256_hex(release_.sampler)},
                                    {"size", release_.sampler.size()},
                                    {"extension", "MP3"}}})}};
  }
  // One service answering the description, the archive and the sampler file.
  ScriptedServer::Script service(std::function<Json(const ScriptedServer&)> describe,
                                 const ScriptedServer** self) {
    // `self` is the address of the caller's pointer and is followed only when a request arrives.
    // That is why the caller may set it after the server is built, but must do so before
    // preparing.
    return [this, describe, self](const SeenRequest& r) -> ScriptedAnswer {
      if (r.target == "/v1/releases/spring-2027") return http_answer(200, describe(**self).dump());
      // Files go through `ranged`, so the same script serves a first download and a resumed one.
      if (r.target == "/files/archive.zip") return ranged(r, release_.package);
      if (r.target == "/files/sampler") return ranged(r, release_.sampler);
      return http_answer(404, "");
    };
  }
  // Blocks until the command has answered; the test of concurrent preparations uses `invoke_async`
  // instead.
  InvokeReply prepare(const std::string& id = "spring-2027") {
    return desk_->invoke("native_content367_prepare", Json{{"token", kToken}, {"releaseId", id}});
  }

  Release release_;
};

// Over TLS, with the test authority trusted and the service's name sent to loopback:
// the description's request and a download's both reach the server and take its
// answer; without the authority the same server is refused as unreachable.
TEST_F(Prepare, OverTlsBothTheDescriptionAndADownloadReachTheService) {
  test_support::TlsTestServer tls("content.example.test");
  // Must live as long as `options`, which holds a pointer into this string.
  const std::string base = tls.url("");
  PrepareOptions options;
  options.service_url = base.c_str();
  options.download.ca_file = tls.ca_file();
  options.download.resolve = {tls.resolve_entry()};

  // An HTTP status can only come back once the handshake and the request have succeeded, so a
  // refusal proves the connection without a whole release being served.
  tls.set_mode(test_support::TlsTestServer::Mode::kAnswer, 503);
  auto described = prepare_release(desk_->app(), options, kToken, "spring-2027");
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(), fmt::format(kServiceAnsweredHttp, 503));
  const auto seen = tls.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  // `rfind` from position 0 finds a match only at the very start, so this checks the full request
  // line as a prefix.
  EXPECT_EQ(seen[0].head.rfind("GET /v1/releases/spring-2027 HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  EXPECT_NE(seen[0].head.find(std::string("Bearer ") + kToken), std::string::npos);

  // A status other than the 503 above, so the error checked below must come from this second
  // request.
  tls.set_mode(test_support::TlsTestServer::Mode::kAnswer, 404);
  DownloadTarget target;
  target.url = tls.url("/files/archive.zip");
  target.sha256 = crypto::sha256_hex(release_.package);
  target.size = release_.package.size();
  ReleaseCancel cancel;
  auto downloaded =
      download_release_file(files::real_file_ops(), home_.path(), target, options.download, cancel, {});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), fmt::format(kServiceAnsweredHttp, 404));
  // The server's count includes the description's request: one before plus one now.
  EXPECT_EQ(tls.wait_for(2).size(), 2u);

  // Only the authority is dropped. The name still resolves to the same running server, so what
  // fails is the trust in its certificate.
  options.download.ca_file.clear();
  auto untrusted = prepare_release(desk_->app(), options, kToken, "spring-2027");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), kServiceUnreachable);
}

TEST_F(Prepare, AReleaseIsDownloadedInstalledAndRecorded) {
  const ScriptedServer* self = nullptr;
  ScriptedServer server(service(
      [this](const ScriptedServer& s) {
        return descriptor(s.url("/files/archive.zip"), s.url("/files/sampler"));
      },
      &self));
  // The address set next ends in a slash, unlike in the other tests. The script matches exact
  // paths, so a doubled slash in the joined address would get a 404.
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("/").c_str(), 1);

  const InvokeReply r = prepare();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["user"], (Json{{"name", "Pat"}}));
  EXPECT_EQ(r.value["release"], (Json{{"title", "Spring"}}));
  EXPECT_TRUE(json::equal(r.value["show"], release_.show));
  const Json& installed = r.value["installed"];
  EXPECT_EQ(installed["releaseId"], "spring-2027");
  EXPECT_EQ(installed["archiveSha256"], crypto::sha256_hex(release_.package));
  // Keys sorted whatever order the service wrote them in.
  EXPECT_EQ(installed["showSha256"], crypto::sha256_hex("{\"rounds\":[1,2],\"title\":\"Spring Show\"}"));
  // One clip from the package's manifest, then the one supplemental file; the checks below rely on
  // that order.
  ASSERT_EQ(installed["media"].size(), 2u);
  EXPECT_EQ(installed["media"][0]["path"], "Speed Stack/clip.mp4");
  // A supplemental file has no name in the description, so it is stored under its digest with the
  // extension in lower case.
  EXPECT_EQ(installed["media"][1]["path"],
            fmt::format("Shared/Sampler/{}.mp3", crypto::sha256_hex(release_.sampler)));
  EXPECT_EQ(test_support::slurp(media_root() / "Speed Stack/clip.mp4"), release_.clip);
  EXPECT_EQ(test_support::slurp(media_root() / installed["media"][1]["path"].get<std::string>()),
            release_.sampler);

  const std::string prepared = test_support::slurp(roaming() / "content367/prepared.json");
  // The record on disk and the `installed` part of the answer must be the same bytes, not merely
  // equal values.
  EXPECT_EQ(prepared, json::write_compact(installed));
  for (const auto& name : test_support::names_in(media_root()))
    EXPECT_FALSE(name.starts_with(".content367")) << name;
  // After a complete installation no `.part` file is kept, since nothing is left to resume.
  EXPECT_TRUE(test_support::names_in(local() / "content367-downloads").empty());

  // The service saw the token on every request to its own origin.
  for (const auto& seen : server.seen())
    EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + kToken);
  // Progress: each file ends with done == total.
  std::size_t ends = 0;
  // The backend records other events too, so they are skipped by name. The token must not appear
  // in a progress payload.
  for (const auto& emit : desk_->backend().emits()) {
    if (emit.event != "corva-content367-progress") continue;
    EXPECT_EQ(emit.payload.dump().find(kToken), std::string::npos);
    if (emit.payload["stage"] == "downloading" && emit.payload["done"] == emit.payload["total"]) ++ends;
  }
  // Two files are downloaded, the archive and the sampler. A final report sent twice would make
  // this 3.
  EXPECT_EQ(ends, 2u);
}

TEST_F(Prepare, ASecondMediaHostNeverSeesTheToken) {
  // Both servers listen on loopback and differ by port, which is enough to make this one another
  // origin.
  ScriptedServer media_host([this](const SeenRequest& r) { return ranged(r, release_.sampler); });
  const ScriptedServer* self = nullptr;
  ScriptedServer server(service(
      [&](const ScriptedServer& s) {
        return descriptor(s.url("/files/archive.zip"), media_host.url("/sampler"));
      },
      &self));
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
  const InvokeReply r = prepare();
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(media_host.seen().size(), 1u);
  // `header` answers an empty string for a header that was not sent. The sampler is still fetched,
  // just without the token.
  EXPECT_EQ(media_host.seen()[0].header("authorization"), "");
}

TEST_F(Prepare, TheDescriptionIsCheckedBeforeAnyFile) {
  struct Case {
    const char* what;
    // Edits an otherwise good description in place, so the refusal can be traced to this change.
    std::function<void(Json&)> change;
    std::string_view error;
  };
  // Some cases sit close to what is valid: 1.0 equals 1 as a number but is not an integer, and
  // 10,737,418,241 is one byte more than 10 GiB (10 x 2^30). Plain http is refused for another
  // host although the loopback addresses here use it.
  const std::vector<Case> cases = {
      {"another format", [](Json& d) { d["format"] = "other"; }, kInvalidReleaseDescription},
      {"version 1.0", [](Json& d) { d["version"] = 1.0; }, kInvalidReleaseDescription},
      {"another release", [](Json& d) { d["releaseId"] = "autumn"; }, kInvalidReleaseDescription},
      {"show not an object", [](Json& d) { d["show"] = "x"; }, kInvalidReleaseDescription},
      {"upper-case digest", [](Json& d) { d["archive"]["sha256"] = std::string(64, 'A'); },
       kInvalidReleaseDescription},
      {"negative size", [](Json& d) { d["archive"]["size"] = -1; }, kInvalidReleaseDescription},
      {"over 10 GiB", [](Json& d) { d["media"][0]["size"] = 10'737'418'241ULL; }, kInvalidReleaseDescription},
      {"a path for an extension", [](Json& d) { d["media"][0]["extension"] = "../x"; },
       kInvalidReleaseDescription},
      {"plain http elsewhere", [](Json& d) { d["media"][0]["url"] = "http://media.example/x"; },
       kInvalidReleaseDescription},
      {"too deep",
       [](Json& d) {
         Json deep = Json::array();
         // Wraps the array 200 times, giving 201 levels. It sits under `user`, so the depth limit
         // covers parts of the description that the preparation does not otherwise check here.
         for (int i = 0; i < 200; ++i) deep = Json::array({deep});
         d["user"]["deep"] = deep;
       },
       kInvalidReleaseDescription},
      {"too large", [](Json& d) { d["user"]["pad"] = std::string(17 << 20, 'p'); },
       kInvalidReleaseDescription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedServer* self = nullptr;
    ScriptedServer server(service(
        [&](const ScriptedServer& s) {
          // Built anew for each request, so one case's change does not reach the next.
          Json d = descriptor(s.url("/files/archive.zip"), s.url("/files/sampler"));
          c.change(d);
          return d;
        },
        &self));
    self = &server;
    ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
    EXPECT_EQ(error_of(prepare()), c.error);
    // The single request is the description's own: a refused description must not lead to a
    // download.
    EXPECT_EQ(server.seen().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(roaming() / "content367/prepared.json"));
}

TEST_F(Prepare, RefusalsBeforeTheDescription) {
  // The bad-id cases point at this working address too, so their error must come from the id and
  // not from a missing service.
  ScriptedServer failing([](const SeenRequest&) { return http_answer(503, "busy"); });
  struct Case {
    const char* what;
    std::optional<std::string> base;
    std::string id;
    std::string error;
  };
  // The slash in the first id would add a segment to the request's path. The case with no address
  // at all and those with an unusable one share an error.
  const std::vector<Case> cases = {
      {"a bad id", failing.url(""), "spring/2027", std::string(kInvalidReleaseId)},
      {"an empty id", failing.url(""), "", std::string(kInvalidReleaseId)},
      {"an id too long", failing.url(""), std::string(97, 'a'), std::string(kInvalidReleaseId)},
      {"no service", std::nullopt, "spring-2027", std::string(kDeliveryNotSetUp)},
      {"plain http elsewhere", "http://content.example", "spring-2027", std::string(kDeliveryNotSetUp)},
      {"not an address", "content", "spring-2027", std::string(kDeliveryNotSetUp)},
      {"the service refuses", failing.url(""), "spring-2027", "Content service answered HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An absent base has to unset the variable, or the address of the case before would still be
    // in force.
    if (c.base) {
      ::setenv(kServiceUrlVariable, c.base->c_str(), 1);
    } else {
      ::unsetenv(kServiceUrlVariable);
    }
    const InvokeReply r = prepare(c.id);
    EXPECT_EQ(error_of(r), c.error);
    // The reply of a refusal is searched whole, so the token may not turn up in any part of it.
    EXPECT_EQ(r.value.dump().find(kToken), std::string::npos);
  }
}

TEST_F(Prepare, ACorruptArchiveIsRefusedAndItsPartialGone) {
  std::string corrupt = release_.package;
  // Flips one bit and keeps the length, so the size still agrees and only the digest can tell the
  // difference.
  corrupt[corrupt.size() / 2] ^= 0x20;
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](const SeenRequest& r) -> ScriptedAnswer {
    if (r.target == "/v1/releases/spring-2027") {
      return http_answer(200,
                         descriptor(self->url("/files/archive.zip"), self->url("/files/sampler")).dump());
    }
    return http_answer(200, corrupt);
  });
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
  EXPECT_EQ(error_of(prepare()), kChecksumFailed);
  // Corrupt bytes are no base for a resume: keeping them would make the next attempt continue from
  // a bad start.
  EXPECT_TRUE(test_support::names_in(local() / "content367-downloads").empty());
}

// A package whose digest matches but which the reader refuses would only be refused
// again: its archive is not kept for a resume, and no staging stays in the library.
TEST_F(Prepare, ARefusedPackageLeavesNeitherItsArchiveNorItsStaging) {
  const fs::path zip = home_.path() / "refused.zip";
  // This manifest says version 2 and has no file list, while the package from `release_package`
  // says version 1. The ZIP itself is well formed, so the refusal comes from reading the manifest.
  media::testing::python_zip(
      zip, Json::array({{{"name", "zideruduzu-av-manifest.json"},
                         {"data", Json{{"format", "zideruduzu-av-pack"}, {"version", 2}}.dump()}},
                        {{"name", "Speed Stack/clip.mp4"}, {"data", release_.clip}}}));
  // Replaced before the description is asked for, so digest and size match and the download
  // succeeds; only the package reader is left to refuse it.
  release_.package = test_support::slurp(zip);
  const ScriptedServer* self = nullptr;
  ScriptedServer server(service(
      [&](const ScriptedServer& s) {
        return descriptor(s.url("/files/archive.zip"), s.url("/files/sampler"));
      },
      &self));
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
  EXPECT_EQ(error_of(prepare()), "Unsupported Content Studio package");
  // The supplemental file stays: it was checked whole against its own digest.
  EXPECT_EQ(test_support::names_in(local() / "content367-downloads"),
            std::vector<std::string>{crypto::sha256_hex(release_.sampler) + ".part"});
  for (const auto& name : test_support::names_in(media_root()))
    EXPECT_FALSE(name.starts_with(".content367-stage-"));
}

TEST_F(Prepare, ACutArchiveResumesOnTheNextPreparation) {
  int archive_calls = 0;
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](const SeenRequest& r) -> ScriptedAnswer {
    if (r.target == "/v1/releases/spring-2027") {
      return http_answer(200,
                         descriptor(self->url("/files/archive.zip"), self->url("/files/sampler")).dump());
    }
    // The path is tested first, so the counter moves only on archive requests and the cut happens
    // on the first of them.
    if (r.target == "/files/archive.zip" && archive_calls++ == 0) {
      // Announces the whole file but sends half, as when a connection drops.
      return http_answer(200, release_.package, {}, release_.package.size() / 2);
    }
    return ranged(r, r.target == "/files/archive.zip" ? release_.package : release_.sampler);
  });
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
  // The cut ends the first preparation with an error. The resume belongs to the next call, not to
  // a retry inside this one.
  EXPECT_EQ(error_of(prepare()), kServiceUnreachable);
  const InvokeReply again = prepare();
  ASSERT_TRUE(again.ok) << again.value.dump();
  bool resumed = false;
  // Looks for the request that asks for the rest: with a package of 500 bytes the cut comes after
  // 250, and the header must be `bytes=250-`.
  for (const auto& seen : server.seen()) {
    if (seen.target == "/files/archive.zip" &&
        seen.header("range") == fmt::format("bytes={}-", release_.package.size() / 2)) {
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
}

TEST_F(Prepare, AConcurrentPreparationIsRefusedAndACancelAnswersAtOnce) {
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](const SeenRequest& r) -> ScriptedAnswer {
    if (r.target == "/v1/releases/spring-2027") {
      return http_answer(200,
                         descriptor(self->url("/files/archive.zip"), self->url("/files/sampler")).dump());
    }
    // Sends 100 bytes and then holds the connection open, so the download neither ends nor fails
    // by itself while the test acts.
    return http_answer(200, release_.package, {}, 100, true);  // a stall
  });
  self = &server;
  ::setenv(kServiceUrlVariable, server.url("").c_str(), 1);
  auto first =
      desk_->invoke_async("native_content367_prepare", Json{{"token", kToken}, {"releaseId", "spring-2027"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the first preparation is inside its download. Only then is it certain to be the
  // one running when the second is tried.
  while (!server.hanging() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(server.hanging());
  // The refusal must come back while the first is still stalled; it does not wait for its turn.
  EXPECT_EQ(error_of(prepare()), kInstallationRunning);
  ASSERT_TRUE(desk_->invoke("native_content367_cancel").ok);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(error_of(first.get()), kInstallationStopped);
  // A cancel keeps what has arrived, here the 100 bytes sent before the stall.
  EXPECT_EQ(
      fs::file_size(local() / "content367-downloads" / (crypto::sha256_hex(release_.package) + ".part")),
      100u);
  // The lock is free again and the new preparation cleared the flag: it reaches the
  // archive again (and stalls there until this test's server goes).
  const std::size_t asked = server.seen().size();
  auto next =
      desk_->invoke_async("native_content367_prepare", Json{{"token", kToken}, {"releaseId", "spring-2027"}});
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two more requests are expected, the description and then the archive. The time limit keeps a
  // preparation that never asks from hanging the test.
  while (server.seen().size() < asked + 2 && std::chrono::steady_clock::now() < again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.seen().size(), asked + 2);
  // The partial file outlived the cancel, so the new download starts at byte 100.
  EXPECT_EQ(server.seen().back().header("range"), "bytes=100-");
  // This second download is stalled as well; without the cancel, the `get` below would wait for
  // the stall to be given up.
  ASSERT_TRUE(desk_->invoke("native_content367_cancel").ok);
  EXPECT_EQ(error_of(next.get()), kInstallationStopped);
}

}  // namespace
}  // namespace zdz::content::testing
