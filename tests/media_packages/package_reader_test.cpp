// The package reader's refusals over small fixtures made by Python's zipfile and zip,
// the manifest conversion's sentences in order, and the companion checks.

#include <gtest/gtest.h>

#include <filesystem>

#include "media/media_package.hpp"
#include "media/media_test_support.hpp"
#include "media/package_messages.hpp"
#include "package_support.hpp"
#include "support/files.hpp"

namespace zdz::media {
namespace {

using test_support::names_in;
using test_support::put_making_folders;
using testing::python_zip;
using testing::quoted;
using testing::run_command;
using testing::sha_hex;

// Takes the digest and the byte count from data itself, so the entry is right for a member that
// holds the same text. A case makes a mismatch by packing other bytes under that path.
Json entry(const std::string& path, const std::string& data, std::vector<std::string> references = {}) {
  return Json{
      {"relativePath", path}, {"sha256", sha_hex(data)}, {"bytes", data.size()}, {"references", references}};
}
std::string inventory(const Json& files, std::optional<Json> setup = std::nullopt) {
  Json out = {{"format", "zideruduzu-media/1"}, {"files", files}, {"missing", Json::array()}};
  if (setup) out["showSetup"] = *setup;
  return json::write_compact(out);
}
Json member(const std::string& name, const std::string& data) { return Json{{"name", name}, {"data", data}}; }

// Builds an archive, imports it and reduces the outcome to one string. gtest makes a new fixture
// object for each test, but the calls within one test import into the same media root, so a file
// placed by an earlier call is still there for a later one.
class PackageReader : public testing::MediaFixture {
 protected:
  fs::path zip_path(const std::string& name) { return home_.path() / name; }
  // Imports through the whole work and checks that no staging folder stays.
  Result<Json> import(const fs::path& zip, bool require_show = false) {
    auto result = import_package_file(app_, nullptr, zip, require_show);
    for (const auto& name : names_in(root())) {
      EXPECT_FALSE(name.starts_with(".portable-stage-")) << name;
    }
    return result;
  }
  // Gives the error sentence, or "imported" on success, so that a table case compares one string
  // either way.
  std::string refusal(const Json& members) {
    const fs::path zip = zip_path("p" + std::to_string(++count_) + ".zip");
    // A failed ASSERT inside python_zip returns from python_zip alone. The failure is recorded,
    // but this method goes on and tries to import whatever is at the path.
    python_zip(zip, members);
    auto result = import(zip);
    return result ? std::string("imported") : result.error();
  }
  int count_ = 0;
};

TEST_F(PackageReader, RefusesBrokenArchivesAndInventories) {
  const std::string abc = "abc";
  const Json one = Json::array({entry("a.mp4", abc)});
  struct Case {
    Json members;
    std::string error;
  };
  // Several cases pass the checks they do not aim at. Data "abcd" has four bytes against the three
  // listed and stops at the size; "abd" has three, passes the size and stops at the digest. The
  // duplicate case lists two files for its two media members, so the count agrees and the repeated
  // name is what gets refused. The folder entry is an extra member that the inventory does not
  // list. Asking for "A.mp4" shows that names are matched by case.
  const Case cases[] = {
      {Json::array({member("a.txt", "x")}), "ZIP has no Zideruduzu media inventory"},
      {Json::array(), "ZIP has no Zideruduzu media inventory"},
      {Json::array({member("Zideruduzu/a.mp4", abc), Json{{"name", "Zideruduzu/"}, {"dir", true}},
                    member("Zideruduzu/media-package.json", inventory(one))}),
       "Package inventory does not match ZIP"},
      {Json::array({member("Zideruduzu/a.mp4", abc), member("Zideruduzu/a.mp4", abc),
                    member("Zideruduzu/media-package.json",
                           inventory(Json::array({entry("a.mp4", abc), entry("b.mp4", abc)})))}),
       "Duplicate or linked ZIP member refused"},
      {Json::array({Json{{"name", "Zideruduzu/a.mp4"}, {"data", "/etc/passwd"}, {"symlink", true}},
                    member("Zideruduzu/media-package.json", inventory(one))}),
       "Duplicate or linked ZIP member refused"},
      {Json::array(
           {member("Zideruduzu/a.mp4", "abcd"), member("Zideruduzu/media-package.json", inventory(one))}),
       "ZIP file size does not match inventory"},
      {Json::array(
           {member("Zideruduzu/a.mp4", "abd"), member("Zideruduzu/media-package.json", inventory(one))}),
       "Damaged package file: a.mp4"},
      {Json::array({member("Zideruduzu/a.mp4", abc),
                    member("Zideruduzu/media-package.json", inventory(Json::array({entry("A.mp4", abc)})))}),
       "No such file"},
      {Json::array({member("Zideruduzu/a.mp4", abc),
                    member("Zideruduzu/media-package.json",
                           R"({"format":"zideruduzu-media/1","format":"x","files":[],"missing":[]})")}),
       "duplicate field `format`"},
      {Json::array(
           {member("Zideruduzu/media-package.json", R"({"format":"zideruduzu-media/1","missing":[]})")}),
       "missing field `files`"},
      {Json::array({member("Zideruduzu/media-package.json",
                           R"({"format":"zideruduzu-media/2","files":[],"missing":[]})")}),
       "Package inventory does not match ZIP"},
      {Json::array({member("Zideruduzu/a.mp4", ""),
                    member("Zideruduzu/media-package.json", inventory(Json::array({entry("a.mp4", "")})))}),
       "Invalid package inventory entry"},
      {Json::array(
           {member("Zideruduzu/../a.mp4", abc),
            member("Zideruduzu/media-package.json", inventory(Json::array({entry("../a.mp4", abc)})))}),
       "Unsafe portable path: ../a.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.members), c.error) << c.members.dump();
  }
  // Trailing text after the inventory is refused by the JSON reader.
  const std::string trailing =
      refusal(Json::array({member("Zideruduzu/media-package.json", inventory(Json::array()) + " x")}));
  EXPECT_NE(trailing, "imported");
  // An upper-case digest passes the form check and then fails the comparison.
  Json upper = entry("a.mp4", abc);
  // The SHA-256 of "abc" begins ba7816bf, so it has letters for the upper-casing to change.
  upper["sha256"] = testing::upper(upper["sha256"].get<std::string>());
  EXPECT_EQ(refusal(Json::array({member("Zideruduzu/a.mp4", abc),
                                 member("Zideruduzu/media-package.json", inventory(Json::array({upper})))})),
            "Damaged package file: a.mp4");
}

// The order of the steps matters. The refused packages come first, then the checks that nothing
// was placed, and then two packages that do import. Moved above the checks, the first of those
// could put a.mp4 in the media root and make them fail.
TEST_F(PackageReader, RefusesReferencesAndNamesBeforePlacingAnything) {
  const std::string abc = "abc";
  // Each member holds "abc", or "abd" for an entry whose digest says so.
  auto package = [&](const Json& entries) {
    Json members = Json::array();
    for (const auto& e : entries) {
      // Picking the text by the digest keeps size and digest right for each member, both texts
      // being three bytes long, so what remains to be refused is the reference or the name.
      const std::string data = e["sha256"] == sha_hex("abd") ? "abd" : abc;
      members.push_back(member("Zideruduzu/" + e["relativePath"].get<std::string>(), data));
    }
    members.push_back(member("Zideruduzu/media-package.json", inventory(entries)));
    return members;
  };
  const std::pair<Json, std::string> cases[] = {
      {Json::array({entry("a.mp4", abc, {"http://cdn.example/a.mp4"})}),
       "Unsupported package media reference"},
      {Json::array({entry("a.mp4", abc, {"//cdn.example/a.mp4"})}), "Unsupported package media reference"},
      {Json::array({entry("a.mp4", abc, {""})}), "Unsupported package media reference"},
      {Json::array({entry("a.mp4", abc, {"/x.mp4"}), entry("b.mp4", "abd", {"/x.mp4"})}),
       "The archive assigns two recordings to /x.mp4"},
      // Registration would clean the name to "Show/a b.mp4": refused before any file is placed.
      {Json::array({entry("ok.mp4", abc, {"/ok.mp4"}), entry("Show/a  b.mp4", abc, {"/ab.mp4"})}),
       "Unsafe portable path: Show/a  b.mp4"},
  };
  for (const auto& [entries, error] : cases) {
    EXPECT_EQ(refusal(package(entries)), error) << entries.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "a.mp4"));
  // In the refused package ok.mp4 is valid and stands before the bad name, so a reader that
  // checked and placed entry by entry would have left it here.
  EXPECT_FALSE(fs::exists(root() / "ok.mp4"));
  // Two entries sharing a reference and a digest are one recording.
  EXPECT_EQ(refusal(package(Json::array({entry("a.mp4", abc, {"/x.mp4"}), entry("b.mp4", abc, {"/x.mp4"})}))),
            "imported");
  // Without references nothing is registered, so the name is taken as it is.
  EXPECT_EQ(refusal(package(Json::array({entry("Show/a  b.mp4", abc)}))), "imported");
}

TEST_F(PackageReader, RefusesTooManyMembersBeforeReadingTheDirectory) {
  const fs::path zip = zip_path("many.zip");
  auto made = testing::run_python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(20002):
        z.writestr("m%d" % i, b"")
)PY",
                                  quoted(zip.string()));
  ASSERT_EQ(made.status, 0) << made.out;
  // None of the members m0 to m20001 is an inventory, yet the sentence is about the count. So the
  // number of members is checked before a missing inventory is reported.
  EXPECT_EQ(import(zip).error(), "Package contains too many files");
}

TEST_F(PackageReader, RefusesEncryptedTruncatedAndLyingArchives) {
  const fs::path folder = home_.path() / "enc";
  put_making_folders(folder / "Zideruduzu" / "a.mp4", "abc");
  put_making_folders(folder / "Zideruduzu" / "media-package.json",
                     inventory(Json::array({entry("a.mp4", "abc")})));
  // Changing into the folder first makes the stored names begin with Zideruduzu/. Both members are
  // encrypted, the inventory included, so neither can be read without the password.
  auto zipped = run_command("cd " + quoted(folder.string()) +
                            " && zip -q -D -P secret enc.zip Zideruduzu/a.mp4 Zideruduzu/media-package.json");
  ASSERT_EQ(zipped.status, 0) << zipped.out;
  EXPECT_EQ(import(folder / "enc.zip").error(), "No password provided");

  const fs::path good = zip_path("good.zip");
  python_zip(good, Json::array({member("Zideruduzu/a.mp4", "abc"),
                                member("Zideruduzu/media-package.json",
                                       inventory(Json::array({entry("a.mp4", "abc")})))}));
  auto imported = import(good);
  ASSERT_TRUE(imported) << imported.error();
  std::vector<std::string> keys;
  for (auto it = imported->begin(); it != imported->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "added", "reused", "missing", "mediaRefs", "showSetup",
                                            "message"}));
  const fs::path truncated = zip_path("truncated.zip");
  const std::string bytes = testing::read_file(good);
  // A ZIP keeps its directory and end record after the members, so the first half has lost the
  // part from which a reader finds them.
  testing::write_file(truncated, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(import(truncated));

  // A deflated member whose directory claims fewer bytes than it holds.
  const fs::path lying = zip_path("lying.zip");
  python_zip(lying, Json::array({Json{{"name", "Zideruduzu/a.mp4"}, {"data", "abcd"}, {"deflate", true}},
                                 member("Zideruduzu/media-package.json",
                                        inventory(Json::array({entry("a.mp4", "abc")})))}));
  // Offset 24 in a central directory header is the uncompressed size, four bytes in little-endian
  // order. The first such header belongs to a.mp4, the first member written. Its 4 becomes 3,
  // which agrees with the inventory, so the size comparison no longer catches it and the data
  // itself has to be read.
  auto patched = testing::run_python(R"PY(
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, at + 24, 3)
open(sys.argv[1], "wb").write(bytes(data))
)PY",
                                     quoted(lying.string()));
  ASSERT_EQ(patched.status, 0) << patched.out;
  auto lied = import(lying);
  ASSERT_FALSE(lied);
  // Both sentences are right answers. Cut to three bytes the data reads "abc" and its digest fits,
  // but the CRC was taken over "abcd"; read in full, the four bytes fail the digest.
  EXPECT_TRUE(lied.error() == "Damaged package file: a.mp4" || lied.error() == "CRC error") << lied.error();
}

// Only stored and deflated members are read, and no two members may lie over the same
// bytes: both kinds import as soon as the reader lets them through.
TEST_F(PackageReader, RefusesOtherMethodsAndOverlappingMembers) {
  const std::string abc = "abc";
  // Both files hold the same text, so an entry pointed at the other's data still has the right
  // size and digest. Comparing contents cannot reveal the overlap.
  const std::string two = inventory(Json::array({entry("a.mp4", abc), entry("b.mp4", abc)}));
  EXPECT_EQ(refusal(Json::array(
                {Json{{"name", "Zideruduzu/a.mp4"}, {"data", abc}, {"bzip2", true}},
                 member("Zideruduzu/media-package.json", inventory(Json::array({entry("a.mp4", abc)})))})),
            "Compression method not supported");

  const fs::path good = zip_path("two.zip");
  python_zip(good, Json::array({member("Zideruduzu/a.mp4", abc), member("Zideruduzu/b.mp4", abc),
                                member("Zideruduzu/media-package.json", two)}));
  // The second entry's local header offset set to the first's: one header, two names.
  const fs::path overlapping = zip_path("overlap.zip");
  fs::copy_file(good, overlapping);
  // Offset 42 in a central directory header says where the member's local header starts; 0 fits
  // the first member, which lies at the start of the file. The second search begins four bytes on,
  // past the signature already found.
  auto patched = testing::run_python(R"PY(
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
first = data.find(b"PK\x01\x02")
second = data.find(b"PK\x01\x02", first + 4)
struct.pack_into("<I", data, second + 42, 0)
open(sys.argv[1], "wb").write(bytes(data))
)PY",
                                     quoted(overlapping.string()));
  ASSERT_EQ(patched.status, 0) << patched.out;
  EXPECT_NE(run_command("unzip -tq " + quoted(overlapping.string())).status, 0);
  auto refused = import(overlapping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Zip archive inconsistent");
  // The same package without the patch imports, so the refusal above is due to the changed offset.
  EXPECT_TRUE(import(good));
}

// A small manifest that converts: one file and one assignment with the same path and digest. "aa"
// is enough for the conversion, which does not ask for a full digest, but an import needs the
// digest of the packed bytes.
Json studio_manifest() {
  return Json::parse(R"({"format":"zideruduzu-av-pack","version":1,"layoutVersion":2,
    "files":[{"path":"Audio/a.mp3","sha256":"aa","size":3}],
    "assignments":{"intro":{"path":"Audio/a.mp3","sha256":"aa"}}})");
}

// Adds the Complete Show parts to the studio manifest, at installer level 2. That level requires
// both savedSetup and requiredCapabilities; level 1 converts without them.
Json show_manifest() {
  Json m = studio_manifest();
  m["format"] = "zideruduzu-show-pack";
  m["requiredInstaller"] = "zideruduzu-show-pack/2";
  m["content"] =
      Json::parse(R"({"format":"zideruduzu-game-content","version":1,"items":[],"playlists":[1]})");
  m["savedSetup"] = Json::parse(R"({"format":"zideruduzu-saved-setup","version":1,"records":[]})");
  m["savedSetupSha256"] = std::string(64, 'A');
  m["requiredCapabilities"] = Json::array({"zideruduzu-saved-setup/1"});
  return m;
}

// Apart from the bare array, each refusal case changes one field of a manifest that converts, so
// the sentence it gets is due to that change.
TEST(PackageManifest, ConvertsAndRefusesInOrder) {
  auto converted = parse_package_manifest(studio_manifest());
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->format, "zideruduzu-media/1");
  EXPECT_EQ(converted->files, (std::vector<Entry>{Entry{"Audio/a.mp3", "aa", 3, {}}}));
  EXPECT_TRUE(parse_package_manifest(show_manifest()));
  // Takes away the same two keys whose absence the table below refuses at level 2; here the lower
  // level makes that acceptable.
  Json level1 = show_manifest();
  level1["requiredInstaller"] = "zideruduzu-show-pack/1";
  level1.erase("savedSetup");
  level1.erase("requiredCapabilities");
  EXPECT_TRUE(parse_package_manifest(level1));

  auto with = [](Json m, const std::string& pointer, const Json& value) {
    m[Json::json_pointer(pointer)] = value;
    return m;
  };
  auto without = [](Json m, const std::string& key) {
    m.erase(key);
    return m;
  };
  // Number kinds count: version 1.0 is refused where 1 converts, and sizes -1 and 1.5 are both
  // invalid. An absent list and an empty one get different sentences. The last case changes "aa"
  // to "AA", so an assignment has to match the inventory's digest letter for letter.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "Unsupported Content Studio package"},
      {with(studio_manifest(), "/version", 1.0), "Unsupported Content Studio package"},
      {with(studio_manifest(), "/layoutVersion", 1), "Unsupported Content Studio package"},
      {with(show_manifest(), "/requiredInstaller", "zideruduzu-show-pack/3"),
       "Unsupported Complete Show content"},
      {with(show_manifest(), "/content/playlists", Json::object()), "Unsupported Complete Show content"},
      {without(show_manifest(), "savedSetup"), "Saved Complete Show settings are missing"},
      {without(show_manifest(), "requiredCapabilities"), "Complete Show capabilities are missing"},
      {with(show_manifest(), "/requiredCapabilities", Json::array()), "Unsupported Complete Show capability"},
      {with(show_manifest(), "/requiredCapabilities", Json::array({"other"})),
       "Unsupported Complete Show capability"},
      {without(show_manifest(), "savedSetupSha256"), "Saved Complete Show checksum is missing"},
      {with(show_manifest(), "/savedSetupSha256", "abc"), "Saved Complete Show checksum is invalid"},
      {without(studio_manifest(), "files"), "Studio package has no file inventory"},
      {with(studio_manifest(), "/files", Json::array()), "Studio package has no media"},
      {with(studio_manifest(), "/files/0/path", 5), "Studio file path is missing"},
      {with(studio_manifest(), "/files/0/path", "a//b"), "Unsafe portable path: a//b"},
      {with(studio_manifest(), "/files/0/sha256", nullptr), "Studio checksum is missing"},
      {with(studio_manifest(), "/files/0/size", -1), "Studio file size is invalid"},
      {with(studio_manifest(), "/files/0/size", 1.5), "Studio file size is invalid"},
      {with(studio_manifest(), "/files/1", studio_manifest()["files"][0]), "Duplicate Studio file path"},
      {without(studio_manifest(), "assignments"), "Studio assignments are missing"},
      {with(studio_manifest(), "/assignments", Json::object()), "Studio package has no assignments"},
      {with(studio_manifest(), "/assignments/intro/path", nullptr), "Studio assignment path is missing"},
      {with(studio_manifest(), "/assignments/intro/sha256", 1), "Studio assignment checksum is missing"},
      {with(studio_manifest(), "/assignments/intro/sha256", "AA"),
       "Studio assignment is not in the media inventory"},
  };
  for (const auto& [manifest, error] : cases) {
    auto result = parse_package_manifest(manifest);
    ASSERT_FALSE(result) << manifest.dump();
    EXPECT_EQ(result.error(), error) << manifest.dump();
  }
  // Size 0 passes the conversion; the reader refuses it when it copies.
  EXPECT_TRUE(parse_package_manifest(with(studio_manifest(), "/files/0/size", 0)));
}

TEST(PackageManifest, DeepEqualityKeepsNumberKindsAndAbsentAsNull) {
  const Json a = Json::parse(R"({"x":1,"y":[1,{"z":null}]})");
  EXPECT_TRUE(package_json_equal(&a, &a));
  // Differs from the first text in two ways that do not count: the keys are in another order, and
  // z is absent where the other has null.
  const Json reordered = Json::parse(R"({"y":[1,{}],"x":1})");
  EXPECT_TRUE(package_json_equal(&a, &reordered));
  // Here x alone can decide, since the rest already compared equal: 1.0 is a floating-point number
  // and 1 an integer, and they are not equal.
  const Json fraction = Json::parse(R"({"x":1.0,"y":[1,{}]})");
  EXPECT_FALSE(package_json_equal(&a, &fraction));
  // The JSON parser makes non-negative integers unsigned, while a value set from a C++ int is
  // signed. Telling them apart would make a parsed document differ from the same one built in
  // code.
  const Json signed_one = Json(std::int64_t{1});
  const Json unsigned_one = Json(std::uint64_t{1});
  EXPECT_TRUE(package_json_equal(&signed_one, &unsigned_one));
  EXPECT_TRUE(package_json_equal(nullptr, nullptr));
  const Json null_value;
  EXPECT_TRUE(package_json_equal(nullptr, &null_value));
  EXPECT_FALSE(package_json_equal(nullptr, &signed_one));
}

TEST_F(PackageReader, ChecksCompleteShowCompanions) {
  const std::string data = "abc";
  Json manifest = show_manifest();
  // "aa" gets through the conversion but cannot match the packed bytes. The file and its
  // assignment must change together, or the assignment would no longer be in the inventory.
  manifest["files"][0]["sha256"] = sha_hex(data);
  manifest["assignments"]["intro"]["sha256"] = sha_hex(data);
  // The preset repeats the manifest's setup, checksum and playlists by value. Its assignments
  // differ in form: intro maps straight to a digest, without the path.
  const Json preset = {{"format", "zideruduzu-studio-preset"},
                       {"version", 1},
                       {"show",
                        {{"savedSetup", manifest["savedSetup"]},
                         {"savedSetupSha256", manifest["savedSetupSha256"]},
                         {"playlists", manifest["content"]["playlists"]},
                         {"assignments", {{"intro", sha_hex(data)}}}}}};
  // The positions are relied on below: member 2 is the setup and member 3 the preset. README.txt
  // goes last, so adding it moves neither.
  auto package = [&](const Json& setup, const Json& preset_value, bool readme) {
    Json members =
        Json::array({member("Audio/a.mp3", data), member("zideruduzu-show-manifest.json", manifest.dump()),
                     member("zideruduzu-show-setup.json", setup.dump()),
                     member("zideruduzu-studio-preset.json", preset_value.dump())});
    if (readme) members.push_back(member("README.txt", "hi"));
    return members;
  };
  EXPECT_EQ(refusal(package(manifest["savedSetup"], preset, true)), "imported");
  EXPECT_TRUE(fs::exists(root() / "Audio/a.mp3"));
  Json other_setup = manifest["savedSetup"];
  other_setup["records"] = Json::array({1});
  EXPECT_EQ(refusal(package(other_setup, preset, false)), "Complete Show setup differs from its manifest");
  Json numeric = preset;
  numeric["show"]["assignments"]["intro"] = 5;
  EXPECT_EQ(refusal(package(manifest["savedSetup"], numeric, false)),
            "Complete Show preset differs from its manifest");
  Json lacking = preset;
  lacking["show"]["assignments"] = Json::object();
  EXPECT_EQ(refusal(package(manifest["savedSetup"], lacking, false)),
            "Complete Show preset differs from its manifest");
  Json members = package(manifest["savedSetup"], preset, false);
  // Replaces the member instead of removing it, so the number of members stays the same and the
  // missing name is what shows.
  members[2] = member("other.json", "{}");
  EXPECT_EQ(refusal(members), "Complete Show companion JSON is missing");
  members = package(manifest["savedSetup"], preset, false);
  members[3] = member("zideruduzu-studio-preset.json", "{not json");
  EXPECT_EQ(refusal(members), "Complete Show companion JSON is unreadable");
  // A file path that is a reserved name.
  Json reserved = studio_manifest();
  // The other spelling of README.txt shows that case does not matter for reserved names. Size,
  // digest and assignment are all correct, so the name is what is left to refuse.
  reserved["files"][0] = {{"path", "readme.TXT"}, {"sha256", sha_hex(data)}, {"size", 3}};
  reserved["assignments"]["intro"] = {{"path", "readme.TXT"}, {"sha256", sha_hex(data)}};
  EXPECT_EQ(refusal(Json::array(
                {member("readme.TXT", data), member("zideruduzu-av-manifest.json", reserved.dump())})),
            "Reserved Studio package path");
}

}  // namespace
}  // namespace zdz::media
