// Cutting shows out of a library and putting them back, in memory: the protection rule,
// the image check, the cut, the restore, the ownership check and the bulk plan.

#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "recovery/messages.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::kScopes;
using testing::must;
using testing::parse_or_die;

using testing::library_of;

// Shows a, b and c cover three kinds of ownership. a owns m1, m4 and p1, b owns m2 and p2, and c
// has nothing but its GameSession row. m3 names no show and stays behind in each cut. p2 names b
// in game_session_id and a in session_id, and the tests below expect it to go with b. The expected
// id lists further down depend on these rows and their order.
const Library kLibrary = library_of(R"({
  "AppSettings": [{"id":"settings"}],
  "GameSession": [{"id":"a","title":"Quiz"},{"id":"b"},{"id":"c"}],
  "Message": [{"id":"m1","game_session_id":"a"},{"id":"m2","game_session_id":"b"},{"id":"m3"},{"id":"m4","game_session_id":"a"}],
  "PackPointsSession": [{"id":"p1","session_id":"a"},{"id":"p2","game_session_id":"b","session_id":"a"}],
  "Team": []
})");

// Keeps the row order, so comparing the result with a literal list checks the order as well as the
// membership. A row without an id makes at() throw.
Json ids_of(const Json& rows) {
  Json ids = Json::array();
  for (const auto& row : rows) ids.push_back(row.at("id"));
  return ids;
}

// The rows pin how differently each field is read. The id ignores case but not spaces, so
// "STARTER" is protected and " starter" is not, while the title is also trimmed. In
// starter_protected only false leaves the show free: null and "no" both protect it. session_kind
// must match exactly, and a row with no usable id is refused as well.
TEST(ShowArchive, ProtectedShows) {
  struct Case {
    std::string row;
    std::string_view expected;  // empty: may be archived
  };
  const std::vector<Case> cases = {
      {R"({"id":"show"})", ""},
      {R"({"id":"STARTER"})", kProtectedShow},
      {R"({"id":" starter"})", ""},
      {R"({"id":"s","starter_protected":null})", kProtectedShow},
      {R"({"id":"s","starter_protected":"no"})", kProtectedShow},
      {R"({"id":"s","starter_protected":true})", kProtectedShow},
      {R"({"id":"s","starter_protected":false})", ""},
      {R"({"id":"s","starter_role":"host"})", kProtectedShow},
      {R"({"id":"s","starter_role":""})", ""},
      {R"({"id":"s","session_kind":"freeplay"})", kProtectedShow},
      {R"({"id":"s","session_kind":"FreePlay"})", ""},
      {R"({"id":"s","title":"  Starter \t"})", kProtectedShow},
      {R"({"id":"s","name":"starter"})", kProtectedShow},
      {R"({"id":"s","show_code":"STARTER"})", kProtectedShow},
      {R"({"id":"s","title":"Starter show"})", ""},
      {R"({"title":"x"})", store::msg::kMissingRecordId},
      {R"({"id":""})", store::msg::kMissingRecordId},
  };
  for (const auto& c : cases) {
    auto rule = protected_show_rule(parse_or_die(c.row));
    if (c.expected.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not read from a
      // rule that passed.
      EXPECT_TRUE(rule) << c.row << ": " << rule.error();
    } else {
      EXPECT_EQ(rule.error(), c.expected) << c.row;
    }
  }
}

TEST(ShowArchive, ImageCheck) {
  struct Case {
    std::string name;
    Archive image;
    std::string_view expected;
  };
  // The show id and the records are given separately so that a case can make them disagree, as
  // "another show" does with show a and a lone row b.
  auto image = [](std::uint32_t version, std::string show, std::string_view records) {
    return Archive{version, std::move(show), library_of(records)};
  };
  // Each refused image departs from a good one in a single way, so the expected message can come
  // from one rule only. The AppSettings case holds an empty list: the presence of a global class
  // is enough for refusal, even with no rows in it.
  const std::vector<Case> cases = {
      {"own show with its rows",
       image(1, "a", R"({"GameSession":[{"id":"a"}],"Message":[{"id":"m1","game_session_id":"a"}]})"), ""},
      {"version 2", image(2, "a", R"({"GameSession":[{"id":"a"}]})"), kUnknownArchiveVersion},
      {"bad show id", image(1, "a b", R"({"GameSession":[{"id":"a b"}]})"),
       store::msg::kInvalidLogicalShowId},
      {"no GameSession", image(1, "a", R"({"Message":[]})"), kMissingArchivedShow},
      {"two shows", image(1, "a", R"({"GameSession":[{"id":"a"},{"id":"b"}]})"), kArchiveOwnShowOnly},
      {"another show", image(1, "a", R"({"GameSession":[{"id":"b"}]})"), kArchiveOwnShowOnly},
      {"a row of another show",
       image(1, "a", R"({"GameSession":[{"id":"a"}],"Message":[{"id":"m2","game_session_id":"b"}]})"),
       kArchiveUnrelatedRecords},
      {"a show-less row", image(1, "a", R"({"GameSession":[{"id":"a"}],"Message":[{"id":"m3"}]})"),
       kArchiveUnrelatedRecords},
      {"a global class", image(1, "a", R"({"GameSession":[{"id":"a"}],"AppSettings":[]})"),
       kArchiveUnrelatedRecords},
      {"an unknown class", image(1, "a", R"({"GameSession":[{"id":"a"}],"Nope":[]})"), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_archive_image(c.image, kScopes);
    // This case has to be picked out before the empty-text test, because its empty expected text
    // would otherwise mean that the image must pass. Only the refusal is checked, not its wording.
    if (c.name == "an unknown class") {
      EXPECT_FALSE(checked) << c.name;  // the planner's refusal
    } else if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.expected) << c.name;
    }
  }
  // The archivable check adds the protection rule to the image check. This image holds just its
  // own show's row, so the show id is the reason for the refusal.
  EXPECT_EQ(
      check_archivable_image(image(1, "starter", R"({"GameSession":[{"id":"starter"}]})"), kScopes).error(),
      kProtectedShow);
}

TEST(ShowArchive, CutAndRestore) {
  const Library original = kLibrary;
  auto cut = must(archive_show(kLibrary, kScopes, "a"));
  EXPECT_TRUE(libraries_equal(kLibrary, original));  // the library passed in is untouched
  EXPECT_EQ(ids_of(cut.image.records.at("Message")), parse_or_die(R"(["m1","m4"])"));
  // p2 is left out although its session_id is a, because its game_session_id b decides.
  EXPECT_EQ(ids_of(cut.image.records.at("PackPointsSession")), parse_or_die(R"(["p1"])"));
  // A class in which the show has no rows is absent from the image rather than present as an empty
  // list.
  EXPECT_FALSE(cut.image.records.count("Team"));
  EXPECT_EQ(ids_of(cut.remaining.at("Message")), parse_or_die(R"(["m2","m3"])"));
  EXPECT_EQ(ids_of(cut.remaining.at("GameSession")), parse_or_die(R"(["b","c"])"));

  // Back at the end of each class; cut again, the same image.
  auto merged = must(restore_show_into_library(cut.remaining, kScopes, cut.image));
  EXPECT_EQ(ids_of(merged.at("Message")), parse_or_die(R"(["m2","m3","m1","m4"])"));
  EXPECT_EQ(ids_of(merged.at("GameSession")), parse_or_die(R"(["b","c","a"])"));
  // Restoring moved m1 and m4 behind m2 and m3 but kept their order relative to each other, so a
  // second cut collects the same rows.
  EXPECT_TRUE(archive_image_equals(must(archive_show(merged, kScopes, "a")).image, cut.image));

  // A show with nothing but its GameSession row.
  auto bare = must(archive_show(kLibrary, kScopes, "c"));
  EXPECT_EQ(bare.image.records.size(), 1u);
  // Classes without rows of c must come through unchanged, including Team, which stays in the
  // remaining library as an empty list.
  for (const auto& [entity, rows] : kLibrary) {
    if (entity != "GameSession") {
      EXPECT_TRUE(json::equal(bare.remaining.at(entity), rows)) << entity;
    }
  }

  // Two different refusals: here the library has a GameSession class without the id, while in the
  // next check the class itself is missing.
  EXPECT_EQ(archive_show(kLibrary, kScopes, "zz").error(), kShowNotInLibrary);
  EXPECT_EQ(archive_show(library_of(R"({"Team":[]})"), kScopes, "a").error(), kShowLibraryUnavailable);
  // Show a is still in kLibrary, so its GameSession row would collide. m1 and m4 would collide
  // too, but the message names GameSession.
  EXPECT_EQ(restore_show_into_library(kLibrary, kScopes, cut.image).error(),
            fmt::format(kRestoreWouldOverwrite, "GameSession"));

  // Rows without a string id stay whatever the set holds.
  const Json rows = parse_or_die(R"([{"id":"x"},{"id":1},{"n":2},"text",{"id":"y"}])");
  // The set holds the text "1" and the row holds the number 1, so they do not match and only x is
  // removed.
  EXPECT_TRUE(json::equal(remove_rows_by_id(rows, {"x", "1"}),
                          parse_or_die(R"([{"id":1},{"n":2},"text",{"id":"y"}])")));
  EXPECT_EQ(collect_record_ids(parse_or_die(R"([{"id":"x"},{"id":"x"}])")).error(), kDuplicateArchiveRecord);
}

TEST(ShowArchive, OwnershipOfArchiveAndRestore) {
  // The last argument of check_restore_ownership picks the direction: false checks a planned cut
  // against the current library and returns what remains, true checks a restore and returns the
  // merged library.
  auto cut = must(archive_show(kLibrary, kScopes, "a"));
  // Archiving checks that the show is still what was planned.
  EXPECT_TRUE(
      libraries_equal(must(check_restore_ownership(kLibrary, kScopes, cut.image, false)), cut.remaining));
  // The edit touches m1, a row of show a. Its id and owner stay the same, so the check has to
  // compare row contents and not just ids.
  Library edited = kLibrary;
  edited["Message"][0]["text"] = "changed";
  EXPECT_EQ(check_restore_ownership(edited, kScopes, cut.image, false).error(), kShowChangedBeforeArchive);

  // Restoring refuses to draw rows made meanwhile into the show, and changes nothing.
  auto restored = must(check_restore_ownership(cut.remaining, kScopes, cut.image, true));
  EXPECT_EQ(ids_of(restored.at("Message")), parse_or_die(R"(["m2","m3","m1","m4"])"));
  // t9 names show a while a is out of the library. Putting a back would make t9 its row although
  // the image never held it.
  Library grown = cut.remaining;
  grown["Team"].push_back(parse_or_die(R"({"id":"t9","game_session_id":"a"})"));
  const Library kept = grown;
  EXPECT_EQ(check_restore_ownership(grown, kScopes, cut.image, true).error(), kRestoreChangesOwnership);
  EXPECT_TRUE(libraries_equal(grown, kept));

  // Protection applies when restoring too, even for an image that holds only its own show.
  Archive starter{1, "starter", library_of(R"({"GameSession":[{"id":"starter"}]})")};
  EXPECT_EQ(check_restore_ownership(cut.remaining, kScopes, starter, true).error(), kProtectedShow);
}

TEST(ShowArchive, PlanOfSeveralShows) {
  auto planned = must(plan_show_archives(kLibrary, kScopes, {"b", "a"}));
  ASSERT_EQ(planned.images.size(), 2u);
  EXPECT_EQ(planned.images[0].show_id, "b");  // the chosen order, not the id order
  EXPECT_EQ(planned.images[1].show_id, "a");
  EXPECT_EQ(ids_of(planned.remaining.at("GameSession")), parse_or_die(R"(["c"])"));
  EXPECT_EQ(ids_of(planned.remaining.at("Message")), parse_or_die(R"(["m3"])"));
  EXPECT_EQ(ids_of(planned.images[0].records.at("PackPointsSession")), parse_or_die(R"(["p2"])"));
  // Each image must equal the one cut alone from the full library, so earlier cuts in a plan do
  // not alter later images.
  for (const auto& image : planned.images)
    EXPECT_TRUE(archive_image_equals(image, must(archive_show(kLibrary, kScopes, image.show_id)).image))
        << image.show_id;

  EXPECT_EQ(plan_show_archives(kLibrary, kScopes, {}).error(), kChooseEachShowOnce);
  EXPECT_EQ(plan_show_archives(kLibrary, kScopes, {"a", "a"}).error(), kChooseEachShowOnce);
  // Ids are compared with their case here, unlike in the protection rule, so "A" is not a repeat
  // of "a" but a show the library lacks.
  EXPECT_EQ(plan_show_archives(kLibrary, kScopes, {"a", "A"}).error(), kShowNotInLibrary);  // another show
  // The protection rule is its callers'.
  Library with_starter = kLibrary;
  with_starter["GameSession"].push_back(parse_or_die(R"({"id":"starter"})"));
  EXPECT_TRUE(plan_show_archives(with_starter, kScopes, {"starter"}));
}

}  // namespace
}  // namespace zdz::recovery
