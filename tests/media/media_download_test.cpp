// Downloads against a real HTTP server on loopback: the reasons, the targets, the map
// records, reuse, alternate copies, the identical and the set-aside target, front-end
// assets, the gate, and injected file failures.

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/http.hpp"
#include "media/messages.hpp"
#include "media/transfer_gate.hpp"
#include "media_test_support.hpp"
#include "support/trickle_server.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::read_file;
using testing::sha;
using testing::upper;
using testing::write_file;

// The length 16 is given because the literal contains zero bytes, at the first of which a plain
// conversion would stop. With the 20 bytes added, the content is 36 bytes long.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\x01');

class Download : public MediaFixture {
 protected:
  Download() {
    // A proxy from the environment would take the requests away from the loopback server, so the
    // proxies are removed and "*" exempts every host.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    ::setenv("no_proxy", "*", 1);
    auto server = http::Server::start({}, [this](const http::Request& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted without the query and before the lookup, so "/media/clip.mp4?token=1" counts for
      // "/media/clip.mp4", and an address answered with 404 counts as well.
      ++hits_[request.target.substr(0, request.target.find('?'))];
      http::Response response;
      auto it = bodies_.find(request.target.substr(0, request.target.find('?')));
      if (it == bodies_.end()) {
        response.status = 404;
        return response;
      }
      response.status = it->second.first;
      response.body = it->second.second;
      return response;
    });
    // The ASSERT macros cannot be used in a constructor, and without a server no test here means
    // anything.
    if (!server) std::abort();
    server_.emplace(std::move(*server));
    // One asset is media and one is a page, so the tests can tell an asset that is missing from
    // one that is there but is not media.
    app_.bundled_assets = [](std::string_view path) -> std::optional<BundledAsset> {
      if (path == "/sounds/chime.wav") return BundledAsset{kWav, "audio/wav"};
      if (path == "/index.html") return BundledAsset{"<html></html>", "text/html"};
      return std::nullopt;
    };
  }
  ~Download() override {
    // A test may have pointed file_ops at an object of its own, which is gone by now, so the real
    // seam must be back before the next call uses the application.
    app_.file_ops = &files::real_file_ops();
    (void)set_local_playback_testing(app_, false);
  }

  // May be called again for the same path while the server runs; the next request then gets the
  // new body. The lock is shared with the handler.
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = {status, std::move(body)};
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // The map records addresses as https and without their query, so expected keys are built with
  // this form although the server speaks plain http.
  std::string https_form(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  MediaDownloadRequest request(std::string address) {
    MediaDownloadRequest r;
    r.url = std::move(address);
    return r;
  }
  // For downloads that must succeed. On an error it reports the failure and returns an empty
  // result, so that the caller does not read a value that is not there.
  MediaPathResult ok(const MediaDownloadRequest& r) {
    auto result = download_media(app_, r);
    EXPECT_TRUE(result) << result.error();
    if (!result) return {};
    EXPECT_TRUE(result->ok) << result->reason.value_or("");
    return *result;
  }
  // Puts the three outcomes into one text: "error: ..." when the call itself failed, the reason
  // when the download was refused, and "ok" when there is no reason.
  std::string reason(const MediaDownloadRequest& r) {
    auto result = download_media(app_, r);
    if (!result) return "error: " + result.error();
    return result->reason.value_or("ok");
  }
  // Finds unfinished downloads in the whole library. The folder may not exist yet if a request was
  // refused early.
  std::vector<std::string> part_files() {
    std::vector<std::string> out;
    if (!fs::exists(root())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.path().extension() == ".part") out.push_back(entry.path().string());
    }
    return out;
  }

  // Guards bodies_ and hits_, which the test and the server's handler both use.
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> bodies_;
  std::map<std::string, int> hits_;
  // Declared last so that it is destroyed first, before the mutex and the maps its handler uses.
  std::optional<http::Server> server_;
};

TEST_F(Download, ANamedTargetIsRecordedReusedAndRefreshedIntoAnAlternateCopy) {
  serve("/media/clip.mp4", "clip-content");
  MediaDownloadRequest r = request(url("/media/clip.mp4?token=1"));
  r.subfolder = "Game Media";
  r.filename = "clip.mp4";
  r.asset_key = "Round/clip";
  auto first = ok(r);
  const fs::path target = root() / "Game Media" / "clip.mp4";
  EXPECT_EQ(first.path, target.string());
  EXPECT_EQ(read_file(target), "clip-content");
  EXPECT_TRUE(part_files().empty());

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The recorded state of a verified file is its size and its time in nanoseconds, so
  // "clip-content" gives "12:" and then the time. A file that has changed since no longer matches.
  const std::string fingerprint =
      std::to_string(st.st_size) + ":" +
      std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  // One download writes five entries: the address as given, its alias without query, the asset
  // key, and two that tie the file to its source and its state. Comparing the whole map also shows
  // that nothing else is written.
  const MediaMap expected{{url("/media/clip.mp4?token=1"), "Game Media/clip.mp4"},
                          {"url::" + https_form("/media/clip.mp4"), "Game Media/clip.mp4"},
                          {"asset::Round/clip", "Game Media/clip.mp4"},
                          {"verified-source::Game Media/clip.mp4", https_form("/media/clip.mp4")},
                          {"verified-file::Game Media/clip.mp4", fingerprint}};
  EXPECT_EQ(load_media_map(app_, root()), expected);

  EXPECT_EQ(ok(r).path, target.string());
  EXPECT_EQ(hits("/media/clip.mp4"), 1) << "a verified file is reused without fetching";

  serve("/media/clip.mp4", "clip-content-2");
  r.force_refresh = true;
  // The named target already holds other content, so the new one goes into the folder "2" and both
  // are kept.
  const fs::path second = root() / "Game Media" / "Alternate Copies" / "2" / "clip.mp4";
  EXPECT_EQ(ok(r).path, second.string());
  EXPECT_EQ(read_file(second), "clip-content-2");
  EXPECT_EQ(read_file(target), "clip-content") << "the first copy stays";

  // Resolving needs permission for the file; here each request for it is granted.
  app_.grant_asset_file = [](const fs::path&) -> Result<void> { return {}; };
  MediaPathRequest resolve;
  resolve.url = url("/media/clip.mp4?token=1");
  auto resolved = resolve_media_request(app_, resolve);
  ASSERT_TRUE(resolved);
  // The address now leads to the newer copy, so the refresh has moved its map entry.
  EXPECT_EQ(resolved->path, fs::canonical(second).string());
}

TEST_F(Download, ReasonsAndAddressForms) {
  serve("/empty", "", 204);
  serve("/short", std::string(999, 's'));
  serve("/clip.mp4", "content");
  struct Case {
    const char* name;
    MediaDownloadRequest request;
    std::string reason;
    int fetches;  // requests the server saw for the path
    std::string path;
  };
  // Starts from a request with a full target name and lets each case alter one thing.
  auto named = [&](std::string path, auto change) {
    MediaDownloadRequest r = request(url(path));
    r.subfolder = "Game Media";
    r.filename = "named.mp4";
    change(r);
    return r;
  };
  // The cases run in this order and share the server's counters, so fetches is the running total
  // for the path. "/clip.mp4" reaches 2 with the short digest and stays there: the cases after it
  // are refused before a request is sent.
  const std::vector<Case> cases = {
      {"missing file", request(url("/missing.mp4")), "HTTP 404", 1, "/missing.mp4"},
      {"empty body", request(url("/empty")), "empty_download", 1, "/empty"},
      {"size differs", named("/short", [](auto& r) { r.file_size_bytes = 1000; }), "size_mismatch", 1,
       "/short"},
      {"size 0 is not compared",
       named("/short",
             [](auto& r) {
               // This case succeeds and so gets its own file name; named.mp4 can then be checked
               // for absence after all the failures.
               r.file_size_bytes = 0;
               r.filename = "short.bin";
             }),
       "ok", 2, "/short"},
      {"other digest", named("/clip.mp4", [](auto& r) { r.checksum_sha256 = sha("other"); }),
       "checksum_mismatch", 1, "/clip.mp4"},
      {"63 digits with a name",
       named("/clip.mp4", [](auto& r) { r.checksum_sha256 = sha("content").substr(1); }), "checksum_mismatch",
       2, "/clip.mp4"},
      {"63 digits without a name",
       [&] {
         // Without a name the digest would have to form the cache path, so a malformed one is an
         // error before any fetch. With a name it only fails the comparison after the download.
         auto r = request(url("/clip.mp4"));
         r.checksum_sha256 = sha("content").substr(1);
         return r;
       }(),
       "error: Invalid cloud media identity", 2, "/clip.mp4"},
      {"scheme in capitals", request("HTTP://127.0.0.1/clip.mp4"), "unsupported_url", 2, "/clip.mp4"},
      {"blank before the scheme", request(" " + url("/clip.mp4")), "unsupported_url", 2, "/clip.mp4"},
      {"other scheme", request("ftp://127.0.0.1/clip.mp4"), "unsupported_url", 2, "/clip.mp4"},
      {"network path", request("//127.0.0.1/clip.mp4"), "unsupported_url", 2, "/clip.mp4"},
      {"asset path with ..", request("/sounds/../../x.wav"), "unsupported_url", 2, "/clip.mp4"},
      {"asset not embedded", request("/nothing.wav"), "bundled_asset_missing", 2, "/clip.mp4"},
      {"asset that is a page", request("/index.html"), "bundled_asset_missing", 2, "/clip.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(c.request), c.reason) << c.name;
    EXPECT_EQ(hits(c.path), c.fetches) << c.name;
    EXPECT_TRUE(part_files().empty()) << c.name;
  }
  // None of the failed downloads may leave content under the target name.
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "named.mp4"));
  EXPECT_EQ(active_cloud_transfers(app_), 0u) << "every slot came back";
}

TEST_F(Download, TheCloudCacheKeepsAnIdenticalTargetAndSetsADifferentOneAside) {
  const std::string content = "cloud-content";
  serve("/media/a.mp4", content);
  MediaDownloadRequest r = request(url("/media/a.mp4"));
  // The digest is given in capitals, but the path below uses small letters: both spellings lead to
  // one cache file.
  r.checksum_sha256 = upper(sha(content));
  // The cache path is the digest's first two digits as a folder and then the whole digest with the
  // address's extension.
  const fs::path target = root() / "Cloud Media" / sha(content).substr(0, 2) / (sha(content) + ".mp4");
  EXPECT_EQ(ok(r).path, target.string());
  EXPECT_EQ(ok(r).path, target.string());
  EXPECT_EQ(hits("/media/a.mp4"), 1);

  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  r.force_refresh = true;
  EXPECT_EQ(ok(r).path, target.string());
  EXPECT_EQ(hits("/media/a.mp4"), 2);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The refresh fetched the content again, but an identical target is not replaced: the same inode
  // and time show that the file was never swapped or rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(part_files().empty());
  const std::string relative = "Cloud Media/" + sha(content).substr(0, 2) + "/" + sha(content) + ".mp4";
  EXPECT_EQ(load_media_map(app_, root()).count(verified_alias_key(relative, https_form("/media/a.mp4"))), 1u);

  // An empty checksum is absent: the digest the address carries takes its place.
  const std::string carried = "/files/sha256/v1/" + sha(content) + ".mp4";
  serve(carried, content);
  MediaDownloadRequest by_address = request(url(carried));
  by_address.checksum_sha256 = "";
  EXPECT_EQ(ok(by_address).path, target.string());
  // The address promises a digest that its content does not have. The cached file answers without
  // a fetch; only the forced refresh below gets the wrong bytes, refuses them and leaves the cache
  // as it was.
  serve("/other/sha256/v1/" + sha(content) + ".mp4", "tampered");
  EXPECT_EQ(reason(request(url("/other/sha256/v1/" + sha(content) + ".mp4"))), "ok")
      << "the identical file already in the cache is reused";
  auto forced_other = request(url("/other/sha256/v1/" + sha(content) + ".mp4"));
  forced_other.force_refresh = true;
  EXPECT_EQ(reason(forced_other), "checksum_mismatch");
  EXPECT_EQ(read_file(target), content);

  // Without a digest the cache path comes from the address; a file already there is
  // kept under another name.
  serve("/media/b.mp4", "new-content");
  auto location = cloud_media_cache_path(root(), url("/media/b.mp4"), std::nullopt);
  ASSERT_TRUE(location);
  // Puts a file at the cache path that no map entry vouches for, so it can be neither reused nor
  // simply overwritten.
  write_file(location->absolute, "old-content");
  EXPECT_EQ(ok(request(url("/media/b.mp4"))).path, location->absolute.string());
  EXPECT_EQ(read_file(location->absolute), "new-content");
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(location->absolute.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(location->absolute.stem().string() + ".unverified-", 0) == 0) {
      ++set_aside;
      EXPECT_EQ(read_file(entry.path()), "old-content");
      // After the stem come ".unverified-" with 12 characters and an id of 36. The sum leaves no
      // room for an extension.
      EXPECT_EQ(name.size(), location->absolute.stem().string().size() + 12 + 36);
    }
  }
  EXPECT_EQ(set_aside, 1);
}

TEST_F(Download, FrontEndAssetsProtectAnEditedCopyAndSkipTheGate) {
  ASSERT_TRUE(set_local_playback_testing(app_, true));
  // The ftp address would otherwise be answered with "unsupported_url", so the pause is checked
  // before the address.
  for (const std::string& address : {url("/x.mp4"), std::string("ftp://host/x.mp4")}) {
    auto paused = download_media(app_, request(address));
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), kTransfersPaused);
  }
  const fs::path copy = root() / "Game Media" / "chime.wav";
  // Still paused, yet it works: an embedded file needs no transfer. Without a subfolder and a name
  // it goes to "Game Media" under its own name.
  EXPECT_EQ(ok(request("/sounds/chime.wav")).path, copy.string());
  EXPECT_EQ(read_file(copy), kWav);

  // With its digest the edited copy is no longer reused, and it is not replaced.
  write_file(copy, "edited by the producer");
  auto again = request("/sounds/chime.wav?v=2");
  // The digest is what reveals the edit. The query on the address is left out when the asset is
  // looked up.
  again.checksum_sha256 = sha(kWav);
  EXPECT_EQ(reason(again), kReasonLocalFileChanged);
  EXPECT_EQ(read_file(copy), "edited by the producer");
  auto forced = again;
  // Only an explicit refresh may overwrite the edited copy.
  forced.force_refresh = true;
  EXPECT_EQ(ok(forced).path, copy.string());
  EXPECT_EQ(read_file(copy), kWav);
  EXPECT_EQ(active_cloud_transfers(app_), 0u);
}

TEST_F(Download, InjectedFailuresLoseNoFile) {
  serve("/media/c.mp4", "fresh");
  files::FaultyFileOps faulty;
  app_.file_ops = &faulty;
  MediaDownloadRequest r = request(url("/media/c.mp4"));
  r.subfolder = "Game Media";
  r.filename = "c.mp4";
  write_file(root() / "Game Media" / "c.mp4", "old");  // unverified: the download goes to a copy
  // Fails the first write and all that follow, so the partial file cannot be filled and has to be
  // removed again.
  faulty.fail_from(files::FileOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(reason(r), "error: No space left on device (os error 28)");
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(read_file(root() / "Game Media" / "c.mp4"), "old");

  faulty.reset();
  // Now the content is written, and the step that puts it in place without replacing anything
  // fails.
  faulty.fail_from(files::FileOp::kRenameNoreplace, 1, EIO);
  EXPECT_EQ(reason(r), "error: Input/output error (os error 5)");
  EXPECT_EQ(read_file(root() / "Game Media" / "c.mp4"), "old");
  EXPECT_TRUE(part_files().empty());

  // The map cannot be saved: the content is in place, the map keeps its old members.
  const MediaMap before = load_media_map(app_, root());
  faulty.reset();
  // Plain renames fail, while the download reaches its place by the other kind. So the fault
  // strikes the saving of the map, after the content has arrived.
  faulty.fail_from(files::FileOp::kRename, 1, EIO);
  EXPECT_EQ(reason(r), "error: Input/output error (os error 5)");
  EXPECT_EQ(read_file(root() / "Game Media" / "Alternate Copies" / "2" / "c.mp4"), "fresh");
  EXPECT_EQ(read_file(root() / "Game Media" / "c.mp4"), "old");
  // The old map must survive whole, so the new file is there without an entry.
  EXPECT_EQ(load_media_map(app_, root()), before);
  EXPECT_EQ(active_cloud_transfers(app_), 0u);
}

}  // namespace
}  // namespace zdz::media

namespace zdz::media {
namespace {

// The process dies at every file call of a refreshing download in turn (every later
// call fails, then the power is cut): the target name holds the old or the new content
// whole, or is free with the old content set aside, and the map always reads.
TEST_F(Download, AKillAtAnyStepLeavesOldOrNewContentAndAReadableMap) {
  serve("/media/k.mp4", "old-content");
  const MediaDownloadRequest r = request(url("/media/k.mp4"));
  auto location = cloud_media_cache_path(root(), r.url, std::nullopt);
  ASSERT_TRUE(location);
  // An ordinary download first, so that each step starts with a verified file and a map that names
  // it.
  ASSERT_TRUE(ok(r).ok);
  serve("/media/k.mp4", "new-content");
  MediaDownloadRequest refresh = r;
  refresh.force_refresh = true;

  bool finished = false;
  // In step n the calls before the nth succeed and the rest fail. The loop ends at the first n
  // beyond the number of calls, when the download finishes; 400 is only a bound that stops it if
  // this never happens.
  for (int step = 1; step < 400 && !finished; ++step) {
    auto crash = files::CrashFileOps::over(home_.path());
    ASSERT_TRUE(crash);
    // The faults lie over the crash layer, so a call that fails here never reaches it, and it
    // knows exactly what was done before the end.
    files::FaultyFileOps dying(**crash);
    dying.fail_from(files::FileOp::kAny, step, EIO);
    app_.file_ops = &dying;
    auto result = download_media(app_, refresh);
    finished = result && result->ok;
    // The checks below read the disk as a restarted program would find it, and dying does not
    // outlive this step.
    app_.file_ops = &files::real_file_ops();
    ASSERT_TRUE((*crash)->crash()) << step;

    // A missing target reads as an empty text. Neither content is empty, so this cannot be
    // confused with a whole file.
    const std::string target = fs::exists(location->absolute) ? read_file(location->absolute) : "";
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(location->absolute.parent_path())) {
      if (entry.path().filename().string().find(".unverified-") != std::string::npos) {
        aside.push_back(read_file(entry.path()));
      }
    }
    const bool old_in_place = target == "old-content";
    const bool new_in_place = target == "new-content";
    const bool old_aside =
        target.empty() && std::find(aside.begin(), aside.end(), "old-content") != aside.end();
    EXPECT_TRUE(old_in_place || new_in_place || old_aside) << "step " << step << ": '" << target << "'";
    // A download that reported success must also survive the power cut with its new content.
    if (finished) {
      EXPECT_TRUE(new_in_place) << step;
    }
    // The map may be absent, but if it is there it must be a whole JSON object, not a torn one.
    if (fs::exists(map_file())) {
      auto parsed = json::parse(read_file(map_file()));
      EXPECT_TRUE(parsed && parsed->is_object()) << "step " << step;
    }
    // The next step starts again from the state the first download left.
    fs::remove(location->absolute);
    // Clears away set-aside and partial files, so that the next step cannot mistake an old one for
    // its own.
    for (const auto& entry : fs::directory_iterator(location->absolute.parent_path()))
      fs::remove(entry.path());
    app_.file_ops = &files::real_file_ops();
    serve("/media/k.mp4", "old-content");
    ASSERT_TRUE(ok(r).ok);
    serve("/media/k.mp4", "new-content");
  }
  EXPECT_TRUE(finished);
}

// The program's exit ends a download from a server that sends one byte a second at
// once: it answers as cancelled and leaves no partial file. In a child process, since
// the exit, once begun, stays begun for the process; the server starts in the child,
// since a fork while another thread runs could inherit a lock that thread held.
class ExitDownload : public MediaFixture {};

TEST_F(ExitDownload, TheExitEndsAStalledDownloadAtOnceAndLeavesNothing) {
  // Runs while the download thread creates and removes files, so the walk uses error codes: an
  // entry that vanishes ends the walk and does not throw.
  const auto part_files = [this] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".part") out.push_back(it->path().string());
    }
    return out;
  };
  const auto from = [](std::string address) {
    MediaDownloadRequest r;
    r.url = std::move(address);
    return r;
  };
  const std::string outcome = testing::run_in_child([&]() -> std::string {
    test_support::TrickleServer trickle;
    // Filled by the download thread and read only after join(), so it needs no lock.
    std::optional<Result<MediaPathResult>> result;
    std::thread download([&] { result.emplace(download_media(app_, from(trickle.url("/slow.mp4")))); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the partial file, the sign that the transfer is under way. Asking for the exit
    // earlier would test only a download that had not begun.
    while (part_files().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (part_files().empty()) {
      // The thread must be joined on this path too, since destroying a running one would end the
      // process; the cancel keeps the join from waiting on the slow server.
      cancel_transfers_for_exit(states());
      download.join();
      return "no partial file while downloading";
    }
    const auto asked = std::chrono::steady_clock::now();
    cancel_transfers_for_exit(states());
    download.join();
    // Allows five seconds for a busy machine, measured from the request and including the join.
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(5)) return "the exit waited";
    if (!*result) return "error: " + result->error();
    if (!part_files().empty()) return "left " + part_files().front();
    // A download begun after the exit stops before it waits.
    auto late = download_media(app_, from(trickle.url("/late.mp4")));
    if (!late || late->reason != kReasonCancelled) return "a later download ran";
    return (*result)->reason.value_or("ok");
  });
  // The child's answer is the download's own reason; each earlier return gives a text that says
  // which check failed.
  EXPECT_EQ(outcome, kReasonCancelled);
}

}  // namespace
}  // namespace zdz::media
