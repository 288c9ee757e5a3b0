// The built program's media roads through its headless desktop: downloads from a
// loopback HTTP server, resolution, chunked uploads by both write commands, the find
// dialog, removal, local playback testing across a restart, and the transfer registry.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// Serves files over loopback HTTP and checks how the program stores, finds, replaces and removes
// them. Each call sends one invoke line and reads until the reply with its id, keeping the dialogs
// it passes. The checks compare three places that have to agree: the reply, the files in the
// library folder and the media map that links addresses to library paths. The bodies and hit
// counts are shared with the server's handler and are touched under mutex_. Several tests build on
// earlier steps, such as a refresh after a first download or a last chunk after the first.
class MediaRoads : public ::testing::Test {
 protected:
  MediaRoads() {
    auto server = http::Server::start({}, [this](const http::Request& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The query is cut off, so /media/clip.mp4?token=1 is served and counted as /media/clip.mp4.
      // Without a question mark the whole target is kept.
      const std::string path = request.target.substr(0, request.target.find('?'));
      // Counted before the lookup, so requests that end in a 404 count too.
      ++hits_[path];
      http::Response response;
      auto it = bodies_.find(path);
      if (it == bodies_.end()) {
        response.status = 404;
      } else {
        response.body = it->second;
      }
      return response;
    });
    // The constructor cannot return a failure through a gtest ASSERT, so the process stops here.
    if (!server) std::abort();
    server_.emplace(std::move(*server));
  }

  fs::path root() const { return home_.root / "Documents" / "Zideruduzu"; }
  fs::path local() const { return home_.root / "state" / "com.zideruduzu.desktop"; }
  fs::path map_file() const { return local() / "media-state" / ".zideruduzu-media-map.json"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // May be called again for a path while the program runs; the next request gets the new body.
  void serve(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = std::move(body);
  }
  // A path never asked for gives 0, because the map lookup adds a zero entry.
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }

  std::map<std::string, std::string> environment() const {
    auto env = home_.environment();
    // Keeps the loopback requests away from any proxy configured on the machine.
    env["no_proxy"] = "*";
    return env;
  }

  // Sends one call and waits for its reply line, which it gives.
  Json call(Program& program, const std::string& cmd, Json args) {
    Json line = {
        {"op", "invoke"}, {"id", ++next_id_}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}};
    program.send(line);
    return reply(program, next_id_);
  }
  // The second write command takes its bytes as the body of the call, base64 in the test line, and
  // its metadata in a header instead of the arguments.
  Json call_bytes(Program& program, const std::string& bytes, Json headers) {
    Json line = {{"op", "invoke"},
                 {"id", ++next_id_},
                 {"webview", "main"},
                 {"cmd", "native_media_write_bytes"},
                 {"body_base64", base64_encode(bytes)},
                 {"headers", std::move(headers)}};
    program.send(line);
    return reply(program, next_id_);
  }
  Json reply(Program& program, int id) {
    while (auto line = program.next()) {
      if (line->contains("dialog")) dialogs_.push_back(*line);
      // Matching by id skips events and other lines. A reply to another id would be lost here.
      if (line->contains("reply") && (*line)["reply"] == id) return *line;
    }
    ADD_FAILURE() << "no reply to " << id << "; " << program.diagnostics();
    return Json::object();
  }
  // A reply without a value gives null, so a failed call shows up in the comparison that follows.
  static Json value(const Json& line) { return line.value("value", Json()); }
  static std::string error(const Json& line) { return line.value("error", std::string("(no error)")); }

  Program start() {
    Program program({}, environment());
    EXPECT_TRUE(program.until("window", "created")) << program.diagnostics();
    return program;
  }
  void quit(Program& program) { EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics(); }

  Home home_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
  // Declared after the mutex and the maps, so it is destroyed before the members its handler uses.
  std::optional<http::Server> server_;
  int next_id_ = 0;
  std::vector<Json> dialogs_;
};

TEST_F(MediaRoads, DownloadsResolveAndPauseForLocalPlaybackTesting) {
  serve("/media/clip.mp4", "clip-content");
  Program program = start();

  EXPECT_EQ(error(call(program, "native_media_download", {{"request", {{"subfolder", "Game Media"}}}})),
            "invalid args `request` for command `native_media_download`: missing field `url`");

  // The token stands for an address whose query changes while the file stays the same.
  const Json named = {
      {"url", url("/media/clip.mp4?token=1")}, {"subfolder", "Game Media"}, {"filename", "clip.mp4"}};
  auto first = call(program, "native_media_download", {{"request", named}});
  const fs::path target = root() / "Game Media" / "clip.mp4";
  EXPECT_EQ(value(first)["path"], target.string()) << first.dump();
  EXPECT_EQ(test_support::slurp(target), "clip-content");
  auto map = json::parse(test_support::slurp(map_file()));
  ASSERT_TRUE(map);
  // The map stores the address as https and without its query, although it was fetched over http
  // with a token.
  const std::string https = "https://127.0.0.1:" + std::to_string(server_->port()) + "/media/clip.mp4";
  EXPECT_EQ((*map)["url::" + https], "Game Media/clip.mp4");
  // The reverse entry: from the library path to the address its content came from.
  EXPECT_EQ((*map)["verified-source::Game Media/clip.mp4"], https);

  auto reused = call(program, "native_media_download", {{"request", named}});
  EXPECT_EQ(value(reused)["path"], target.string());
  // Still one request, so the second download was answered from the library.
  EXPECT_EQ(hits("/media/clip.mp4"), 1);

  auto resolved =
      call(program, "native_media_resolve", {{"request", {{"url", url("/media/clip.mp4?token=1")}}}});
  EXPECT_EQ(value(resolved)["path"], fs::canonical(target).string()) << resolved.dump();
  // A failed transfer is a normal reply with a reason, unlike the argument error above, which is
  // an error reply.
  auto missing = call(program, "native_media_download", {{"request", {{"url", url("/nothing.mp4")}}}});
  EXPECT_EQ(value(missing)["reason"], "HTTP 404");

  // The loopback server has no body for this path, so the sound comes from the program itself.
  // With no subfolder given it lands in Game Media.
  auto chime = call(program, "native_media_download", {{"request", {{"url", "/sounds/chime.wav"}}}});
  EXPECT_EQ(value(chime)["path"], (root() / "Game Media" / "chime.wav").string()) << chime.dump();

  EXPECT_TRUE(value(call(program, "native_playback_set", {{"active", true}})).is_null());
  // The mode is kept as a file, which is how it survives the restart below.
  EXPECT_EQ(test_support::slurp(local() / "local-playback-test"), "local-playback-test-v1");
  // The ftp address gets the same message, so the pause is checked before the kind of address.
  for (const std::string& address : {url("/media/clip.mp4"), std::string("ftp://127.0.0.1/x.mp4")}) {
    EXPECT_EQ(error(call(program, "native_media_download", {{"request", {{"url", address}}}})),
              "Cloud media transfers are paused for local playback testing");
  }
  quit(program);

  // The mode outlives the program.
  Program again = start();
  // This file is already in the library, yet the paused program refuses even a request it could
  // answer locally.
  EXPECT_EQ(error(call(again, "native_media_download", {{"request", named}})),
            "Cloud media transfers are paused for local playback testing");
  // Embedded sounds need no network and stay available during the pause.
  auto asset = call(again, "native_media_download", {{"request", {{"url", "/sounds/chime.wav"}}}});
  EXPECT_TRUE(value(asset)["ok"].get<bool>()) << asset.dump();
  EXPECT_TRUE(value(call(again, "native_playback_set", {{"active", false}})).is_null());
  EXPECT_FALSE(fs::exists(local() / "local-playback-test"));
  // Switching the mode off twice is no error, though the file is already gone.
  EXPECT_TRUE(value(call(again, "native_playback_set", {{"active", false}})).is_null());

  // New content under the old address: without forceRefresh the library copy would be returned.
  serve("/media/clip.mp4", "clip-content-2");
  Json refresh = named;
  refresh["forceRefresh"] = true;
  auto refreshed = call(again, "native_media_download", {{"request", refresh}});
  // Changed content does not take over the first path; it gets a numbered folder of its own.
  const fs::path copy = root() / "Game Media" / "Alternate Copies" / "2" / "clip.mp4";
  EXPECT_EQ(value(refreshed)["path"], copy.string()) << refreshed.dump();
  // The address now leads to the new copy.
  auto now = call(again, "native_media_resolve", {{"request", {{"url", url("/media/clip.mp4?token=1")}}}});
  EXPECT_EQ(value(now)["path"], fs::canonical(copy).string());
  quit(again);
}

TEST_F(MediaRoads, UploadsByBothWriteCommandsResolveAfterwards) {
  Program program = start();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Sends bytes as a JSON array of numbers. Reading them as unsigned char keeps values in 0 to
  // 255, where a plain char may be negative.
  auto chunk = [&](std::uint64_t offset, std::uint64_t total, const std::string& bytes,
                   std::string name = "clip.bin") {
    Json array = Json::array();
    for (unsigned char c : bytes) array.push_back(static_cast<int>(c));
    return call(
        program, "native_media_write_chunk",
        {{"request",
          {{"uploadId", id}, {"filename", name}, {"offset", offset}, {"total", total}, {"bytes", array}}}});
  };

  // The JSON chunk limit is checked before anything is created.
  EXPECT_EQ(error(chunk(0, 300000, std::string(262145, 'a'))), "Invalid local media transfer.");
  // A refused first chunk must not leave an empty upload folder behind.
  EXPECT_FALSE(fs::exists(root() / "User Content"));
  // 256 does not fit in a byte, so decoding the arguments fails before the upload code runs. The
  // check compares the start of the message alone.
  const std::string bad_byte = error(call(
      program, "native_media_write_chunk",
      {{"request", {{"uploadId", id}, {"filename", "x"}, {"offset", 0}, {"total", 1}, {"bytes", {256}}}}}));
  EXPECT_EQ(bad_byte.rfind("invalid args `request` for command `native_media_write_chunk`: ", 0), 0u)
      << bad_byte;

  // A full chunk of 262144 out of 262148 bytes. Four are still to come, so there is no path yet.
  EXPECT_TRUE(value(chunk(0, 262148, std::string(262144, 'a')))["path"].is_null());
  // Offset 0 starts an upload and has to create its file, so a repeated start fails with the
  // system's own error.
  EXPECT_EQ(error(chunk(0, 262148, "bbbb")), "File exists (os error 17)");

  // Each call below changes one thing about this header, while the upload stays at 262144 bytes
  // until the valid last chunk.
  auto metadata = [&](std::uint64_t offset) {
    return json::write_compact(
        Json{{"uploadId", id}, {"filename", "Clip: final.bin"}, {"offset", offset}, {"total", 262148}});
  };
  EXPECT_EQ(error(call_bytes(program, "bbbb", Json::object())), "Missing import metadata.");
  EXPECT_EQ(error(call_bytes(program, "bbbb", {{"x-corva-upload", "{\"uploadId\":1}"}})),
            "Invalid import metadata.");
  // Text after a complete JSON object is refused, not ignored.
  EXPECT_EQ(error(call_bytes(program, "bbbb", {{"x-corva-upload", metadata(262144) + " x"}})),
            "Invalid import metadata.");
  // 262144 and 5 make 262149, one more than the announced total.
  EXPECT_EQ(error(call_bytes(program, "bbbbb", {{"x-corva-upload", metadata(262144)}})),
            "Invalid local media transfer.");
  // Bytes 2 to 4 lie within the total, but the upload stands at 262144, so the offset does not
  // continue it.
  EXPECT_EQ(error(call_bytes(program, "bb", {{"x-corva-upload", metadata(2)}})),
            "Local media transfer offset changed.");
  // The header name is in capitals here and still matches. 262144 and 4 reach the total, which
  // finishes the file.
  auto last = call_bytes(program, "bbbb", {{"X-Corva-Upload", metadata(262144)}});
  // The final name comes from the last call's metadata, with the colon removed; the first chunk
  // had said clip.bin.
  const fs::path file = root() / "User Content" / id / "Clip final.bin";
  EXPECT_EQ(value(last)["path"], file.string()) << last.dump();
  EXPECT_EQ(value(last)["bytes"], 262148);
  // None of the refused calls left bytes in the file.
  EXPECT_EQ(test_support::slurp(file), std::string(262144, 'a') + "bbbb");

  // An uploaded file is addressed by its upload id and its cleaned name.
  auto resolved = call(program, "native_media_resolve",
                       {{"request", {{"url", "corva-local://media/" + id + "/Clip final.bin"}}}});
  EXPECT_EQ(value(resolved)["path"], fs::canonical(file).string()) << resolved.dump();

  // An abandoned second upload is cancelled; the finished file stays.
  const std::string other = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // One byte of nine, so this upload is still open when it is cancelled.
  ASSERT_TRUE(value(call(
      program, "native_media_write_chunk",
      {{"request",
        {{"uploadId", other}, {"filename", "x"}, {"offset", 0}, {"total", 9}, {"bytes", {1}}}}}))["ok"]
                  .get<bool>());
  EXPECT_TRUE(value(call(program, "native_media_cancel_upload", {{"request", {{"uploadId", other}}}}))["ok"]
                  .get<bool>());
  EXPECT_FALSE(fs::exists(root() / "User Content" / other));
  // An id of the wrong form is refused outright.
  EXPECT_EQ(error(call(program, "native_media_cancel_upload", {{"request", {{"uploadId", "nope"}}}})),
            "Invalid import identity.");
  EXPECT_TRUE(fs::exists(file));
  quit(program);
}

TEST_F(MediaRoads, FindThroughTheDialogThenRemove) {
  Program program = start();
  const fs::path outside = home_.root / "Downloads" / "IMG_0042.MOV";
  test_support::put_making_folders(outside, "movie");

  EXPECT_EQ(value(call(program, "native_media_find_file", {{"request", {{"url", "  "}}}}))["reason"],
            "missing_url");
  // A blank address is answered without opening a dialog.
  EXPECT_TRUE(dialogs_.empty());

  const Json reference = {
      {"url", "show://round-1"}, {"subfolder", "Show Media/Extra"}, {"filename", "Round 1 intro.mp4"}};
  // Queued before the call, which would otherwise wait for the dialog without end.
  program.send(Json{{"op", "dialog"}, {"answer", outside.string()}});
  auto found = call(program, "native_media_find_file", {{"request", reference}});
  // The name comes from the request and the extension from the chosen file, so intro.mp4 becomes
  // intro.MOV.
  const fs::path target = root() / "Show Media" / "Extra" / "Round 1 intro.MOV";
  EXPECT_EQ(value(found)["path"], target.string()) << found.dump();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0]["dialog"], "open");
  EXPECT_EQ(dialogs_[0]["title"], "Find this show media file");
  // The dialog opens in the folder the file will be placed in.
  EXPECT_EQ(dialogs_[0]["start_folder"], (root() / "Show Media" / "Extra").string());
  EXPECT_EQ(dialogs_[0]["filter"]["name"], "Show media");
  EXPECT_EQ(dialogs_[0]["filter"]["extensions"],
            Json({"mp4", "m4v", "webm", "mov", "mp3", "wav", "ogg", "m4a", "aac", "flac", "png", "jpg",
                  "jpeg", "webp", "gif"}));
  EXPECT_EQ(test_support::slurp(target), "movie");
  // The chosen file is copied, not moved.
  EXPECT_EQ(test_support::slurp(outside), "movie");

  program.send(Json{{"op", "dialog"}, {"answer", nullptr}});
  call(program, "native_media_find_file", {{"request", reference}});
  // The raw line, so the order of the members is checked too.
  EXPECT_NE(
      program.lines().back().find(
          R"("value":{"ok":false,"reason":"cancelled","path":null,"name":null,"count":null,"bytes":null,"exists":false})"),
      std::string::npos)
      << program.lines().back();

  // The cancelled dialog did not disturb the link made by the first one.
  auto resolved = call(program, "native_media_resolve", {{"request", {{"url", "show://round-1"}}}});
  EXPECT_EQ(value(resolved)["path"], fs::canonical(target).string());
  auto removed = call(program, "native_media_remove", {{"request", {{"url", "show://round-1"}}}});
  EXPECT_TRUE(value(removed)["ok"].get<bool>()) << removed.dump();
  EXPECT_FALSE(fs::exists(target));
  auto gone = call(program, "native_media_resolve", {{"request", {{"url", "show://round-1"}}}});
  // The file is deleted and its address forgotten, so nothing is left to resolve.
  EXPECT_EQ(value(gone)["reason"], "missing");

  // A dialog still open when the program ends answers that the picker closed.
  Json line = {{"op", "invoke"},
               {"id", ++next_id_},
               {"webview", "main"},
               {"cmd", "native_media_find_file"},
               {"args", {{"request", reference}}}};
  // Sent by hand because call would block on a reply that cannot come before the dialog ends.
  program.send(line);
  // The program must be in the dialog before it is told to quit, or another path would be tested.
  ASSERT_TRUE(program.until("dialog"));
  program.send(Json{{"op", "quit"}});
  auto closed = reply(program, next_id_);
  EXPECT_EQ(error(closed), "File picker closed unexpectedly");
  // Reads the output to its end before waiting for the exit code. The quit helper is not used
  // because quit was already sent.
  while (program.next()) {
  }
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

TEST_F(MediaRoads, TheRegistryHoldsAtMost128Transfers) {
  Program program = start();
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    auto prepared = call(program, "native_prepare_cloud_transfer", Json::object());
    ASSERT_TRUE(value(prepared).is_string()) << prepared.dump();
    ids.push_back(value(prepared).get<std::string>());
  }
  // The 129th id is refused while the first 128 are held.
  EXPECT_EQ(error(call(program, "native_prepare_cloud_transfer", Json::object())),
            "Too many active media transfers.");
  // Cancelling frees a place, and cancelling the same id again is accepted without an error.
  EXPECT_TRUE(value(call(program, "native_cancel_cloud_transfer", {{"id", ids[5]}})).is_null());
  EXPECT_TRUE(value(call(program, "native_cancel_cloud_transfer", {{"id", ids[5]}})).is_null());
  EXPECT_TRUE(value(call(program, "native_prepare_cloud_transfer", Json::object())).is_string());
  quit(program);
}

TEST_F(MediaRoads, RemoveForgetsEveryAddressOfTheFile) {
  test_support::put_making_folders(root() / "Game Media" / "shared.mp4", "shared");
  // Written before the program starts, so it is the map the program finds. Two addresses in
  // different key forms share one file; gone.mp4 and keep.mp4 are not on disk.
  test_support::put_making_folders(
      map_file(), R"({"show://a": "Game Media/shared.mp4", "url::show://b": "Game Media/shared.mp4",)"
                  R"( "show://gone": "Game Media/gone.mp4", "show://keep": "Game Media/keep.mp4"})");
  Program program = start();
  EXPECT_EQ(value(call(program, "native_media_remove", {{"request", {{"url", " "}}}}))["reason"],
            "missing_url");
  // An unknown address, a file with two addresses and an entry whose file is absent all succeed,
  // so removing is about the end state.
  for (std::string address : {"show://unknown", "show://a", "show://gone"}) {
    auto removed = call(program, "native_media_remove", {{"request", {{"url", address}}}});
    EXPECT_TRUE(value(removed)["ok"].get<bool>()) << address << " " << removed.dump();
    EXPECT_TRUE(value(removed)["path"].is_null());
  }
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "shared.mp4"));
  auto map = json::parse(test_support::slurp(map_file()));
  ASSERT_TRUE(map);
  EXPECT_TRUE(json::equal(*map, Json{{"show://keep", "Game Media/keep.mp4"}})) << map->dump();
  quit(program);
}

}  // namespace
}  // namespace zdz::e2e
