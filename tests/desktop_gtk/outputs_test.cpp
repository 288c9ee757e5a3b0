// The output pages in real WebKitGTK windows: a staged workshop document shown by the
// output page under its sandboxing headers, the video-player page framed by an app page
// with a stub player API, and an outside first page that finds nothing of the program.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop_gtk/loopback_site.hpp"
#include "desktop_gtk/page_fixture.hpp"
#include "windows/video_bridge.hpp"
#include "windows/workshop.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

using Outputs = PageFixture;

// A file that can't be opened gives an empty string, not an error, so a wrong name shows up only
// as a page that never looks right.
std::string front_end_file(const std::string& name) {
  std::ifstream in(std::string(ZDZ_FRONTEND_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The document's full magenta background is the proof: that colour in the middle of the window
// means the staged document was found by its id, loaded and painted.
TEST_F(Outputs, TheOutputPageShowsTheStagedDocument) {
  windows::WorkshopRegistry registry;
  auto id = registry.stage("w1", "<!doctype html><body style=\"margin:0;background:#ff00ff\"></body>");
  ASSERT_TRUE(id);
  for (const char* name : {"workshop-output.html", "workshop-output.js", "workshop-output.css"}) {
    std::string type = std::string(name).ends_with(".js")    ? "text/javascript"
                       : std::string(name).ends_with(".css") ? "text/css"
                                                             : "text/html";
    serve_page(std::string("zdz://localhost/") + name, front_end_file(name), type);
  }
  // The response is built once, here, and the fixture then repeats it from its table, so later
  // changes in the registry would not reach the page.
  SchemeRequest asked;
  asked.uri = "cvworkshop://localhost/" + *id;
  serve(asked.uri, windows::workshop_scheme_response(registry, asked));

  WebWindowOptions options;
  options.width = 400;
  options.height = 300;
  // The test for the top window keeps the id out of framed documents, should the script run there
  // too.
  options.scripts = {"if(window===window.top)window.__workshopChannel='" + *id + "';"};
  WebWindow& window = open("zdz://localhost/workshop-output.html", options);
  ASSERT_TRUE(pump_until([&] { return window.native_id() != 0 && mapped(window.native_id()); }));
  auto png = artifact_path("workshop-output.png");
  std::uint32_t last = 0;
  // Each pass lets the page paint for 200 ms, then reads the centre of the client area, which is
  // 200 right and 150 down in a 400 by 300 window. A failed screenshot just leads to another pass,
  // and an unreadable pixel counts as 0.
  bool shown = pump_until(
      [&] {
        pump_for(std::chrono::milliseconds(200));
        WindowGeometry g = window_geometry(window.native_id());
        if (!screenshot(png)) return false;
        auto pixel = pixel_at(png, g.x + g.width / 2, g.y + g.height / 2);
        last = pixel ? *pixel : 0;
        return last == 0xff00ff;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(shown) << std::hex << last;
}

TEST_F(Outputs, TheFramedPlayerPageReportsReadyWithItsToken) {
  LoopbackSite site;
  // The stub calls onReady from a timer, so the constructor has returned before the event fires.
  // Its last line announces the API as soon as the script loads, so the player page must have
  // defined that callback by then.
  site.add("/stub.js", R"js(
    window.YT = { PlayerState: { ENDED: 0, PLAYING: 1, PAUSED: 2 }, Player: function (id, options) {
      var frame = document.createElement('iframe');
      document.getElementById(id).appendChild(frame);
      this.getIframe = function () { return frame; };
      this.playVideo = function () {};
      setTimeout(function () { options.events.onReady({}); }, 0);
    } };
    window.onYouTubeIframeAPIReady();
  )js",
           "text/javascript");
  windows::VideoBridge bridge(windows::VideoBridgeOptions{.api_script = site.origin() + "/stub.js"});
  auto address = bridge.address();
  ASSERT_TRUE(address) << address.error();
  // The outer page passes the frame's messages on as reports. It drops the "clock" ones, which
  // could otherwise arrive as the first report.
  serve_page("zdz://localhost/index.html",
             html_page(R"js(
    window.addEventListener('message', function (event) {
      if (event.data && event.data.type !== 'clock') report(event.data);
    });
  )js",
                       "<iframe src=\"" + *address + "?token=tok-1&video=abcdefghijk\"></iframe>"));
  open("zdz://localhost/index.html");
  // The whole object is compared, so an extra or missing key fails too. The token must be the one
  // given in the frame's address.
  EXPECT_EQ(report(1), Json::parse(R"({"channel":"corva-youtube","token":"tok-1","type":"ready"})"));
}

// The page has no bridge to report through, so it sends its findings as an image request to its
// own site.
TEST_F(Outputs, AnOutsideFirstPageFindsNoBridgeAndNoPageApi) {
  LoopbackSite site;
  site.add("/outside.html", R"(<!doctype html><script>
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zdz;
    var seen = [typeof h, typeof window.__ZDZ__, typeof window.__ZDZ_INTERNAL__, typeof window.__CVT_X__].join(',');
    new Image().src = '/report?' + encodeURIComponent(seen);
  </script>)");
  WebWindowOptions options;
  options.program_bridge = false;
  options.scripts = {"window.__CVT_X__=1;"};
  open(site.origin() + "/outside.html", options);
  ASSERT_TRUE(pump_until([&] { return !site.reports().empty(); }));
  EXPECT_EQ(site.reports().front(), "undefined,undefined,undefined,undefined");
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
