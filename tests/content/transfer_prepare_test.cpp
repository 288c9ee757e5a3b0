// The transfer preparation through the dispatcher: the gate and busy rules, items and
// the managed scan classified into the manifest, and the file-count limit.
#include <gtest/gtest.h>

#include <set>

#include "content/messages.hpp"
#include "content/transfer_state.hpp"
#include "content_desk.hpp"
#include "core/crypto.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::content::testing {
namespace {

// Each test talks to the application through desk_->invoke, as a page would, so the refusals
// checked here are the replies of the command itself. Files go under media_root() first, because a
// scan sees what is on disk at the time of the call.
class TransferPrepare : public ContentDesk {
 protected:
  std::string identifier() const override { return "com.zideruduzu.desktop"; }
  // A test may leave a transfer server running, so it is disconnected while desk_ still exists.
  // The reply is dropped because most tests here never connect.
  void TearDown() override {
    (void)desk_->invoke("native_transfer_disconnect");
    ContentDesk::TearDown();
  }
  InvokeReply prepare(Json request) {
    return desk_->invoke("native_transfer_prepare", Json{{"request", request}});
  }
  void media(const std::string& path, const std::string& bytes) {
    test_support::put_making_folders(media_root() / path, bytes);
  }
  // Keyed by path, so a test can pick an item whatever the manifest's order. Two items with the
  // same path would collapse into one, with the later one kept.
  static std::map<std::string, Json> by_path(const Json& manifest) {
    std::map<std::string, Json> out;
    for (const Json& item : manifest["items"]) out[item["path"].get<std::string>()] = item;
    return out;
  }
};

TEST_F(TransferPrepare, ThePlaybackMarkerRefusesAndTheSlotComesBack) {
  test_support::put_making_folders(local() / "local-playback-test", "local-playback-test-v1");
  // The count is compared with its value before the call rather than with zero. A refusal that
  // kept its slot would show as one more than before.
  const std::size_t before = media::active_cloud_transfers(media::media_app_for(desk_->app()));
  const InvokeReply r = prepare(Json{{"scanManaged", true}});
  EXPECT_EQ(error_of(r), "Cloud media transfers are paused for local playback testing");
  EXPECT_EQ(media::active_cloud_transfers(media::media_app_for(desk_->app())), before);
}

TEST_F(TransferPrepare, ManagedFilesAndItemsAreClassifiedIntoTheManifest) {
  media("Speed Stack/Intro.mp4", "video");
  media("feud/board.png", "board");
  media("feud/music/Theme Songs/opening.mp3", "song");
  // None of the next four may reach the manifest: the map file, a file in a staging folder, a file
  // with a dot name, and a link, even though its target is itself a listed file.
  media(".zideruduzu-media-map.json", "{}");
  media(".content367-stage-1/x.mp4", "staged");
  media("General/.hidden.mp3", "hidden");
  fs::create_symlink(media_root() / "feud/board.png", media_root() / "feud/link.png");

  // The two lost.mp3 items cannot be found and both ask for External/lost.mp3. The first gets it
  // and the second moves to Alternate Copies/1/External/lost.mp3. The item with an address takes
  // its name from the last part, a.mp4.
  const InvokeReply all =
      prepare(Json{{"scanManaged", true},
                   {"scope", "Friday show"},
                   {"items", Json::array({Json{{"filename", "lost.mp3"}, {"subfolder", "Nowhere"}},
                                          Json{{"url", "http://media.example/a.mp4"}},
                                          Json{{"filename", "lost.mp3"}, {"subfolder", "Elsewhere"}}})}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value["format"], "zideruduzu-desktop-transfer");
  EXPECT_EQ(all.value["version"], 1);
  EXPECT_EQ(all.value["scope"], "Friday show");
  EXPECT_TRUE(all.value["build"].is_string());
  auto items = by_path(all.value);
  std::set<std::string> paths;
  for (const auto& [path, item] : items) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"Speed Stack/Intro.mp4", "feud/board.png",
                                          "feud/music/Theme Songs/opening.mp3", "External/lost.mp3",
                                          "External/a.mp4", "Alternate Copies/1/External/lost.mp3"}));
  const Json& intro = items["Speed Stack/Intro.mp4"];
  // The id is the hash of the portable path, not of the content, so a client can work it out from
  // the path alone.
  EXPECT_EQ(intro["id"], crypto::sha256_hex("Speed Stack/Intro.mp4"));
  EXPECT_EQ(intro["name"], "Intro.mp4");
  EXPECT_EQ(intro["size"], 5);
  EXPECT_EQ(intro["sha256"], crypto::sha256_hex("video"));
  EXPECT_EQ(intro["module"], "speedstack");
  EXPECT_EQ(intro["folder"], "intros");
  EXPECT_EQ(intro["status"], "review");
  EXPECT_EQ(items["feud/music/Theme Songs/opening.mp3"]["module"], "feud");
  EXPECT_EQ(items["feud/music/Theme Songs/opening.mp3"]["folder"], "themes");
  // A missing file stays in the manifest with size 0, a null hash and a reason, so the receiver
  // learns of it instead of finding a gap.
  const Json& lost = items["External/lost.mp3"];
  EXPECT_EQ(lost["status"], "missing");
  EXPECT_EQ(lost["size"], 0);
  EXPECT_TRUE(lost["sha256"].is_null());
  EXPECT_TRUE(lost["error"].is_string());
  EXPECT_FALSE(lost["error"].get<std::string>().empty());

  // Only the chosen games.
  const InvokeReply feud = prepare(Json{{"scanManaged", true}, {"games", Json::array({"feud"})}});
  ASSERT_TRUE(feud.ok) << feud.value.dump();
  paths.clear();
  for (const auto& [path, item] : by_path(feud.value)) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"feud/board.png", "feud/music/Theme Songs/opening.mp3"}));
}

// A name the page gives an item it cannot place becomes a path in the manifest: only
// one portable file name is taken, and the slot of the gate comes back.
TEST_F(TransferPrepare, ANamedItemMustBeOnePortableFileName) {
  const std::size_t before = media::active_cloud_transfers(media::media_app_for(desk_->app()));
  // In turn: the two dot names, a control character, both kinds of separator, a device name
  // reserved on Windows even with an extension, and a trailing dot.
  for (const std::string name : {"..", ".", "a\nb.mp3", "a/b.mp3", "a\\b.mp3", "aux.mp3", "song."}) {
    const InvokeReply r =
        prepare(Json{{"items", Json::array({Json{{"filename", name}, {"subfolder", "Nowhere"}}})}});
    EXPECT_EQ(error_of(r), "Unsafe portable path: " + name) << name;
    EXPECT_EQ(media::active_cloud_transfers(media::media_app_for(desk_->app())), before) << name;
  }
  // Spaces and letters outside ASCII are portable. Without a subfolder the name still lands under
  // External/.
  const InvokeReply fine = prepare(Json{{"items", Json::array({Json{{"filename", "Ünï cödé.mp3"}}})}});
  ASSERT_TRUE(fine.ok) << fine.value.dump();
  EXPECT_TRUE(by_path(fine.value).contains("External/Ünï cödé.mp3")) << fine.value.dump();
}

TEST_F(TransferPrepare, APreparedManifestIsServedAndThePrepareWaitsForTheServer) {
  media("spinner/wheel.png", "wheel");
  const InvokeReply prepared = prepare(Json{{"scanManaged", true}});
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  const InvokeReply connect = desk_->invoke("native_transfer_connect");
  ASSERT_TRUE(connect.ok) << connect.value.dump();
  // The files are being served from the prepared manifest, so a new preparation is refused until
  // the disconnect below.
  EXPECT_EQ(error_of(prepare(Json{{"scanManaged", true}})), kTransferIsBusy);

  http::FetchRequest r;
  r.url = fmt::format("http://127.0.0.1:{}/v1/items/{}", connect.value["port"].get<int>(),
                      crypto::sha256_hex("spinner/wheel.png"));
  r.ignore_proxy = true;
  r.headers = {{"Authorization", "Bearer " + connect.value["code"].get<std::string>()}};
  auto item = http::fetch(r);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->status, 200);
  EXPECT_EQ(item->body, "wheel");
  ASSERT_TRUE(desk_->invoke("native_transfer_disconnect").ok);
  EXPECT_TRUE(prepare(Json{{"scanManaged", true}}).ok);
}

TEST_F(TransferPrepare, MoreThanTwentyThousandFilesAreRefused) {
  // File i goes into folder i / 1000, so 0 to 19999 fill twenty folders and 20000 sits alone in
  // bulk/20. Each folder is made when its first file comes up.
  for (int i = 0; i < 20'001; ++i) {
    const fs::path file = media_root() / fmt::format("bulk/{}/{}.png", i / 1000, i);
    if (i % 1000 == 0) fs::create_directories(file.parent_path());
    test_support::put(file, "");
  }
  EXPECT_EQ(error_of(prepare(Json{{"scanManaged", true}})), kTooManyFiles);
  // One file fewer leaves exactly 20,000, which must pass: the limit itself is allowed, and the
  // folder left empty does not count.
  fs::remove(media_root() / "bulk/20/20000.png");
  const InvokeReply fits = prepare(Json{{"scanManaged", true}});
  ASSERT_TRUE(fits.ok) << fits.value.dump().substr(0, 200);
  EXPECT_EQ(fits.value["items"].size(), 20'000u);
}

}  // namespace
}  // namespace zdz::content::testing
