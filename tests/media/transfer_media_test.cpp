// The desktop transfer's guess of a media file's module and folder, its item digests,
// and its GET over the shared client against a loopback server.

#include "media/transfer_media.hpp"
#include <gtest/gtest.h>

#include <chrono>

#include "core/http.hpp"
#include "core/url.hpp"

namespace zdz::media {
namespace {

// Case, spaces, hyphens and underscores do not matter when words are matched, so "Speed Stack"
// gives speedstack. Words decide before the extension does: opening.mp3 under "Theme Songs" goes
// to themes, not music.
TEST(TransferMedia, ClassifiesByTheCompactPathWithWordRulesBeforeExtensions) {
  struct Case {
    const char* path;
    const char* module;
    const char* folder;
  };
  // A word may match inside a longer one, as in "Introduction". Module and folder are chosen
  // separately, so music/feud.mp3 gets the module feud and the folder music. A file without an
  // extension or a matching folder word falls back to videos, even under a folder called
  // MUSIC.JPEG.d.
  const Case cases[] = {
      {"Speed Stack/Intro.mp4", "speedstack", "intros"},
      {"behind_the_squares/board.png", "behind-the-squares", "images"},
      {"Behind Squares/board.png", "behind-the-squares", "images"},
      {"Feud Music/round.mp4", "feud", "videos"},
      {"music/feud.mp3", "feud", "music"},
      {"Theme Songs/opening.mp3", "general", "themes"},
      {"sounds/Sound-Effect.WAV", "general", "sound-effects"},
      {"spinner/SFX/tick.mp3", "spinner", "sound-effects"},
      {"quiz/set1.XLSX", "general", "questions"},
      {"plain/clip", "general", "videos"},
      {"Introduction.pdf", "general", "intros"},
      {"Spinners.json", "spinner", "questions"},
      {"The Team Says/Background Loop.mov", "the-team-says", "backgrounds"},
      {"Clues-Cat/answers.csv", "clues-and-categories", "questions"},
      {"guess the price/logo.SVG", "guess-the-price", "images"},
      {"PACK_THE_POINTS/x.opus", "pack-the-points", "music"},
      {"crowd pulse/.ogg", "crowdpulse", "videos"},  // a leading dot is no extension
      {"Pre-Show/loop.webm", "preshow", "videos"},
      // Full Unicode lower-casing: a dotted capital I becomes "i" and a combining dot, so
      // the word it stood in no longer matches.
      {"ÜBER/SPİNNER/ﬁle.AIFF", "general", "music"},
      {"MUSİC/track.mp3", "general", "music"},
      {"MUSIC.JPEG.d/notes", "music", "videos"},
  };
  for (const Case& c : cases) {
    const TransferClassification got = classify_transfer_media(c.path);
    EXPECT_EQ(got.module, c.module) << c.path;
    EXPECT_EQ(got.folder, c.folder) << c.path;
    EXPECT_EQ(got.status, "review") << c.path;
  }
  EXPECT_EQ(classify_transfer_media("a/b.gif").to_json().dump(),
            R"({"module":"general","folder":"images","status":"review"})");
}

TEST(TransferMedia, DigestsAreLowerCaseHexOfTheBytes) {
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("Game/Intro.mp4").size(), 64u);
}

// The handler echoes what it received, so the reply shows the method and target that were really
// sent.
TEST(TransferMedia, GetRequestsGoThroughTheClientsSettingsAndAreAwaited) {
  auto server = http::Server::start({}, [](const http::Request& request) {
    http::Response response;
    response.body = request.method + " " + request.target + " " + std::to_string(request.headers.size());
    return response;
  });
  ASSERT_TRUE(server) << server.error();
  TransferHttpClient client;
  client.settings.timeout = std::chrono::seconds(20);
  // Keeps a proxy configured on the machine from taking the loopback request.
  client.settings.ignore_proxy = true;
  auto address = url::parse("http://127.0.0.1:" + std::to_string(server->port()) + "/media/a.mp4?v=1");
  ASSERT_TRUE(address) << address.error();
  auto pending = media_get_request(client, *address);
  auto response = pending.get();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  // The query string must arrive with the path. The check stops at the space before the header
  // count, which may vary.
  EXPECT_TRUE(response->body.starts_with("GET /media/a.mp4?v=1 ")) << response->body;

  // The client's body cap applies to every request.
  client.settings.max_body_bytes = 4;
  // The echoed reply is much longer than 4 bytes, so going over the cap is an error and not a
  // shortened body.
  auto capped = media_get_request(client, *address).get();
  ASSERT_FALSE(capped);

  // This parses as a URL but has no host to connect to, so the failure arrives through the awaited
  // result, with the client's own prefix.
  auto hostless = url::parse("mailto:someone");
  ASSERT_TRUE(hostless);
  auto refused = media_get_request(client, *hostless).get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The request failed: ")) << refused.error();
}

}  // namespace
}  // namespace zdz::media
