// The show management operations over a real partitioned store with a migrated retry
// journal: the records' reading rules, the owner rule, and the refusals of the single
// action and of the bulk archive, each before anything is written.

#include "recovery/show_management.hpp"
#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "local_store/local_store.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::must;
using testing::parse_or_die;
using testing::tree;

// For u1 the choices are the completed s1 and s2, and the library adds the draft s3; the starter
// and u2's s4 are counted as staying. s1 is owned through owner_user_id and the others through
// created_by_id, so both keys are exercised.
const std::map<std::string, std::string> kRows{
    {"GameSession",
     R"([{"id":"s1","owner_user_id":"u1","status":"completed","title":"Quiz","updated_date":"d1"},)"
     R"({"id":"s2","created_by_id":"u1","status":"completed"},)"
     R"({"id":"starter","created_by_id":"u1","status":"completed"},)"
     R"({"id":"s3","created_by_id":"u1","status":"draft"},)"
     R"({"id":"s4","created_by_id":"u2","status":"completed"}])"},
    {"Team", R"([{"id":"t1","game_session_id":"s1"},{"id":"t2","game_session_id":"s2"}])"},
};

struct Desk {
  ArchiveDesk desk{local_store::entity_scope_table(), kRows};
  ScopeTable scopes = local_store::entity_scope_table();

  std::vector<Choice> choices(std::string_view owner = "u1") {
    return must(list_show_choices(desk.env(), desk.root(), scopes, owner));
  }
  ShowLibrary library(std::string_view owner = "u1") {
    return must(list_show_library(desk.env(), desk.root(), scopes, owner));
  }
  Result<std::string> act(const Choice& selection, std::string_view operation,
                          std::string_view owner = "u1") {
    return archive_maintenance_action(desk.env(), desk.root(), owner, selection, operation);
  }
  Result<std::uint64_t> archive_all(const std::vector<LibraryShow>& reviewed,
                                    const std::vector<std::string>& keep) {
    return archive_all_shows(desk.env(), desk.root(), "u1", reviewed, keep);
  }
  // Replaces the whole class, so a test edits a copy from sessions() and writes it all back. This
  // plays a change made elsewhere between the review and the action.
  void replace_sessions(const Json& rows) {
    must(store::replace_class_rows(desk.env(), desk.root(), "GameSession", store::EntityScope::global, rows));
  }
  Json sessions() { return desk.library().at("GameSession"); }
  // Everything beside the store that a refused action must leave as it was.
  std::map<std::string, std::string> everything() { return tree(desk.data()); }
};

// A success gives a text that none of the expected messages equals, so an action accepted by
// mistake shows as a plain mismatch, and error() is not read from a result that holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

TEST(ShowRecords, ReadByExactlyTheirKeysOrAsAFullArray) {
  // The parser has to let a repeated key through here: must() takes its result, so the duplicate
  // refusal expected below has to come from read_json.
  auto read_choice = [](std::string_view text) {
    auto parsed = must(json::parse_reporting_duplicates(text));
    return Choice::read_json(json::Source(parsed));
  };
  const Choice live{"s1", "Quiz", std::nullopt, "f"};
  EXPECT_EQ(must(read_choice(R"({"show_id":"s1","title":"Quiz","fingerprint":"f"})")), live);
  EXPECT_EQ(must(read_choice(R"({"show_id":"s1","title":"Quiz","archive_id":null,"fingerprint":"f"})")),
            live);
  // In the array form the position names the field, so the archive id cannot be left out: three
  // elements are an invalid length, while the object form without archive_id reads as a show with
  // no archive.
  EXPECT_EQ(must(read_choice(R"(["s1","Quiz","a","f"])")), (Choice{"s1", "Quiz", "a", "f"}));
  EXPECT_EQ(json::write_compact(live.to_json()),
            R"({"show_id":"s1","title":"Quiz","archive_id":null,"fingerprint":"f"})");
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"show_id":"s1","title":"Quiz","fingerprint":"f","extra":1})", "unknown field `extra`"},
           {R"({"show_id":"s1","show_id":"s2","title":"Quiz","fingerprint":"f"})",
            "duplicate field `show_id`"},
           {R"({"show_id":"s1","title":"Quiz"})", "missing field `fingerprint`"},
           {R"({"show_id":"s1","title":5,"fingerprint":"f"})",
            "invalid type: integer `5`, expected a string"},
           {R"(["s1","Quiz","f"])", "invalid length 3"},
           {R"(["s1","Quiz",null,"f","x"])", "invalid length 5"},
       }) {
    // rfind with position 0 asks whether the error starts with the expected words; whatever
    // follows them is not pinned.
    EXPECT_EQ(error_of(read_choice(c.text)).rfind(c.error, 0), 0u)
        << c.text << ": " << error_of(read_choice(c.text));
  }

  auto read_show = [](std::string_view text) {
    auto parsed = must(json::parse_reporting_duplicates(text));
    return LibraryShow::read_json(json::Source(parsed));
  };
  EXPECT_EQ(must(read_show(R"(["s1","Quiz","draft","","f"])")),
            (LibraryShow{"s1", "Quiz", "draft", "", "f"}));
  EXPECT_EQ(error_of(read_show(R"(["s1","Quiz","draft","f"])")).rfind("invalid length 4", 0), 0u);
  EXPECT_EQ(
      error_of(read_show(R"({"show_id":"s1","title":"Q","status":"","updated":"","fingerprint":"f","x":1})"))
          .rfind("unknown field `x`", 0),
      0u);
}

TEST(ShowRecords, OwnerMatching) {
  struct Case {
    std::string_view row;
    std::string_view owner;
    bool belongs;
  };
  // owner_user_id decides as soon as the key is there, even as null or 7; created_by_id counts
  // only when it is absent. The owner is compared untrimmed, so " u1" does not match u1, and a
  // blank owner matches nothing, including a row with the same blank. The second of the blanks is
  // U+3000, written for the owner as its three UTF-8 bytes.
  for (const Case& c : std::vector<Case>{
           {R"({"owner_user_id":"u1"})", "u1", true},
           {R"({"created_by_id":"u1"})", "u1", true},
           {R"({"owner_user_id":null,"created_by_id":"u1"})", "u1", false},
           {R"({"owner_user_id":7,"created_by_id":"u1"})", "u1", false},
           {R"({"owner_user_id":"u2","created_by_id":"u1"})", "u1", false},
           {R"({"created_by_id":"u1"})", " u1", false},
           {R"({"created_by_id":" "})", " ", false},
           {R"({"created_by_id":"\u3000"})", "\xe3\x80\x80", false},
           {R"(["u1"])", "u1", false},
       }) {
    EXPECT_EQ(row_belongs_to(parse_or_die(c.row), c.owner), c.belongs) << c.row << " / '" << c.owner << "'";
  }
}

TEST(ShowManagement, AListedShowWithoutAnIdFailsTheListingAndABlankOwnerListsNothing) {
  Desk d;
  EXPECT_TRUE(d.choices("   ").empty());
  EXPECT_EQ(error_of(list_show_library(d.desk.env(), d.desk.root(), d.scopes, " ")), kSignInFirst);
  EXPECT_EQ(d.library().staying, 2u);  // another owner's show and the starter

  Json rows = d.sessions();
  // A number does not count as an id. The row is owned by u1 and completed, so it passes the
  // filters of both listings and reaches the id rule; one bad row fails the whole listing and is
  // not skipped.
  rows.push_back(parse_or_die(R"({"id":5,"created_by_id":"u1","status":"completed"})"));
  d.replace_sessions(rows);
  EXPECT_EQ(error_of(list_show_choices(d.desk.env(), d.desk.root(), d.scopes, "u1")),
            store::msg::kMissingRecordId);
  EXPECT_EQ(error_of(list_show_library(d.desk.env(), d.desk.root(), d.scopes, "u1")),
            store::msg::kMissingRecordId);
  EXPECT_TRUE(d.choices("u2").size() == 1) << "another owner's rows do not reach the id rule";
}

TEST(ShowManagement, TheSingleActionRefusesWhatTheProducerDidNotReviewBeforeWritingAnything) {
  Desk d;
  const Choice s1 = d.choices()[0];
  const auto before = d.everything();
  struct Case {
    std::string name;
    Choice selection;
    std::string operation;
    std::string_view error;
  };
  Choice other_title = s1;
  other_title.title = "Other";
  Choice with_archive = s1;
  // A fresh id that no listing has given out, so the selection differs from s1 in this field
  // alone.
  with_archive.archive_id = new_uuid_v4_text();
  for (const Case& c : std::vector<Case>{
           {"changed title", other_title, "archive", kShowOrAccountChanged},
           {"archive id not listed", with_archive, "restore", kShowOrAccountChanged},
           {"restore of a live show", s1, "restore", kInvalidMaintenanceAction},
           {"capitalised", s1, "Archive", kInvalidMaintenanceAction},
           {"unknown", s1, "move", kInvalidMaintenanceAction},
       }) {
    EXPECT_EQ(error_of(d.act(c.selection, c.operation)), c.error) << c.name;
  }
  // The same untouched selection under another account: s1 is not among the shows of u2.
  EXPECT_EQ(error_of(d.act(s1, "archive", "u2")), kShowOrAccountChanged);
  EXPECT_EQ(d.everything(), before);

  // An edit of only the show's date since the review.
  Json rows = d.sessions();
  // The selection carries no date, so id and title still match; the refusal has to come from the
  // fingerprint, which covers this field.
  rows[0]["updated_date"] = "d2";
  d.replace_sessions(rows);
  EXPECT_EQ(error_of(d.act(s1, "archive")), kShowOrAccountChanged);
  // Putting d1 back makes s1 valid again. Without it the next check would be refused as a changed
  // show and say nothing about the pending file.
  rows[0]["updated_date"] = "d1";
  d.replace_sessions(rows);

  // A pending transaction is finished first, before any file is written.
  testing::put(d.desk.pending(), "{}");
  // Taken with the pending file in place, so the comparison also shows that the refused action
  // neither removed nor rewrote it.
  const auto with_pending = d.everything();
  EXPECT_EQ(error_of(d.act(s1, "archive")), store::msg::kFinishArchiveRecovery);
  EXPECT_EQ(d.everything(), with_pending);
}

TEST(ShowManagement, ADeletionIsNeverOfferedButBlocksTheSameShowAgain) {
  Desk d;
  const Choice s1 = d.choices()[0];
  const std::string id = must(d.act(s1, "delete"));
  const Intent receipt = must(read_archive_intent(
      files::real_file_ops(),
      d.desk.data() / (std::string(kArchiveFolderPrefix) + id) / std::string(kCompletedReceiptFile)));
  EXPECT_EQ(receipt.version, 3u);
  EXPECT_FALSE(receipt.restoring);
  // An archived s1 would be listed again with its archive id; after a deletion s2 alone is left.
  const std::vector<Choice> after = d.choices();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].show_id, "s2");

  // The same show comes back by other means: it cannot be archived or deleted again.
  Json rows = d.sessions();
  rows.push_back(parse_or_die(R"({"id":"s1","owner_user_id":"u1","status":"completed"})"));
  d.replace_sessions(rows);
  const Choice again = d.choices().back();
  ASSERT_EQ(again.show_id, "s1");
  const auto before = d.everything();
  EXPECT_EQ(error_of(d.act(again, "archive")), kShowAlreadyArchived);
  EXPECT_EQ(error_of(d.act(again, "delete")), kShowAlreadyArchived);
  const auto library = d.library();
  // Keeping s2 leaves s3 and the returned s1 to archive. The one blocked show refuses the whole
  // call: the comparison below finds s3 unmoved as well.
  EXPECT_EQ(error_of(d.archive_all(library.shows, {"s2"})), kChosenShowAlreadyArchived);
  EXPECT_EQ(d.everything(), before);
}

TEST(ShowManagement, ArchiveAllRefusesAChangedReviewAndANothingToArchive) {
  Desk d;
  const std::vector<LibraryShow> shows = d.library().shows;
  ASSERT_EQ(shows.size(), 3u);  // s1, s2 and the draft s3
  const auto before = d.everything();
  std::vector<LibraryShow> reordered = {shows[1], shows[0], shows[2]};
  std::vector<LibraryShow> fewer = {shows[0], shows[1]};
  struct Case {
    std::string name;
    std::vector<LibraryShow> reviewed;
    std::vector<std::string> keep;
    std::string_view error;
  };
  // The review is compared as a sequence, so the same shows in another order or with one missing
  // are refused. s4 exists but belongs to u2, so it is not in the review. In the last case four
  // keep ids name three shows, which leaves nothing to archive.
  for (const Case& c : std::vector<Case>{
           {"other order", reordered, {}, kShowsChanged},
           {"a show left out", fewer, {}, kShowsChanged},
           {"keep names an unlisted show", shows, {"s4"}, kShowsChanged},
           {"keep without a review", {}, {"s1"}, kShowsChanged},
           {"all kept", shows, {"s1", "s2", "s3", "s1"}, kEveryShowKept},
       }) {
    EXPECT_EQ(error_of(d.archive_all(c.reviewed, c.keep)), c.error) << c.name;
  }
  EXPECT_EQ(d.everything(), before);

  // The repeated keep id collapses; the protected starter stays whatever is chosen.
  EXPECT_EQ(must(d.archive_all(shows, {"s2", "s2"})), 2u);
  std::vector<std::string> left;
  for (const auto& row : d.sessions()) left.push_back(row["id"].get<std::string>());
  EXPECT_EQ(left, (std::vector<std::string>{"s2", "starter", "s4"}));

  Desk empty_owner;
  // An empty review equals the empty listing of this owner, so it passes the change check and
  // fails on having nothing to archive.
  EXPECT_EQ(error_of(archive_all_shows(empty_owner.desk.env(), empty_owner.desk.root(), "nobody", {}, {})),
            kEveryShowKept);
}

}  // namespace
}  // namespace zdz::recovery
