// The active layout file: its exact written form, the read rules and their complaints,
// and the fingerprint text and digest.

#include "store/layout.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "partition_test_support.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::put;
using ptest::TempDir;

// The fixed prefix followed by a canonical UUID, without JSON quotes; the tests that build JSON by
// hand add those themselves.
constexpr const char* kBackup = "local-first-before-split-0f8fad5b-d9cb-469f-a165-70867728950e";

// Leaves version and state at their defaults, which the written form shows as 2 and "active". The
// names are given out of order on purpose: the set sorts them, so GameSession is written before
// Team.
ActiveLayout sample_layout() {
  ActiveLayout layout;
  layout.backup_folder = kBackup;
  layout.initial_entities = {"Team", "GameSession"};
  return layout;
}

TEST(ActiveLayout, WrittenFormIsExactPrettyJsonInTableOrder) {
  auto bytes = serialize_active_layout(sample_layout());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"version\": 2,\n"
            "  \"state\": \"active\",\n"
            "  \"backup_folder\": \"local-first-before-split-0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"initial_entities\": [\n"
            "    \"GameSession\",\n"
            "    \"Team\"\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as [] and is not left out, which matters because the reader
  // demands the key.
  ActiveLayout empty = sample_layout();
  empty.initial_entities.clear();
  EXPECT_EQ(*serialize_active_layout(empty),
            "{\n  \"version\": 2,\n  \"state\": \"active\",\n  \"backup_folder\": \"" + std::string(kBackup) +
                "\",\n  \"initial_entities\": []\n}");
}

TEST(ActiveLayout, WrittenFileReadsBackEqual) {
  TempDir dir;
  put(dir / "layout.json", *serialize_active_layout(sample_layout()));
  auto read = read_active_layout(files::real_file_ops(), dir.path);
  ASSERT_TRUE(read) << read.error();
  // Compares whole layouts, so a field that is written but not read back, or the reverse, fails
  // here.
  EXPECT_EQ(*read, sample_layout());
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

// The first three arguments are raw JSON, so a caller can pass -1 as a number and must bring the
// quotes for strings. `extra` goes in after the last key and has to start with its own comma.
std::string layout_text(std::string version, std::string state, std::string backup, std::string extra = "") {
  return "{\"version\":" + version + ",\"state\":" + state + ",\"backup_folder\":" + backup +
         ",\"initial_entities\":[\"Team\"]" + extra + "}";
}

TEST(ActiveLayout, ReadRulesAndComplaints) {
  const std::string ok_backup = std::string("\"") + kBackup + "\"";
  // The cases also pin which complaint wins. The staging marker has a wrong state as well, yet the
  // missing field is reported, so the fields are checked before their values. Its unknown
  // entityCount is skipped just like "note".
  const std::vector<ReadCase> cases = {
      {"extra key skipped", layout_text("2", "\"active\"", ok_backup, ",\"note\":1"), ""},
      {"version 3", layout_text("3", "\"active\"", ok_backup), std::string(msg::kInvalidActiveMarker)},
      {"other state", layout_text("2", "\"Active\"", ok_backup), std::string(msg::kInvalidActiveMarker)},
      {"32-digit uuid",
       layout_text("2", "\"active\"", "\"local-first-before-split-0F8FAD5BD9CB469FA16570867728950E\""), ""},
      {"braced uuid",
       layout_text("2", "\"active\"", "\"local-first-before-split-{0f8fad5b-d9cb-469f-a165-70867728950e}\""),
       ""},
      {"urn uuid",
       layout_text("2", "\"active\"",
                   "\"local-first-before-split-urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e\""),
       ""},
      {"prefix only", layout_text("2", "\"active\"", "\"local-first-before-split-\""),
       std::string(msg::kInvalidActiveMarker)},
      {"wrong prefix",
       layout_text("2", "\"active\"", "\"local-first-after-split-0f8fad5b-d9cb-469f-a165-70867728950e\""),
       std::string(msg::kInvalidActiveMarker)},
      {"not a uuid", layout_text("2", "\"active\"", "\"local-first-before-split-notauuid\""),
       std::string(msg::kInvalidActiveMarker)},
      {"missing initial_entities", "{\"version\":2,\"state\":\"active\",\"backup_folder\":" + ok_backup + "}",
       "missing field `initial_entities`"},
      {"staging marker",
       "{\"entityCount\":1,\"partitionCount\":1,\"rowCount\":0,\"state\":\"verified-staging-not-active\","
       "\"version\":2}",
       "missing field `backup_folder`"},
      {"key twice", layout_text("2", "\"active\"", ok_backup, ",\"version\":2"), "duplicate field `version`"},
      {"array", "[2,\"active\"]", "invalid type: sequence, expected struct ActiveLayout"},
      {"negative version", layout_text("-1", "\"active\"", ok_backup),
       "invalid value: integer `-1`, expected u32"},
      {"not json", "{", ""},  // the reader's own complaint, checked below
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no marker from the case before can be read by mistake.
    TempDir dir;
    put(dir / "layout.json", c.text);
    auto read = read_active_layout(files::real_file_ops(), dir.path);
    if (std::string(c.name) == "not json") {
      // The expected text is taken from json::parse itself, so this case holds whatever the
      // parser's wording is, as long as it is passed on unchanged.
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), json::parse("{").error()) << c.name;
    } else if (c.error.empty()) {
      // The streamed part runs only when the check fails, so error() is not asked of a successful
      // result.
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

TEST(ActiveLayout, RepeatedNamesReadAsOneAndFingerprintIgnoresOrderAndRepeats) {
  TempDir a;
  TempDir b;
  put(a / "layout.json", std::string("{\"version\":2,\"state\":\"active\",\"backup_folder\":\"") + kBackup +
                             "\",\"initial_entities\":[\"Team\",\"GameSession\",\"Team\"]}");
  // The same layout with its keys in reverse order and Team named once. Equal fingerprints then
  // show that the digest is taken from the parsed layout and not from the file's bytes.
  put(b / "layout.json",
      std::string("{\"initial_entities\":[\"GameSession\",\"Team\"],\"backup_folder\":\"") + kBackup +
          "\",\"state\":\"active\",\"version\":2}");
  auto la = read_active_layout(files::real_file_ops(), a.path);
  auto lb = read_active_layout(files::real_file_ops(), b.path);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->initial_entities, (std::set<std::string>{"GameSession", "Team"}));
  EXPECT_EQ(*la, *lb);
  EXPECT_EQ(*active_layout_fingerprint(*la), *active_layout_fingerprint(*lb));
}

// The two readers differ only on a marker that is not there: read_layout_file answers an empty
// set, read_active_layout an error. Callers of the list must not take its empty answer as proof of
// an active layout.
TEST(ActiveLayout, MissingMarkerIsEmptyForTheListButRefusedAsLayout) {
  TempDir dir;
  // This variable shares its name with the namespace alias. Lookup before :: ignores variables, so
  // fs::create_directory below still means the filesystem library while a plain `fs` is the file
  // operations object.
  auto& fs = files::real_file_ops();
  auto names = read_layout_file(fs, dir.path);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto layout = read_active_layout(fs, dir.path);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), msg::kNoActivationMarker);

  // A folder in its place cannot be read either.
  fs::create_directory(dir / "layout.json");
  EXPECT_EQ(read_active_layout(fs, dir.path).error(), msg::kNoActivationMarker);

  // Present: the list is the layout's, and a damaged marker is not read as empty.
  fs::remove(dir / "layout.json");
  put(dir / "layout.json", *serialize_active_layout(sample_layout()));
  EXPECT_EQ(*read_layout_file(fs, dir.path), (std::set<std::string>{"GameSession", "Team"}));
  // The version is wrong and fields are missing, so the list reports an error; an empty set here
  // would hide the damage.
  put(dir / "layout.json", "{\"version\":3}");
  EXPECT_FALSE(read_layout_file(fs, dir.path));
}

// What lies at the marker's name but is no layout file of ours is refused at once and
// unread: a huge file, a link (even to a good layout, or to an endless device), a FIFO
// nobody writes to. Each answer is the unreadable marker's sentence, also for the list.
TEST(ActiveLayout, OnlyASmallRegularFileIsReadAsTheMarker) {
  TempDir dir;
  auto& fs = files::real_file_ops();
  const fs::path marker = dir / "layout.json";
  const fs::path good = dir / "good.json";
  // The link case needs a target that would read well, so that its refusal can come only from the
  // link.
  put(good, *serialize_active_layout(sample_layout()));
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The builders capture by reference and run later in the loop, so `marker` and `good` must
  // outlive this table. The ASSERT inside the fifo builder leaves only that lambda.
  const std::vector<Case> cases{
      {"oversized",
       [&] {
         // A valid layout padded past the bound with white space the reader would accept.
         std::string padded = *serialize_active_layout(sample_layout());
         // Adds the full bound in spaces to text that is already there, so the file is over the
         // bound by the length of the layout itself.
         padded.append(static_cast<std::size_t>(kMaxLayoutBytes), ' ');
         put(marker, padded);
       }},
      {"link to a good layout", [&] { fs::create_symlink(good, marker); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the marker of the round before. For a link this deletes the link and not its target,
    // and in the first round there is nothing to delete, which is no error.
    fs::remove(marker);
    c.make();
    auto layout = read_active_layout(fs, dir.path);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), msg::kNoActivationMarker);
    auto names = read_layout_file(fs, dir.path);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), msg::kNoActivationMarker);
  }
  // At the bound exactly it still reads.
  fs::remove(marker);
  std::string padded = *serialize_active_layout(sample_layout());
  // Fills up to the bound: a layout of 200 bytes would get kMaxLayoutBytes - 200 spaces. One byte
  // more is no longer promised to read, so the limit is inclusive.
  padded.append(static_cast<std::size_t>(kMaxLayoutBytes) - padded.size(), ' ');
  put(marker, padded);
  EXPECT_EQ(*read_layout_file(fs, dir.path), (std::set<std::string>{"GameSession", "Team"}));
}

TEST(LayoutFingerprint, DigestOfTheExactCompactText) {
  auto layout = sample_layout();
  // A pinned digest: any change to key order, spacing or list order in the fingerprint text shows
  // up here, even if writer and reader still agree with each other.
  EXPECT_EQ(*active_layout_fingerprint(layout),
            "dbdea27f73e057cafed83bd940a6b4c018e1c6218b936d8f62586de23cc2a2e4");
  layout.initial_entities.clear();
  EXPECT_EQ(*active_layout_fingerprint(layout),
            "aee81de39ae372eb92dd9a2b9c7468e2279f6f41cf9b7ff25182436ef99b14d7");
}

TEST(LayoutFingerprint, EscapesStringsAndStreamsAfterOtherBytes) {
  ActiveLayout layout = sample_layout();
  // Holds one of each kind: quote, backslash, the five control characters with short escapes, two
  // without, a slash and a two-byte UTF-8 letter. The spaces after \x01 and \x1f also end those
  // escapes, since C++ reads as many hex digits as follow.
  layout.initial_entities = {std::string("q\"b\\ \b\t\n\f\r \x01 \x1f /\xc3\xa9")};
  const std::string text =
      std::string("{\"version\":2,\"state\":\"active\",\"backup_folder\":\"") + kBackup +
      "\",\"initial_entities\":[\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001 \\u001f /\xc3\xa9\"]}";
  EXPECT_EQ(*active_layout_fingerprint(layout), crypto::sha256_hex(text));

  // The sink already holds bytes, and the result must equal the hash of both texts joined. So the
  // function may only append: it must not reset or finish a sink that belongs to the caller.
  crypto::Sha256 sink;
  sink.update("archive:");
  ASSERT_TRUE(serialize_layout_fingerprint_fields(layout, sink));
  EXPECT_EQ(sink.finish_hex(), crypto::sha256_hex("archive:" + text));
}

}  // namespace
}  // namespace zdz::store
