// The command bridge, schemes, scripts and browser contexts in real WebKitGTK windows.

#include <gtest/gtest.h>

#include <thread>

#include "desktop_gtk/loopback_site.hpp"
#include "desktop_gtk/page_fixture.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

using Bridge = PageFixture;

// Gives the parsed arguments of a call, or null when the payload holds a raw body instead. The
// pointer leads into the call itself, so the call must outlive it.
const Json* args_of(const BridgeCall& call) {
  const auto* parsed = std::get_if<json::ParsedWithDuplicates>(&call.payload);
  return parsed ? &parsed->value : nullptr;
}

TEST_F(Bridge, AppPageCallsCarryArgumentsOrBytesAndGetTheirReplyFromAnyThread) {
  // Only the echo is answered here. For other commands the handler returns with the reply still in
  // place, so the upload below is recorded and gets the plain answer with a null value.
  on_call = [](BridgeCall& call, BridgeReply& reply) {
    if (call.command != "echo") return;
    // Members in a non-sorted order: the page must see them as sent.
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = "x";
    // The thread owns all it touches: the reply is moved in and the value copied. It can therefore
    // run on after this handler has returned, and the answer comes from a thread that is not the
    // GTK one.
    std::thread([reply = std::move(reply), value] { reply(reply_text(true, value)); }).detach();
  };
  serve_page("zdz://localhost/index.html", html_page(R"js(
    call('echo', { zeta: 1, alpha: 'x', nested: { b: 2, a: 1 } }).then(function (reply) {
      return report({ ok: reply.ok, keys: Object.keys(reply.value).join(',') });
    }).then(function () {
      return window.webkit.messageHandlers.zdz.postMessage(JSON.stringify({
        cmd: 'upload', bodyBase64: btoa('\x00\x01abc'), headers: { 'x-corva-upload': '{"n":1}' } }));
    }).then(function (text) { report(JSON.parse(text)); });
  )js"));
  open("zdz://localhost/index.html");

  EXPECT_EQ(report(1), Json::parse(R"({"keys":"zeta,alpha","ok":true})"));
  EXPECT_EQ(report(2), Json::parse(R"({"ok":true,"value":null})"));

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);  // the echo was taken by the handler above
  const BridgeCall& upload = recorded[0].call;
  EXPECT_EQ(upload.command, "upload");
  EXPECT_EQ(upload.page_url, "zdz://localhost/index.html");
  EXPECT_TRUE(upload.top_frame);
  const WireBody* body = std::get_if<WireBody>(&upload.payload);
  ASSERT_NE(body, nullptr);
  // The literal is split because C++ hex escapes take as many hex digits as follow: a, b and c
  // would join \x01. The length 5 is given because the first byte is zero, where a plain C string
  // would end.
  EXPECT_EQ(body->bytes, std::string("\x00\x01"
                                     "abc",
                                     5));
  ASSERT_EQ(body->headers.size(), 1u);
  EXPECT_EQ(body->headers[0], std::make_pair(std::string("x-corva-upload"), std::string(R"({"n":1})")));
}

TEST_F(Bridge, ArgumentsArriveAsTheObjectThePageSent) {
  serve_page("zdz://localhost/index.html", html_page(R"js(
    call('native_thing', { request: { name: 'a', list: [1, 2.5, 'x'] }, knownMapRevision: 7 })
      .then(function () { report('done'); });
  )js"));
  open("zdz://localhost/index.html");
  EXPECT_EQ(report(1), "done");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].call.command, "native_thing");
  ASSERT_NE(args_of(recorded[0].call), nullptr);
  // Compares the whole object, so a lost nested member, a changed list order or a 2.5 turned into
  // an integer would show here.
  EXPECT_EQ(*args_of(recorded[0].call),
            Json::parse(R"({"knownMapRevision":7,"request":{"list":[1,2.5,"x"],"name":"a"}})"));
  EXPECT_EQ(recorded[0].window, "w1");
}

TEST_F(Bridge, RepeatedKeysAndNumberTextsOfTheArgumentsAreReportedForTheArguments) {
  // Posts hand-written text in place of an object literal: JavaScript would keep only the second
  // id and round the long number before anything was sent.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    window.webkit.messageHandlers.zdz.postMessage('{"cmd":"x","args":{"request":{"id":1,"id":2},"big":123456789012345678901234567890}}')
      .then(function () { report('done'); });
  )js"));
  open("zdz://localhost/index.html");
  EXPECT_EQ(report(1), "done");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  const auto* parsed = std::get_if<json::ParsedWithDuplicates>(&recorded[0].call.payload);
  ASSERT_NE(parsed, nullptr);
  // The path starts at the arguments, not at the whole message: the repeated key is /request/id,
  // without a leading /args.
  EXPECT_EQ(parsed->duplicate_keys, std::vector<std::string>{"/request/id"});
  // One entry only: the ids 1 and 2 are numbers too but are not listed, while the 30-digit number,
  // too long for a 64-bit integer or an exact double, keeps its text.
  ASSERT_EQ(parsed->number_texts.size(), 1u);
  EXPECT_EQ(parsed->number_texts[0],
            std::make_pair(std::string("/big"), std::string("123456789012345678901234567890")));
  // Of the repeated keys the last one wins, so id is 2 although the duplicate is also reported.
  EXPECT_EQ(parsed->value["request"]["id"], 2);
}

TEST_F(Bridge, UnreadableCallsAreAnsweredWithASentence) {
  // Promise.all resolves only if each of the four posts resolves, so a bad call must be answered
  // with ok false and not reject its promise. It also keeps the order of the posts, which the
  // indexes below rely on.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    var h = window.webkit.messageHandlers.zdz;
    Promise.all([h.postMessage('not json'), h.postMessage('{"args":{}}'), h.postMessage('{"cmd":"x","args":[1]}'),
                 h.postMessage('{"cmd":"x","bodyBase64":"@@"}')])
      .then(function (texts) { report(texts.map(function (t) { return JSON.parse(t); })); });
  )js"));
  open("zdz://localhost/index.html");
  Json replies = report(1);
  ASSERT_TRUE(replies.is_array());
  ASSERT_EQ(replies.size(), 4u);
  for (const Json& reply : replies) {
    EXPECT_EQ(reply["ok"], false);
    // rfind with position 0 can match only at the start, so this checks that each error begins
    // with the common sentence. The text after it differs by case; the parser's own wording for
    // the first call is left open.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("The desktop layer cannot read the page's call: ", 0),
              0u)
        << reply;
  }
  EXPECT_EQ(replies[1]["error"], "The desktop layer cannot read the page's call: the call names no command");
  EXPECT_EQ(replies[2]["error"],
            "The desktop layer cannot read the page's call: the arguments must be a JSON object");
  EXPECT_EQ(replies[3]["error"],
            "The desktop layer cannot read the page's call: the raw body is not valid base64");
  // A call that cannot be read is answered before it gets to the handler, so nothing is recorded.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, ScriptsRunAtDocumentStartInOrderInTheTopFrameOnly) {
  // The page copies its values at once but reports only when the frame's message comes, so a
  // single report covers both documents.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    var first = { order: window.__order, label: window.__ZDZ_INTERNAL__.windowLabel,
                  webview: window.__ZDZ_INTERNAL__.webviewLabel, asset: window.__ZDZ_INTERNAL__.assetOrigin };
    window.addEventListener('message', function (event) { report({ page: first, frame: event.data }); });
  )js",
                                                     "<iframe src=\"zdz://localhost/frame.html\"></iframe>"));
  // The frame has the same origin as the page. If it sees neither the scripts nor the handler,
  // that is because it is a frame, not because its address is foreign.
  serve_page("zdz://localhost/frame.html", R"(<!doctype html><script>
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zdz;
    parent.postMessage({ order: typeof window.__order, handler: typeof h }, '*');
  </script>)");
  WebWindowOptions options;
  options.label = "main";
  options.identity = {"main", "main-view", std::string("http://127.0.0.1:9/run-secret")};
  // The first script notes whether the internal object is already there, the second whether the
  // document is still loading. The second calls concat on what the first has made, so it would
  // throw if the order were swapped.
  options.scripts = {"window.__order = (window.__order || []).concat(['a', typeof window.__ZDZ_INTERNAL__]);",
                     "window.__order = window.__order.concat(['b', document.readyState]);"};
  open("zdz://localhost/index.html", options);
  EXPECT_EQ(report(1), Json::parse(R"({
    "frame": {"handler": "undefined", "order": "undefined"},
    "page": {"asset": "http://127.0.0.1:9/run-secret", "label": "main", "order": ["a", "object", "b", "loading"],
             "webview": "main-view"}})"));
}

TEST_F(Bridge, FramesOfOtherOriginsCannotReachTheHandler) {
  LoopbackSite site;
  // Each frame tries the handler and the bridge's own DOM event, on its own document
  // and on the top one, then tells the top page what it saw.
  std::string frame = R"(<!doctype html><script>
    var seen = { handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zdz) };
    try { window.webkit.messageHandlers.zdz.postMessage('{"cmd":"from_frame","args":{}}'); } catch (e) {}
    document.dispatchEvent(new CustomEvent('__zdz_bridge_call', { detail: JSON.stringify({ id: 1, text: '{"cmd":"from_frame","args":{}}' }) }));
    try { parent.document.dispatchEvent(new CustomEvent('__zdz_bridge_call', { detail: '{}' })); seen.parent = 'reached'; }
    catch (e) { seen.parent = 'blocked'; }
    parent.postMessage(seen, '*');
  </script>)";
  // The same document is served from two foreign origins, an http one and another custom scheme,
  // so the rule is tested for both kinds of address.
  site.add("/frame.html", frame);
  serve_page("cvworkshop://localhost/frame.html", frame);
  // The page waits 300 ms after the second message before it reports, so that a call which wrongly
  // got through has time to arrive and be seen by the last check.
  serve_page(
      "zdz://localhost/index.html",
      html_page(R"js(
    var seen = [];
    window.addEventListener('message', function (event) {
      seen.push(event.data);
      if (seen.length === 2) setTimeout(function () { report(seen); }, 300);
    });
  )js",
                "<iframe src=\"" + site.origin() +
                    "/frame.html\"></iframe><iframe src=\"cvworkshop://localhost/frame.html\"></iframe>"));
  open("zdz://localhost/index.html");

  // Both frames give the same answer, so it does not matter which message comes first. Touching
  // the parent's document throws across origins, hence blocked.
  EXPECT_EQ(report(1), Json::parse(R"([{"handler":"undefined","parent":"blocked"},
                                       {"handler":"undefined","parent":"blocked"}])"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, ATopLevelPageOfAnotherOriginIsNamedByItsOwnAddressEvenWhileLeaving) {
  LoopbackSite site;
  // The foreign page starts going to the program's page and keeps calling meanwhile:
  // none of its calls may carry the program's address.
  site.add("/page.html", html_page(R"js(
    call('from_foreign', {});
    setTimeout(function () {
      location.href = 'zdz://localhost/index.html';
      for (var i = 0; i < 50; i++) call('from_foreign', {});
      var n = 0;
      var timer = setInterval(function () { call('from_foreign', {}); if (++n > 400) clearInterval(timer); }, 2);
    }, 100);
  )js"));
  serve_page("zdz://localhost/index.html",
             html_page("call('from_app', {}).then(function () { report('app'); });"));
  // The program's page takes a while: the view then names it while the foreign page
  // still runs.
  delay("zdz://localhost/index.html", std::chrono::milliseconds(1000));
  // The foreign page leaves after 100 ms, makes 50 calls at once and then 401 more at least 2 ms
  // apart. That is 800 ms or more of calls, against the 1000 ms that the program's page is held
  // back.
  open(site.origin() + "/page.html");
  EXPECT_EQ(report(1), "app");

  std::size_t foreign = 0;
  for (const Recorded& recorded : calls()) {
    if (recorded.call.command == "from_foreign") {
      ++foreign;
      EXPECT_EQ(recorded.call.page_url, site.origin() + "/page.html");
    } else {
      EXPECT_EQ(recorded.call.command, "from_app");
      EXPECT_EQ(recorded.call.page_url, "zdz://localhost/index.html");
    }
  }
  // Without at least one foreign call the loop above would pass and prove nothing.
  EXPECT_GE(foreign, 1u);
}

TEST_F(Bridge, EventsReachOnlyPagesOfTheProgramsOrigin) {
  // Mixes a backslash escape, escaped quotes, a closing script tag and a non-ASCII letter. Each
  // could break if the text were pasted unquoted into a script; the page must get the same string
  // back, still unparsed.
  const std::string text = R"({"event":"cvt-x","payload":"line\u2028sep \"q\" </script> é","id":3})";
  serve_page("zdz://localhost/index.html", html_page(R"js(
    window.__ZDZ_INTERNAL__.deliver = function (t) { report(t); };
    report('ready');
  )js"));
  WebWindow& app = open("zdz://localhost/index.html");
  // Waits until the page has set its deliver function; an event sent earlier would not reach it.
  ASSERT_EQ(report(1), "ready");
  app.deliver_event(text);
  EXPECT_EQ(report(2), text);

  LoopbackSite site;
  // The foreign page offers a deliver function of its own, so an event that wrongly reached it
  // would be kept in __got.
  site.add("/page.html", R"(<!doctype html><script>
    window.__ZDZ_INTERNAL__ = { deliver: function (t) { window.__got = t; } };
  </script>)");
  WebWindow& foreign = open(site.origin() + "/page.html");
  // The page must be fully loaded first, or an undefined __got could merely mean that its script
  // had not run yet.
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_estimated_load_progress(foreign.view()) == 1.0; }));
  foreign.deliver_event(text);
  // This page has no report helper, so the answer travels in the title. The prefix tells the
  // probe's title from an empty one or one set before.
  foreign.eval("document.title = 'probe:' + String(window.__got);");
  ASSERT_TRUE(pump_until([&] {
    return std::string(foreign.view() ? webkit_web_view_get_title(foreign.view()) ?: "" : "")
               .rfind("probe:", 0) == 0;
  }));
  EXPECT_STREQ(webkit_web_view_get_title(foreign.view()), "probe:undefined");
}

TEST_F(Bridge, SchemeResponsesCarryStatusHeadersAndThePolicy) {
  serve("zdz://localhost/api/teapot",
        SchemeResponse{418, {{"Content-Type", "text/plain"}, {"X-Zdz-Test", "yes"}}, "short and stout"});
  // The policy of the page below allows scripts from files only, so the helpers and the test code
  // are served as files and the inline script serves as the probe.
  serve_page("zdz://localhost/helpers.js", kPageHelpers, "text/javascript");
  serve_page("zdz://localhost/after.js", R"js(
    fetch('zdz://localhost/api/teapot', { method: 'POST', headers: { 'X-Ask': 'please' }, body: 'tea' })
      .then(function (r) { return r.text().then(function (b) {
        report({ inline: window.__inline === undefined ? 'blocked' : 'ran', status: r.status,
                 header: r.headers.get('X-Zdz-Test'), body: b });
      }); }, function (e) { report({ error: String(e) }); });
  )js",
             "text/javascript");
  // Scripts run in document order: the inline one stands between the two files, so after.js can
  // tell whether it ran by looking for __inline.
  serve("zdz://localhost/index.html",
        SchemeResponse{
            200,
            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", "script-src 'self'"}},
            "<!doctype html><script src=\"helpers.js\"></script><script>window.__inline = 1;</script>"
            "<script src=\"after.js\"></script>"});
  open("zdz://localhost/index.html");
  EXPECT_EQ(report(1),
            Json::parse(R"({"body":"short and stout","header":"yes","inline":"blocked","status":418})"));

  // The page and its scripts are requested too, so the loop picks out the fetch by address. The
  // flag makes the test fail if that request was never recorded.
  bool found = false;
  for (const SchemeRequest& request : requests()) {
    if (request.uri != "zdz://localhost/api/teapot") continue;
    found = true;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "tea");
    EXPECT_EQ(request.webview_label, "w1");
    bool asked = false;
    for (const auto& [name, value] : request.headers) asked = asked || (name == "X-Ask" && value == "please");
    EXPECT_TRUE(asked);
  }
  EXPECT_TRUE(found);
}

TEST_F(Bridge, WindowsWithTheirOwnDataFolderKeepTheirOwnStorage) {
  // Reads the key before writing it, so each report shows what earlier windows left behind. Only
  // the address ending in #write stores anything.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    var before = localStorage.getItem('k');
    if (location.hash === '#write') localStorage.setItem('k', 'x');
    report(before);
  )js"));
  // Nothing in this test creates the browser subfolder. The directory checks at the end thus show
  // that using the context made it.
  std::filesystem::path x = make_temp_folder("profile-x") / "browser";
  std::filesystem::path y = make_temp_folder("profile-y") / "browser";
  auto window_with = [&](const std::optional<std::filesystem::path>& folder) {
    WebWindowOptions options;
    auto context = contexts_->for_window(folder, false);
    EXPECT_TRUE(context.has_value());
    options.context = *context;
    return options;
  };
  open("zdz://localhost/index.html#write", window_with(x));
  EXPECT_EQ(report(1), nullptr);
  open("zdz://localhost/index.html", window_with(y));
  EXPECT_EQ(report(2), nullptr);
  // A new window on the first folder finds the value again: storage belongs to the folder, not to
  // the window.
  open("zdz://localhost/index.html", window_with(x));
  EXPECT_EQ(report(3), "x");
  // A window without a folder of its own must not see what was written to x either.
  open("zdz://localhost/index.html", window_with(std::nullopt));
  EXPECT_EQ(report(4), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(x));
  EXPECT_TRUE(std::filesystem::is_directory(y));
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
