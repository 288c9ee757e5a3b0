// The start-up report as the front end reads it, the stamp and record formats of the
// verified-files record, and the clearing of warnings by media registration.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "core/json.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_app.hpp"
#include "shell/startup_internal.hpp"

namespace zdz::shell {
namespace {

// The comparison is on the written text, so key order counts as well as the values. An error or
// repair entity that is not set is written as null, not left out, so the reader finds the same
// eight keys in a report that has nothing to tell.
TEST(StartupReport, InitialReportHasEveryKeyInOrderWithNulls) {
  EXPECT_EQ(json::write_compact(startup_report_json(startup_report_default())),
            R"({"phase":"idle","detail":"Waiting to prepare this computer","checked":0,"total":0,"bytes":0,)"
            R"("error":null,"warnings":[],"repairEntity":null})");
}

TEST(StartupReport, FilledReportKeepsDeclaredOrderAndLargeCounters) {
  StartupReport report;
  report.phase = StartupPhase::kError;
  report.detail = "Checking saved data: Team";
  report.checked = 3;
  report.total = 120;
  // This is 2^64 - 1, the largest value the counter holds. A writer that went through a signed
  // number or a double would print -1 or a rounded figure, and the text below would not match.
  report.bytes = 18446744073709551615ULL;
  report.error = "Saved data x is unreadable: y.";
  report.repair_entity = "Team";
  StartupWarning warning;
  // `file` is set here but does not show up in the expected text: a warning is written with path,
  // name and message only.
  warning.file = "/m/Themes/a.mp4";
  warning.path = "/m/Themes/a.mp4";
  warning.name = "a.mp4";
  warning.message = std::string(kFileEmptyOrUnavailable);
  report.warnings.push_back(warning);
  EXPECT_EQ(json::write_compact(report.to_json()),
            R"({"phase":"error","detail":"Checking saved data: Team","checked":3,"total":120,)"
            R"("bytes":18446744073709551615,"error":"Saved data x is unreadable: y.","warnings":[)"
            R"({"path":"/m/Themes/a.mp4","name":"a.mp4","message":"This file is empty or unavailable. )"
            R"(Download it or upload a replacement before playing this cue."}],"repairEntity":"Team"})");
}

TEST(StartupReport, PhaseTexts) {
  EXPECT_EQ(startup_phase_text(StartupPhase::kIdle), "idle");
  EXPECT_EQ(startup_phase_text(StartupPhase::kPreparing), "preparing");
  EXPECT_EQ(startup_phase_text(StartupPhase::kReady), "ready");
  EXPECT_EQ(startup_phase_text(StartupPhase::kError), "error");
}

// Once the lock is poisoned, a read answers a fixed sentence and an update answers false.
TEST(StartupState, PoisonedLockRefusesReadsAndDropsUpdates) {
  auto state = new_startup_state();
  ASSERT_TRUE(read_startup_report(*state));
  state->poison_for_test();
  auto read = read_startup_report(*state);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Startup check is unavailable");
  // The flag shows that the callback itself is skipped, not merely that its result is reported as
  // failed.
  bool ran = false;
  EXPECT_FALSE(state->update([&](StartupReport&) { ran = true; }));
  EXPECT_FALSE(ran);
  // Clearing warnings never fails, even then.
  clear_startup_warnings(*state, "/m/a.mp4");
}

TEST(StartupState, ClearingWarningsComparesPathsByComponent) {
  StartupState state;
  add_startup_warning(state, "/m/Themes/a.mp4", "one");
  add_startup_warning(state, "/m/Themes/b.mp4", "two");
  add_startup_warning(state, "/m/Themes/a.mp4", "three");
  // This path begins with the text of a.mp4 but its last component differs, so a comparison by
  // text prefix would wrongly clear it too.
  add_startup_warning(state, "/m/Themes/a.mp4.old", "four");

  clear_startup_warnings(state, "/m//Themes/a.mp4");  // same components, other spelling
  auto report = state.read();
  ASSERT_TRUE(report);
  // Of the four warnings, "one" and "three" belong to the cleared file and both go; "two" and
  // "four" stay in the order they were added.
  ASSERT_EQ(report->warnings.size(), 2u);
  EXPECT_EQ(report->warnings[0].message, "two");
  EXPECT_EQ(report->warnings[1].message, "four");

  clear_startup_warnings(state, "/m/Themes");  // a folder is not its files
  EXPECT_EQ(state.read()->warnings.size(), 2u);
}

// The answers rank as follows: an unreadable state or a warning for the file makes it unusable,
// then the ready phase makes it usable, and before that a file without a warning is undecided.
TEST(StartupState, MediaFileVerdictFollowsWarningsPhaseAndLock) {
  using Verdict = media::StartupWarnings::Verdict;
  auto state = new_startup_state();
  auto warnings = media_startup_warnings(state);
  add_startup_warning(*state, "/m/Themes/a.mp4", "one");
  // The phase is still idle here, so having no warning proves nothing yet about b.mp4.
  EXPECT_EQ(warnings->media_file_verdict("/m/Themes/b.mp4"), Verdict::kUndecided);
  EXPECT_EQ(warnings->media_file_verdict("/m//Themes/a.mp4"), Verdict::kUnusable);
  state->update([](StartupReport& report) { report.phase = StartupPhase::kReady; });
  EXPECT_EQ(warnings->media_file_verdict("/m/Themes/b.mp4"), Verdict::kUsable);
  EXPECT_EQ(warnings->media_file_verdict("/m/Themes/a.mp4"), Verdict::kUnusable)
      << "a warning outweighs ready";
  state->poison_for_test();
  // The same file was usable a moment ago; with the lock poisoned the state cannot be read, and
  // the answer falls to unusable, not back to undecided.
  EXPECT_EQ(warnings->media_file_verdict("/m/Themes/b.mp4"), Verdict::kUnusable);
}

TEST(StartupState, WarningNamesTheFileAndShowsBadBytesAsReplacement) {
  StartupState state;
  // The byte 0xFF cannot occur in UTF-8. The path and name meant for display carry U+FFFD (EF BF
  // BD) in its place, so that the report can be written as JSON.
  add_startup_warning(state, std::string("/m/clip-\xff.mp4"), "bad");
  add_startup_warning(state, "/", "root");
  auto report = state.read();
  ASSERT_EQ(report->warnings.size(), 2u);
  EXPECT_EQ(report->warnings[0].path, "/m/clip-\xEF\xBF\xBD.mp4");
  EXPECT_EQ(report->warnings[0].name, "clip-\xEF\xBF\xBD.mp4");
  // The root path has no last component, which leaves the name empty.
  EXPECT_EQ(report->warnings[1].name, "");
  // The original bytes still identify the file for clearing.
  clear_startup_warnings(state, std::string("/m/clip-\xff.mp4"));
  // Only the warning for "/" is left. Had the replaced text been used for matching, the raw path
  // would have found nothing to clear.
  EXPECT_EQ(state.read()->warnings.size(), 1u);
}

// A stamp is size, whole seconds and nanoseconds joined by colons, without padding: size 1 at time
// zero gives "1:0:0". A time before 1970 gives no stamp at all.
TEST(VerifiedFiles, StampFormat) {
  struct Case {
    std::uint64_t size;
    std::time_t seconds;
    long nanoseconds;
    std::optional<std::string> stamp;
  };
  const Case cases[] = {
      {1234, 1700000000, 123456700, "1234:1700000000:123456700"},
      {1, 0, 0, "1:0:0"},
      {18446744073709551615ULL, 4102444800, 999999999, "18446744073709551615:4102444800:999999999"},
      {10, -1, 500000000, std::nullopt},  // half a second before 1970
      {10, -86400, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    struct timespec at {};
    at.tv_sec = c.seconds;
    at.tv_nsec = c.nanoseconds;
    EXPECT_EQ(media_file_stamp(c.size, at), c.stamp) << c.seconds;
  }
  EXPECT_EQ(verified_files_record_name("0.2.496"), "startup-files-0.2.496.json");
}

// One value that is not a string refuses the whole record; it is not skipped while the others are
// kept. An empty object is a valid record with no entries, which differs from a refusal.
TEST(VerifiedFiles, RecordReadsOnlyAnObjectOfStrings) {
  struct Case {
    const char* text;
    bool valid;
    std::size_t entries;
  };
  const Case cases[] = {
      {R"({"/m/a.mp4":"1:2:3","/m/b.mp4":"4:5:6"})", true, 2},
      {" \n\t{}\r\n ", true, 0},
      {R"(  {"/m/a.mp4":"1:2:3"}  )", true, 1},
      {R"({"/m/a.mp4":5})", false, 0},
      {R"({"/m/a.mp4":"1:2:3","/m/b.mp4":null})", false, 0},
      {R"(["/m/a.mp4"])", false, 0},
      {R"("text")", false, 0},
      {R"({"/m/a.mp4":"1:2:3"} {})", false, 0},
      {R"({"/m/a.mp4":"1:2:3")", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    auto entries = read_verified_files(c.text);
    EXPECT_EQ(entries.has_value(), c.valid) << c.text;
    if (entries) {
      EXPECT_EQ(entries->size(), c.entries) << c.text;
    }
  }
}

// The record reader takes the record as the JSON reader does: the same entries, the
// same refusals, whatever the bytes (escapes, raw UTF-8, a byte-order mark, repeats).
TEST(VerifiedFiles, RecordReaderAgreesWithTheJsonReader) {
  // The reference answer, built the plain way: parse everything, then refuse anything but an
  // object whose values are all strings. The texts below carry no expected result of their own.
  auto by_json = [](std::string_view text) -> std::optional<VerifiedFiles> {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    VerifiedFiles entries;
    for (const auto& [key, value] : parsed->items()) {
      if (!value.is_string()) return std::nullopt;
      entries[key] = value.get<std::string>();
    }
    return entries;
  };
  const std::string texts[] = {
      R"({"/m/a.mp4":"1:2:3","/m/b.mp4":"4:5:6"})",
      R"({ "/m/a.mp4" : "1:2:3" , "/m/b.mp4":"4:5:6" })",
      R"({"/m/a.mp4":"1:2:3","/m/a.mp4":"7:8:9"})",
      R"({"/m/\"q\".mp4":"1:2:3","/m/\u00e9.mp4":"4:5:6","\/m":"x"})",
      "{\"/m/\xC3\xA9t\xC3\xA9.mp4\":\"1:2:3\"}",
      "{\"/m/\xFF.mp4\":\"1:2:3\"}",
      "{\"/m/\xC3.mp4\":\"1:2:3\"}",
      "{\"/m/a\x01.mp4\":\"1:2:3\"}",
      "\xEF\xBB\xBF{\"/m/a.mp4\":\"1:2:3\"}",
      R"({"":""})",
      R"({"/m/a.mp4":"1:2:3",})",
      R"({"/m/a.mp4" "1:2:3"})",
      R"({"/m/a.mp4":{"x":"y"}})",
      R"({"/m/a.mp4":["1:2:3"]})",
      R"({"/m/a.mp4":"1:2:3"}x)",
      R"({"/m/a.mp4":"1:2:3)",
      "{}",
      "{",
      "",
  };
  // Two refusals compare equal, but a refusal and an empty record do not, so "{}" and "" are told
  // apart.
  for (const auto& text : texts) EXPECT_EQ(read_verified_files(text), by_json(text)) << text;
}

// The stage checks files in the order `fs::path` gives them, found on the bytes.
TEST(VerifiedFiles, MediaPathOrderIsThePathOrder) {
  // Space, '-' and '.' sort below '/' as bytes and the others above it, which is where byte order
  // and order by component part ways. The lone 0xC3 is negative where char is signed.
  const char pieces[] = {'a', 'b', ' ', '-', '.', '0', '~', '\xC3'};
  // The fixed seed gives the same paths on every run, so a failure can be repeated.
  std::mt19937 rng(31);
  auto name = [&] {
    std::string out;
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) out += pieces[rng() % sizeof pieces];
    return out;
  };
  std::vector<fs::path> paths;
  for (int i = 0; i < 300; ++i) {
    fs::path p = "/media";
    for (int depth = 1 + static_cast<int>(rng() % 3); depth > 0; --depth) p /= name();
    paths.push_back(p);
  }
  // Chosen cases beside the random ones. As plain bytes "/media/a b/c" comes before "/media/a/b",
  // since a space is less than '/'. By component "a" comes before "a b", so the order is the
  // reverse.
  paths.emplace_back("/media/a");
  paths.emplace_back("/media/a b");
  paths.emplace_back("/media/a/b");
  paths.emplace_back("/media/a b/c");
  paths.emplace_back("/media/a-b/c");
  // All 305 paths are compared with each other in both directions, and with themselves, where
  // neither may come first.
  for (const auto& a : paths)
    for (const auto& b : paths) ASSERT_EQ(media_path_before(a.native(), b.native()), a < b) << a << " " << b;
}

TEST(VerifiedFiles, RecordTextIsCompactAndReadsBack) {
  // The first name holds quotes and UTF-8 text, so it survives the round trip only if writer and
  // reader agree on escaping.
  VerifiedFiles entries{{"/m/Themes/\xC3\xA9t\xC3\xA9 \"x\".mp4", "12:1700000000:5"}, {"/m/b.png", "3:4:5"}};
  std::string text = verified_files_json(entries);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // No name or stamp here has a colon followed by a space, so finding one would mean spacing added
  // between key and value.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(read_verified_files(text), entries);
  EXPECT_EQ(verified_files_json({}), "{}");
}

}  // namespace
}  // namespace zdz::shell
