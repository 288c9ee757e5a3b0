// A game page in a real WebKitGTK window, served by the local game file server, streams
// a large media file while it fetches its other files: the media element reading at its
// own pace delays none of them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio.hpp>

#include "desktop_gtk/page_fixture.hpp"
#include "local_games/local_game_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

namespace fs = std::filesystem;

// A WAV file of `seconds` of silence at 48 kHz, 16-bit stereo: large, and playable.
std::string long_wav(std::uint32_t seconds) {
  const std::uint32_t rate = 48000, channels = 2, bits = 16;
  const std::uint32_t data = seconds * rate * channels * bits / 8;
  std::string bytes;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  bytes += "RIFF";
  u32(36 + data);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  bytes += "data";
  u32(data);
  bytes.append(data, '\0');
  return bytes;
}

class GamePage : public PageFixture {};

TEST_F(GamePage, ALargeMediaStreamDelaysNoneOfThePagesOtherFiles) {
  test_support::TempDir dir{"zdz-game-page"};
  const fs::path folder = fs::canonical(dir.path());
  test_support::put(folder / "big.wav", long_wav(300));  // about 55 MiB
  for (int i = 0; i < 20; ++i)
    test_support::put(folder / fmt::format("part{}.js", i), fmt::format("var p{} = {};", i, i));
  test_support::put(folder / "index.html", html_page(R"js(
    var audio = document.createElement('audio');
    audio.preload = 'auto';
    audio.src = 'big.wav';
    var started = false;
    function fetchParts() {
      if (started) return;
      started = true;
      var t0 = performance.now();
      var parts = [];
      for (var i = 0; i < 20; i++) parts.push(fetch('part' + i + '.js').then(function (r) { return r.text(); }));
      Promise.all(parts).then(function (texts) {
        report({ parts: texts.length, first: texts[0], ms: performance.now() - t0,
                 streaming: audio.networkState, error: audio.error ? audio.error.code : 0 });
      }, function (e) { report({ failed: String(e) }); });
    }
    audio.addEventListener('progress', fetchParts);
    audio.addEventListener('canplay', fetchParts);
    audio.play().catch(function () {});
  )js"));

  const std::uint16_t port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  auto server = local_games::GameFileServer::start(folder, port);
  ASSERT_TRUE(server) << server.error();

  open(fmt::format("http://127.0.0.1:{}/index.html", port));
  const Json seen = report(1, std::chrono::seconds(60));
  EXPECT_EQ(seen["parts"], 20) << seen;
  EXPECT_EQ(seen["first"], "var p0 = 0;") << seen;
  EXPECT_EQ(seen["error"], 0) << seen;
  // Each of them is a few hundred bytes on loopback: far below a second even on a busy
  // machine, while a connection held by the stream would keep them until it ends.
  EXPECT_LT(seen["ms"].get<double>(), 5000.0) << seen;
  // The stop cuts the media stream still open.
  const auto began = std::chrono::steady_clock::now();
  (*server)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
