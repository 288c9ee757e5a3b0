// The desktop layer on the GTK backend: the App, the real page API, the context's asset
// handler and policy, in real windows. The test's main thread runs the App's loop; a
// driver thread plays the user and the program, as other threads of the program do.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "context/context.hpp"
#include "core/http.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/origin.hpp"
#include "desktop_gtk/harness.hpp"
#include "desktop_gtk/loopback_site.hpp"
#include "support/wait.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

// Runs an App with real GTK windows and checks it from both sides: what scripts in the page report
// and what the App answers to other threads. A test stores its page with serve(), assembles the
// App with build() and calls run(), which returns once the driver has asked for the exit or the
// last window has closed. Pages answer through the test_report command, which appends to reports_;
// wait_report(n) blocks until the nth report is there. The loop and the driver share pages,
// reports, events and the veto count under one mutex.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// One second of silence, 8 kHz, 8 bits.
std::string wav_file() {
  // One byte per sample, so this is also the size of the data. With the 44 bytes of header the
  // file has 8044 bytes, the total that the range request in the media test expects.
  const std::uint32_t n = 8000;
  std::string bytes;
  // WAV numbers are little-endian, so the low byte goes first whatever the machine's own order:
  // 8000 is 0x1F40 and becomes 40 1F 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  bytes += "RIFF";
  // Counts what follows this field: 36 more bytes of header and the samples, 8036 in all, which is
  // 8 less than the file's size.
  u32(36 + n);
  bytes += "WAVEfmt ";
  // Length of the format block, whose fields follow in fixed order: PCM, one channel, sample rate,
  // bytes per second, bytes per sample frame, bits per sample. At one byte per frame the two rates
  // are the same.
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(8000);
  u16(1);
  u16(8);
  bytes += "data";
  u32(n);
  // Samples of 8 bits are unsigned in WAV, so silence is the middle value 128; zero would be the
  // lowest extreme.
  bytes.append(n, static_cast<char>(128));
  return bytes;
}

void write_png(const std::filesystem::path& path) {
  // The page reports the width of 4 back as naturalWidth, so the media test has to change along
  // with it.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(image, 0xff0000ff);
  gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
}

// Wraps a test's script in a page that has `api` and `report` ready. `api` is read while the page
// is parsed, so the page API must have been injected by then. report() returns the promise of the
// call, which lets scripts chain on it.
std::string page(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body "
         "style=\"margin:0;background:#2e8b57\">"
         "<script>var api = window.__ZDZ__; function report(v) { return api.invoke('test_report', { value: v "
         "}); }\n" +
         script + "</script></body></html>";
}

// The App on the GTK backend with test pages, the real page API and test commands.
class AppOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = scratch_root() / "home" / "Documents";
    std::filesystem::create_directories(documents_ / "Zideruduzu" / "Music");
    // Has to exist before a page asks for an asset, because the handler that build() registers
    // dereferences it.
    scope_ = std::make_shared<context::AssetScope>(documents_);
  }

  // Builds the App; `setup` runs when the loop is ready.
  void build(std::function<Result<void>(App&)> setup) {
    auto backend = make_gtk_backend(GtkBackendOptions{make_temp_folder("webview")});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    AppBuilder builder;
    builder.info(AppInfo{"com.zideruduzu.test", std::string("Zideruduzu"), "0.0.1", {}});
    // This handler and those below capture the fixture, so the App must not outlive it; run()
    // destroys the App before it returns.
    builder.register_scheme(std::string(kAppScheme), [this](const SchemeRequest& request) {
      std::lock_guard lock(mutex_);
      std::string uri = request.uri.substr(0, request.uri.find_first_of("?#"));
      auto found = pages_.find(uri);
      if (found == pages_.end()) return SchemeResponse{404, {}, ""};
      // Served with the program's own policy, so the test shows what it lets through.
      return SchemeResponse{200,
                            {{"Content-Type", "text/html; charset=utf-8"},
                             {"Content-Security-Policy", std::string(context::content_security_policy())}},
                            found->second};
    });
    builder.register_scheme("asset", [this](const SchemeRequest& request) {
      return context::asset_scheme_response(*scope_, request, kAppOrigin);
    });
    builder.page_scripts({read_file(std::filesystem::path(ZDZ_PAGE_API_DIR) / "core.js")});
    builder.framework_access([](const FrameworkCall& call) {
      // Lets only the event commands through, and those only for the program's own pages. The page
      // of another origin below is refused "plugin:event|listen" for this reason.
      return call.program_page && std::string_view(call.command).rfind("plugin:event|", 0) == 0;
    });
    // The return value tells whether the command was taken. False for an unknown name leads to the
    // "not found" sentence that the first test expects.
    builder.invoke_handler([this](CommandCall& call) {
      if (call.name() == "test_report") {
        const Json* args = call.args();
        {
          std::lock_guard lock(mutex_);
          // A call without a value is stored as null, so the count still goes up and a waiting
          // driver wakes instead of running into its timeout.
          reports_.push_back(args && args->contains("value") ? (*args)["value"] : Json());
        }
        // The inner block has released the lock by now, so a woken driver can take it at once.
        changed_.notify_all();
        (void)call.ok();
        return true;
      }
      // Answers from the blocking pool, so the test also covers a result that arrives after this
      // handler has returned. The job owns a copy of the arguments for that reason.
      if (call.name() == "test_echo") {
        (void)call.on_blocking_pool([args = *call.args()]() -> Result<Json> { return args; });
        return true;
      }
      return false;
    });
    builder.on_window_event([this](Window& window, WindowEvent& event) {
      std::lock_guard lock(mutex_);
      // Recorded before the veto is looked at, so a prevented close counts as well; the close test
      // relies on that for its count of two.
      events_.push_back({window.label(), event.kind});
      // Each veto is used up by one request. With a count of 1 the first close is prevented and
      // the second goes through.
      if (event.kind == WindowEvent::Kind::CloseRequested && vetoes_ > 0) {
        --vetoes_;
        event.prevent_close();
      }
      changed_.notify_all();
    });
    builder.setup(std::move(setup));
    auto built = builder.build(std::move(*backend));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_ = std::move(built->app);
  }

  // Runs the loop on this thread while `driver` runs on its own; a stuck run ends
  // after a minute with code 99.
  RunOutcome run(std::function<void(App&)> driver, RunEventHandler handler = {}) {
    // The timer and the driver thread use this plain pointer while app_ keeps the ownership, so
    // app_ is reset only at the end.
    App* app = app_.get();
    // The tests expect exit code 0 or 7, so 99 fails them. This also ends the loop when a failed
    // ASSERT has returned from the driver before its request_exit().
    guint watchdog = g_timeout_add_seconds(
        60,
        [](gpointer a) -> gboolean {
          static_cast<App*>(a)->request_exit(99);
          return G_SOURCE_REMOVE;
        },
        app);
    // The thread starts before the loop does. The drivers therefore wait for a first report, which
    // can come only once the window is open and its page runs.
    std::thread thread([app, driver = std::move(driver)] { driver(*app); });
    RunOutcome outcome = app_->run(std::move(handler));
    // The driver may still be using the App after the loop has ended, so it must finish before
    // app_ is reset.
    thread.join();
    g_source_remove(watchdog);
    app_.reset();
    return outcome;
  }

  // Counts from 1 over the whole test. Reports are never removed, so the same number can be asked
  // for again and early arrivals are not lost. On a timeout it records a failure and returns null,
  // and the driver goes on.
  Json wait_report(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reports_.size() >= n; })) {
      ADD_FAILURE() << "report " << n << " did not arrive";
      return Json();
    }
    return reports_[n - 1];
  }

  // Waits until the window-event handler has seen `n` events of `kind` for `label`.
  bool wait_window_events(const std::string& label, WindowEvent::Kind kind, long n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      // The count runs from the start of the test, not from this call, so an event that has
      // already arrived satisfies it at once. A timeout gives false.
      return std::count(events_.begin(), events_.end(), std::make_pair(label, kind)) >= n;
    });
  }

  void serve(const std::string& uri, const std::string& body) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier page at the same URI. The key must be the bare URI without query or
    // fragment, or the scheme handler will not find it.
    pages_[uri] = body;
  }

  std::filesystem::path documents_;
  std::shared_ptr<context::AssetScope> scope_;
  std::unique_ptr<App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::vector<Json> reports_;
  std::vector<std::pair<std::string, WindowEvent::Kind>> events_;
  // How many close requests the event handler still prevents.
  int vetoes_ = 0;
};

Result<void> open_main(App& app, double x = 120, double y = 90) {
  WindowConfig config;
  config.label = "main";
  config.title = "Zideruduzu";
  config.width = 640;
  config.height = 480;
  config.x = x;
  config.y = y;
  auto window = WindowBuilder(app, config).build();
  // Drops the window and passes on only the error, since setup expects a result without a value.
  if (!window) return Failure(window.error());
  return {};
}

TEST_F(AppOnGtk, PagesCallCommandsAndHearEventsThroughThePageApi) {
  serve("zdz://localhost/index.html", page(R"js(
    api.invoke('test_echo', { zeta: 'z', list: [1, 2] }).then(function (value) {
      return report({ echo: value, label: api.window.label });
    }).then(function () {
      return api.invoke('no_such_command').catch(function (e) { return report({ unknown: e }); });
    }).then(function () {
      return api.listen('cvt-test', function (event) { report({ event: event.payload }); });
    }).then(function () {
      return api.window.onMoved(function (event) { report({ moved: [event.payload.x, event.payload.y] }); });
    }).then(function () { report('listening'); });
  )js"));
  build([](App& app) { return open_main(app); });
  RunOutcome outcome = run([this](App& app) {
    // The page chains its calls, each step returning the promise of the one before, so the first
    // three reports arrive in a fixed order.
    EXPECT_EQ(wait_report(1), Json::parse(R"({"echo":{"list":[1,2],"zeta":"z"},"label":"main"})"));
    EXPECT_EQ(wait_report(2), Json::parse(R"({"unknown":"Command no_such_command not found"})"));
    // Sent only after both listeners are registered, so neither the emit nor the move below can
    // come too early for the page. Without it the test cannot go on, hence ASSERT.
    ASSERT_EQ(wait_report(3), "listening");
    ASSERT_TRUE(app.emit("cvt-test", Json::parse(R"({"n":1})")).has_value());
    EXPECT_EQ(wait_report(4), Json::parse(R"({"event":{"n":1}})"));
    auto window = app.get_window("main");
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->set_position(LogicalPosition{300, 200}).has_value());
    Json moved;
    // Looks at up to ten reports, numbers 5 to 14, and stops at the first with the final position.
    // If none has it, the check after the loop shows the last one seen.
    for (std::size_t n = 5; n < 15; ++n) {  // the window manager may report steps on the way
      moved = wait_report(n);
      if (moved == Json::parse(R"({"moved":[300,200]})")) break;
    }
    EXPECT_EQ(moved, Json::parse(R"({"moved":[300,200]})"));
    app.request_exit(7);
  });
  // The code given to request_exit() must come back unchanged; 7 cannot be mistaken for a normal
  // end with 0.
  EXPECT_EQ(outcome.code, 7);
  EXPECT_FALSE(outcome.fatal_error.has_value());
}

TEST_F(AppOnGtk, APageOfAnotherOriginIsRefusedEveryCommand) {
  // The foreign page cannot use the App to report, so it fetches /report from its own site, with
  // either a word for success or the text of the refusal.
  LoopbackSite site;
  site.add("/page.html", R"(<!doctype html><script>
    var api = window.__ZDZ__;
    function tell(text) { fetch('/report?' + encodeURIComponent(text)); }
    api.invoke('test_report', { value: 'foreign' }).then(function () { tell('reached'); }, tell);
    api.listen('cvt-test', function () {}).then(function () { tell('listening'); }, tell);
  </script>)");
  serve("zdz://localhost/index.html", page("report('home');"));
  build([](App& app) { return open_main(app); });
  RunOutcome outcome = run([&](App& app) {
    // Waits until the program's own page has run before leaving it, so its report is certain to be
    // in.
    ASSERT_EQ(wait_report(1), "home");
    ASSERT_TRUE(app.get_window("main")->navigate(site.origin() + "/page.html").has_value());
    std::vector<std::string> told;
    // Polls until both answers are in. The site's reports are read in a job on the main thread,
    // not directly from the driver.
    test_support::wait_until(
        [&] {
          (void)app.call_on_main([&] { told = site.reports(); });
          return told.size() >= 2;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    // The page starts its two calls without waiting for one another, so the answers may come in
    // either order. Sorting puts "plugin" before "test_report".
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"Command plugin:event|listen not allowed by ACL",
                                              "Command test_report not allowed by ACL"}));
    app.request_exit(0);
  });
  EXPECT_EQ(outcome.code, 0);
  std::lock_guard lock(mutex_);
  // Shows that the refusal came before the handler: the value 'foreign' was never stored.
  EXPECT_EQ(reports_, std::vector<Json>{"home"});
}

TEST_F(AppOnGtk, WindowsMonitorsAndTheCloseRequestInPhysicalPixels) {
  serve("zdz://localhost/index.html", page("report('up');"));
  // Set before the loop runs, so the lock is not needed yet.
  vetoes_ = 1;
  std::vector<RunEvent::Kind> run_events;
  build([](App& app) { return open_main(app, 100, 50); });
  RunOutcome outcome = run(
      [this](App& app) {
        ASSERT_EQ(wait_report(1), "up");
        auto window = app.get_window("main");
        ASSERT_TRUE(window.has_value());
        // The position and the size must be exactly those of the entry that open_main() was given.
        EXPECT_EQ(window->outer_position(), Result<PhysicalPosition>(PhysicalPosition{100, 50}));
        EXPECT_EQ(window->inner_size(), Result<PhysicalSize>(PhysicalSize{640, 480}));
        EXPECT_EQ(window->title(), Result<std::string>("Zideruduzu"));
        EXPECT_EQ(window->url(), Result<std::string>("zdz://localhost/index.html"));
        auto monitors = app.monitors();
        ASSERT_TRUE(monitors.has_value());
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1280, 800}));
        // The work area is 30 rows shorter than the screen: 800 - 770.
        EXPECT_EQ((*monitors)[0].work_area, (PhysicalRect{{0, 0}, {1280, 770}}));
        auto current = window->current_monitor();
        // Two layers are checked: the call may fail, and a successful call may still hold no
        // monitor.
        ASSERT_TRUE(current.has_value() && current->has_value());
        EXPECT_EQ((*current)->name, (*monitors)[0].name);
        auto handle = window->native_handle();
        ASSERT_TRUE(handle.has_value());
        // The user clicks the close button twice: the handler keeps the window the first time.
        std::uint64_t xid = handle->value;
        (void)app.call_on_main([xid] { send_close_request(xid); });
        // The handler has kept it; a job on the main thread runs only after the close
        // request's handling is over, so the window would be gone by then otherwise.
        ASSERT_TRUE(wait_window_events("main", WindowEvent::Kind::CloseRequested, 1));
        (void)app.call_on_main([] {});
        // Proves that the veto held. The second click follows only now, when the single veto is
        // used up.
        EXPECT_TRUE(app.get_window("main").has_value());
        (void)app.call_on_main([xid] { send_close_request(xid); });
      },
      [&run_events](App&, RunEvent& event) { run_events.push_back(event.kind); });
  // Nobody calls request_exit() here: closing the only window ends the loop, with code 0. The App
  // still raises ExitRequested before Exit, as the exact list below demands.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(run_events, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                                     RunEvent::Kind::Exit}));
  std::lock_guard lock(mutex_);
  // Both clicks count, the prevented one included, while the window is destroyed only once.
  EXPECT_EQ(std::count(events_.begin(), events_.end(),
                       std::make_pair(std::string("main"), WindowEvent::Kind::CloseRequested)),
            2);
  EXPECT_EQ(std::count(events_.begin(), events_.end(),
                       std::make_pair(std::string("main"), WindowEvent::Kind::Destroyed)),
            1);
}

TEST_F(AppOnGtk, MediaFilesPlayFromTheLoopbackServerUnderTheProgramsPolicy) {
  // The tone and the cover lie inside the Zideruduzu folder. The second WAV file is placed beside
  // that folder in Documents, so it exists but must be refused.
  std::ofstream(documents_ / "Zideruduzu" / "Music" / "tone.wav", std::ios::binary) << wav_file();
  write_png(documents_ / "Zideruduzu" / "cover.png");
  std::ofstream(documents_ / "outside.wav", std::ios::binary) << wav_file();
  std::string music = (documents_ / "Zideruduzu" / "Music" / "tone.wav").string();
  std::string cover = (documents_ / "Zideruduzu" / "cover.png").string();
  // The paths enter the script through Json::dump(), which adds the quotes and escapes special
  // characters, so the result is a valid JavaScript string.
  serve("zdz://localhost/index.html", page(R"js(
    var audio = new Audio(api.convertFileSrc()js" +
                                           Json(music).dump() + R"js());
    var image = new Image();
    var seen = { origin: window.__ZDZ_INTERNAL__.assetOrigin, src: audio.src };
    image.onload = function () { seen.image = image.naturalWidth; go(); };
    image.onerror = function () { seen.image = 'failed'; go(); };
    image.src = api.convertFileSrc()js" + Json(cover).dump() +
                                           R"js();
    function go() {
      audio.play().then(function () {
        audio.addEventListener('timeupdate', function once() {
          if (audio.currentTime <= 0) return;
          audio.removeEventListener('timeupdate', once);
          seen.audio = 'playing';
          report(seen);
        });
      }, function (e) { seen.audio = 'refused: ' + e.name + ' ' + (audio.error ? audio.error.code : ''); report(seen); });
    }
  )js"));
  build([](App& app) { return open_main(app); });
  RunOutcome outcome = run([&](App& app) {
    // A single report carries both results: the audio starts only after the image has loaded or
    // failed, and "playing" is set only once currentTime has moved past 0. Failures are reported
    // as text, so the driver need not wait for its timeout.
    Json seen = wait_report(1);
    EXPECT_EQ(seen["audio"], "playing") << seen;
    EXPECT_EQ(seen["image"], 4) << seen;
    std::string origin = seen["origin"].get<std::string>();
    // rfind with position 0 compares the start only. The port is left open, since it is not fixed.
    ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
    EXPECT_EQ(seen["src"].get<std::string>().rfind(origin + "/", 0), 0u) << seen;

    // The same handler as the scheme: ranges, 416, the scope; and nothing without the secret.
    auto get = [](std::string url, http::Headers headers = {}) {
      http::FetchRequest request;
      request.url = std::move(url);
      request.headers = std::move(headers);
      return http::fetch(request);
    };
    // Cuts off the origin but keeps the slash after it, so the rest can be appended directly to
    // another origin or host.
    std::string encoded = seen["src"].get<std::string>().substr(origin.size());
    auto ranged = get(origin + encoded, {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(ranged.has_value()) << ranged.error();
    EXPECT_EQ(ranged->status, 206);
    // Both ends of a byte range are included, so 0-99 is 100 bytes.
    EXPECT_EQ(ranged->body.size(), 100u);
    EXPECT_EQ(http::find_header(ranged->headers, "Content-Range"),
              std::optional<std::string_view>("bytes 0-99/8044"));
    // The last byte of the file is number 8043, so a range from 9000 has nothing to deliver.
    auto beyond = get(origin + encoded, {{"Range", "bytes=9000-"}});
    ASSERT_TRUE(beyond.has_value());
    EXPECT_EQ(beyond->status, 416);
    // The leading slash of the path is dropped and written as %2F instead. The file exists, so 403
    // shows that the scope refused it; a missing file would not prove that.
    auto outside = get(origin + "/" + std::string("%2F") + documents_.string().substr(1) + "%2Foutside.wav");
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(outside->status, 403);
    // The asset origin ends in a path segment of its own after the port. Cutting at the last slash
    // leaves only scheme, address and port.
    std::string host = origin.substr(0, origin.rfind('/'));
    // The same file as before, but without that segment, and below with a wrong one. Both get 404,
    // although the path itself is one that was served a moment ago.
    auto guessed = get(host + encoded);
    ASSERT_TRUE(guessed.has_value());
    EXPECT_EQ(guessed->status, 404);
    auto wrong = get(host + "/00000000000000000000000000000000" + encoded);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->status, 404);
    app.request_exit(0);
  });
  EXPECT_EQ(outcome.code, 0);
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
