// Workshop output over the fake desktop: staging, the output window, its release, and
// the scheme's answers.

#include "windows/workshop.hpp"
#include <gtest/gtest.h>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;

// Stages HTML documents through a fake desktop's commands, opens and releases their output
// windows, and fetches the documents over the cvworkshop scheme. Staging answers an id, which then
// names the document everywhere: in the commands, in the window label "workshop-output-<id>" and
// in the scheme's path. The webview that staged a document owns it, so the tests choose the
// calling window with care. WorkshopDesk shares its registry with the program under test, which
// lets a test poison the lock from outside. The policy and headers below are expected on found and
// not-found answers alike.
constexpr const char* kPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'";

// Compared as a whole, so an added, missing or reordered header fails the test.
const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy", kPolicy}};

struct WorkshopDesk : WindowsDesk {
  // The base is initialised first and takes its own copy of the pointer, so moving r into the
  // member afterwards leaves the program's registry in place.
  explicit WorkshopDesk(std::shared_ptr<WorkshopRegistry> r = std::make_shared<WorkshopRegistry>(),
                        DeskOptions options = {})
      : WindowsDesk(with_registry(r, std::move(options))), registry(std::move(r)) {
    open("main");
    // At x 900 it stands clear of "main", which covers 0 to 800.
    open("game-card", 900, 0);
    clear();
  }
  static DeskOptions with_registry(const std::shared_ptr<WorkshopRegistry>& r, DeskOptions options) {
    // Runs inside the base constructor, before the registry member exists, so the lambda holds r
    // itself. It replaces any configure already in the options.
    options.configure = [r](desktop::AppBuilder& b) { manage_workshop(b, r); };
    return options;
  }
  // The window named in `by` becomes the document's owner; later opens and releases are judged
  // against it.
  std::string stage(const std::string& html, const std::string& by = "main") {
    return ok("workshop_stage", {{"html", html}}, CallAs{by}).get<std::string>();
  }
  desktop::SchemeResponse fetch(const std::string& uri) {
    desktop::SchemeRequest request;
    request.uri = uri;
    request.webview_label = "game-card";
    auto response = desk->request_scheme("cvworkshop", request);
    EXPECT_TRUE(response);
    // A failed request is reported above and yields a default response, so the test goes on to its
    // other checks.
    return response.value_or(desktop::SchemeResponse{});
  }
  std::shared_ptr<WorkshopRegistry> registry;
};

bool is_lower_uuid_v4(const std::string& id) {
  // The length is checked first, which keeps the fixed positions 14 and 19 in range. Position 14
  // holds the version digit.
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The variant digit: its top two bits are 10, which leaves 8, 9, a or b.
  return std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(WorkshopOutput, StagedTwiceGivesTwoOutputsThatBothOpenWithoutTakingTheFocus) {
  WorkshopDesk d;
  std::string first = d.stage("<p>same</p>");
  std::string second = d.stage("<p>same</p>");
  // Equal text still gets separate ids, so an id cannot be derived from the content.
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_lower_uuid_v4(first)) << first;
  EXPECT_TRUE(is_lower_uuid_v4(second)) << second;

  for (const std::string& id : {first, second}) {
    // Dropping the earlier records makes the first operation this window's creation, not something
    // left from the previous round.
    d.clear();
    EXPECT_EQ(d.ok("workshop_open_output", {{"id", id}}), Json(nullptr));
    const std::string label = "workshop-output-" + id;
    auto ops = d.backend().operations();
    // Must stop the test here, since front() and back() below need a non-empty list.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.front().op, "created");
    EXPECT_EQ(ops.front().label, label);
    const Json& made = ops.front().detail;
    EXPECT_EQ(made["url"], "zdz://localhost/workshop-output.html") << made.dump();
    EXPECT_EQ(made["title"], "Zideruduzu \u00b7 Workshop player output");
    EXPECT_EQ(made["width"], 1280);
    EXPECT_EQ(made["height"], 720);
    EXPECT_EQ(made["attributes"]["focus"], false);
    EXPECT_EQ(made["attributes"]["always_on_top"], false);
    // The id reaches the page through a script that runs before it. The test on window.top keeps
    // the channel out of embedded frames.
    EXPECT_EQ(made["init_scripts"],
              Json::array({"if(window===window.top)window.__workshopChannel='" + id + "';"}));
    // Creating the window unfocused is not the last step: the caller is focused explicitly
    // afterwards.
    EXPECT_EQ(ops.back().op, "focused");
    EXPECT_EQ(ops.back().label, "main");
    EXPECT_EQ(d.fetch("cvworkshop://localhost/" + id).body, "<p>same</p>");
  }
}

TEST(WorkshopOutput, OpeningAgainUnminimisesTheOneWindowAndFocusesTheCaller) {
  WorkshopDesk d;
  std::string id = d.stage("<p>x</p>");
  d.ok("workshop_open_output", {{"id", id}});
  const std::string label = "workshop-output-" + id;
  ASSERT_TRUE(desktop::Window(d.app(), label).minimize());
  d.clear();
  d.ok("workshop_open_output", {{"id", id}});
  // The exact list shows that nothing was created and that the output window itself was never
  // focused.
  EXPECT_EQ(d.all_ops(), (std::vector<std::string>{label + " unminimized", "main focused"}));
  auto labels = d.backend().window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 1);
}

TEST(WorkshopOutput, OnlyTheStagingWindowOpensOrReleases) {
  WorkshopDesk d;
  std::string id = d.stage("<p>mine</p>", "game-card");
  // Another window's id and an unknown id get the same sentence, so the answer does not reveal
  // whether the document exists.
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}, CallAs{"main"}),
            "Reopen the game card before opening its output.");
  EXPECT_EQ(d.error("workshop_open_output", {{"id", "not-staged"}}, CallAs{"game-card"}),
            "Reopen the game card before opening its output.");
  d.ok("workshop_open_output", {{"id", id}}, CallAs{"game-card"});
  d.clear();
  // A release by a window that is not the owner succeeds with null but does nothing, as does one
  // for an unknown id. The checks below show the window untouched and the document still served.
  EXPECT_EQ(d.ok("workshop_release", {{"id", id}}, CallAs{"main"}), Json(nullptr));
  EXPECT_EQ(d.ok("workshop_release", {{"id", "unknown"}}, CallAs{"main"}), Json(nullptr));
  EXPECT_TRUE(d.all_ops().empty());
  EXPECT_EQ(d.fetch("cvworkshop://localhost/" + id).status, 200);
}

TEST(WorkshopOutput, ReleaseByTheOwnerDestroysTheWindowAndForgetsTheDocument) {
  WorkshopDesk d;
  std::string id = d.stage("<p>bye</p>");
  d.ok("workshop_open_output", {{"id", id}});
  d.clear();
  EXPECT_EQ(d.ok("workshop_release", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(d.all_ops(), (std::vector<std::string>{"workshop-output-" + id + " destroyed"}));
  auto gone = d.fetch("cvworkshop://localhost/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers, kHeaders);
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "Reopen the game card before opening its output.");
}

TEST(WorkshopOutput, TheSchemeReadsThePathAsItStands) {
  WorkshopDesk d;
  std::string id = d.stage("<h1>card</h1>");
  // An empty document is a real entry: it answers 200 with an empty body, where a missing one
  // answers 404.
  std::string empty = d.stage("");
  struct Case {
    std::string uri;
    int status;
    std::string body;
  };
  // Leading slashes and the query are dropped, but a trailing slash stays part of the id and
  // misses. The %2D case replaces the hyphen at index 8 and also misses, because the path is not
  // percent-decoded.
  const std::vector<Case> cases = {
      {"cvworkshop://localhost/" + id, 200, "<h1>card</h1>"},
      {"cvworkshop://localhost//" + id, 200, "<h1>card</h1>"},
      {"cvworkshop://localhost/" + id + "?x=1&y", 200, "<h1>card</h1>"},
      {"cvworkshop://localhost/" + id + "/", 404, ""},
      {"cvworkshop://localhost/" + id.substr(0, 8) + "%2D" + id.substr(9), 404, ""},
      {"cvworkshop://localhost/", 404, ""},
      {"cvworkshop://localhost/" + empty, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = d.fetch(c.uri);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers, kHeaders);
  }
  // Serving does not consume the entry.
  EXPECT_EQ(d.fetch("cvworkshop://localhost/" + id).status, 200);
}

TEST(WorkshopOutput, APoisonedRegistryAnswersItsSentenceAndTheSchemeNotFound) {
  WorkshopDesk d;
  std::string id = d.stage("<p>x</p>");
  // Poisoned only after staging, so the id is a known one and the refusals below come from the
  // lock, not from a failed lookup.
  d.registry->mutex().poison();
  EXPECT_EQ(d.error("workshop_stage", {{"html", "<p>y</p>"}}), "Workshop storage unavailable");
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "Workshop storage unavailable");
  EXPECT_EQ(d.error("workshop_release", {{"id", id}}), "Workshop storage unavailable");
  auto r = d.fetch("cvworkshop://localhost/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, kHeaders);
}

TEST(WorkshopOutput, GateRefusalsAndWindowFailuresAreTheCommandsAnswer) {
  {
    DeskOptions blocked;
    // This mode blocks opening windows but not staging, so stage() still succeeds on this desk.
    blocked.recovery_mode = "preparing";
    WorkshopDesk d(std::make_shared<WorkshopRegistry>(), std::move(blocked));
    std::string id = d.stage("<p>x</p>");
    EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "Finish recovery before opening other windows.");
    EXPECT_FALSE(d.backend().window("workshop-output-" + id));
  }
  WorkshopDesk d;
  std::string id = d.stage("<p>x</p>");
  const std::string label = "workshop-output-" + id;
  // The entry outlives the failed creation: the next open uses the same id and gets as far as
  // focusing the caller.
  d.backend().inject_failure("create_window", "The window system said no.");
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "The window system said no.");
  EXPECT_FALSE(d.backend().window(label));

  // A focus that fails after the window was made leaves the window open.
  d.backend().inject_failure("focus", "Focus refused.", "main");
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "Focus refused.");
  EXPECT_TRUE(d.backend().window(label));

  // The window is open by now, so this open takes the path for an existing window, which begins
  // with unminimize.
  d.backend().inject_failure("unminimize", "No unminimize.", label);
  EXPECT_EQ(d.error("workshop_open_output", {{"id", id}}), "No unminimize.");

  // The entry goes before the window: a failed destroy still releases it.
  d.backend().inject_failure("destroy_window", "Destroy refused.", label);
  EXPECT_EQ(d.error("workshop_release", {{"id", id}}), "Destroy refused.");
  EXPECT_EQ(d.fetch("cvworkshop://localhost/" + id).status, 404);
  // The window is left open although its document is gone.
  EXPECT_TRUE(d.backend().window(label));
}

TEST(WorkshopOutput, MissingArgumentsAreTheArgumentError) {
  WorkshopDesk d;
  // No id or document is involved yet: the missing key is reported before the command's own checks
  // could answer.
  EXPECT_EQ(
      d.error("workshop_stage"),
      "invalid args `html` for command `workshop_stage`: command workshop_stage missing required key html");
  EXPECT_EQ(d.error("workshop_open_output"),
            "invalid args `id` for command `workshop_open_output`: command workshop_open_output missing "
            "required key id");
}

}  // namespace
}  // namespace zdz::windows
