// The package writer's exact archive, checked by unzip and Python's zipfile, its
// refusals, and the reader taking back what it wrote (also with ZIP64 forced).

#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "media/media_package.hpp"
#include "media/package_messages.hpp"
#include "package_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media {
namespace {

using test_support::names_in;
using test_support::put_making_folders;
using test_support::slurp;
using test_support::TempDir;
using testing::quoted;
using testing::run_command;
using testing::run_python;

// A failed assert ends Python with a non-zero status, which check_archive reports. testzip gives
// the first member whose CRC is wrong, so None means that none was. The printed JSON has to be the
// only output, because run_command mixes standard error into the text that is parsed.
constexpr const char* kCheckArchive = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = []
for i in z.infolist():
    assert i.create_system == 3, i.create_system
    assert i.create_version == 46, i.create_version
    assert i.compress_type == 0
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time
    assert i.external_attr == 0x81A40000, hex(i.external_attr)
    assert i.flag_bits & 8 == 0
    names.append(i.filename)
assert z.testzip() is None
print(json.dumps({"names": names, "inventory": z.read("Zideruduzu/media-package.json").decode()}))
)PY";

// Sources go under src and packages under out, so a listing of out shows just what the writer left
// there, a stray partial file included.
class PackageWriter : public ::testing::Test {
 protected:
  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / "src" / name;
    put_making_folders(path, bytes);
    return path;
  }
  fs::path out_dir() {
    fs::create_directories(dir_.path() / "out");
    return dir_.path() / "out";
  }
  // Puts the archive before two separate ZIP readers and returns the member names in archive order
  // with the inventory as text. If the output is not JSON the failure is recorded and the result
  // is null.
  Json check_archive(const fs::path& zip) {
    auto unzip = run_command("unzip -tq " + quoted(zip.string()));
    EXPECT_EQ(unzip.status, 0) << unzip.out;
    auto checked = run_python(kCheckArchive, quoted(zip.string()));
    EXPECT_EQ(checked.status, 0) << checked.out;
    auto parsed = json::parse(checked.out);
    EXPECT_TRUE(parsed) << checked.out;
    return parsed ? *parsed : Json();
  }
  // One item has a reference and the other none, and the second has a name outside ASCII, so the
  // inventory and the member names are checked for both forms.
  std::vector<PackageFileRecord> two_items() {
    return {PackageFileRecord{
                source("intro.mp4", "intro bytes"), "Show/Intro.mp4", {"https://cdn.example/i.mp4"}},
            PackageFileRecord{source("sång.mp3", std::string(70000, 's')), "Shared/Audio/sång.mp3", {}}};
  }
  TempDir dir_;
};

TEST_F(PackageWriter, WritesTheExactArchiveAndTheReaderTakesItBack) {
  // The second pass lowers the ZIP64 threshold to 4, below both file sizes of 11 and 70,000 bytes,
  // so ZIP64 is exercised without a file of several gigabytes. Names and inventory are expected to
  // be the same on both passes.
  for (std::uint64_t threshold : {0xFFFFFFFFULL, 4ULL}) {
    SCOPED_TRACE(threshold);
    const fs::path zip = out_dir() / ("show-" + std::to_string(threshold) + ".zip");
    const auto items = two_items();
    auto written =
        media_package_write_zip(files::real_file_ops(), nullptr, zip, items, {"x.mp4: local file missing"},
                                Json{{"rounds", Json::array()}}, {.zip64_threshold = threshold});
    ASSERT_TRUE(written) << written.error();
    const Json checked = check_archive(zip);
    EXPECT_EQ(checked["names"],
              Json::parse(R"(["Zideruduzu/Show/Intro.mp4","Zideruduzu/Shared/Audio/sång.mp3",)"
                          R"("Zideruduzu/media-package.json"])"));
    // Compared as text, so the key order and the spacing are fixed as well as the values. "intro
    // bytes" has 11 characters, hence the first byte count.
    const std::string expected_inventory =
        R"({"format":"zideruduzu-media/1","files":[{"relativePath":"Show/Intro.mp4","sha256":")" +
        testing::sha_hex("intro bytes") +
        R"(","bytes":11,"references":["https://cdn.example/i.mp4"]},{"relativePath":"Shared/Audio/sång.mp3","sha256":")" +
        testing::sha_hex(std::string(70000, 's')) +
        R"(","bytes":70000,"references":[]}],"missing":["x.mp4: local file missing"],"showSetup":{"rounds":[]}})";
    EXPECT_EQ(checked["inventory"], expected_inventory);
    // Both passes write into the same folder: one archive after the first, two after the second.
    // Another name would be a leftover.
    EXPECT_EQ(names_in(out_dir()).size(), threshold == 4 ? 2u : 1u) << "no .part left";

    TempDir staging;
    auto read = import_media_package(files::real_file_ops(), zip, staging.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->files, written->files);
    EXPECT_EQ(read->missing, written->missing);
    EXPECT_EQ(slurp(staging.path() / "Show/Intro.mp4"), "intro bytes");
  }
}

TEST_F(PackageWriter, LeavesOutAbsentShowSetupAndKeepsAnEmptyOne) {
  auto none =
      media_package_write_zip(files::real_file_ops(), nullptr, out_dir() / "a.zip", {}, {}, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(check_archive(out_dir() / "a.zip")["inventory"],
            R"({"format":"zideruduzu-media/1","files":[],"missing":[]})");
  ASSERT_TRUE(
      media_package_write_zip(files::real_file_ops(), nullptr, out_dir() / "b.zip", {}, {}, Json::object()));
  EXPECT_EQ(check_archive(out_dir() / "b.zip")["inventory"],
            R"({"format":"zideruduzu-media/1","files":[],"missing":[],"showSetup":{}})");
}

TEST_F(PackageWriter, RefusesBadInputWithoutLeavingAnything) {
  const fs::path good = source("a.mp4", "abc");
  const fs::path empty = source("empty.mp4", "");
  struct Case {
    std::vector<PackageFileRecord> items;
    std::optional<Json> setup;
    std::string error;
  };
  // The 20,001 records share one path, yet the answer is about the count, so that check comes
  // before the one for equal paths. The setup string alone is 16 MiB, so the inventory around it
  // is longer still. The empty file stands after a good one, so a valid first item does not save
  // the package.
  const Case cases[] = {
      {{{good, "Show/Intro.mp4", {}}, {good, "show/intro.MP4", {}}},
       std::nullopt,
       std::string(kSamePortablePath)},
      {{{good, "a\\b.mp4", {}}}, std::nullopt, "Unsafe portable path: a\\b.mp4"},
      {{{good, "a/../b.mp4", {}}}, std::nullopt, "Unsafe portable path: a/../b.mp4"},
      {{{good, "a /b.mp4", {}}}, std::nullopt, "Unsafe portable path: a /b.mp4"},
      {{{good, "con.mp3", {}}}, std::nullopt, "Unsafe portable path: con.mp3"},
      {{{good, "ok.mp4", {}}, {empty, "empty.mp4", {}}},
       std::nullopt,
       "File is empty or changed during transfer"},
      {{{good, "ok.mp4", {}}}, Json(std::string(16 * 1024 * 1024, 'x')), std::string(kInventoryLimit)},
      {std::vector<PackageFileRecord>(20'001, PackageFileRecord{good, "x.mp4", {}}), std::nullopt,
       std::string(kTooManyAssignedMedia)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The cases share one destination, so an archive left behind by one would make the next be
    // refused as already existing.
    auto written = media_package_write_zip(files::real_file_ops(), nullptr, out_dir() / "show.zip", c.items,
                                           {}, c.setup);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_TRUE(names_in(out_dir()).empty());
  }
  // Something at the destination, even a folder, is kept and refused first.
  fs::create_directories(out_dir() / "taken.zip");
  EXPECT_EQ(media_package_write_zip(files::real_file_ops(), nullptr, out_dir() / "taken.zip",
                                    {{good, "a.mp4", {}}}, {}, std::nullopt)
                .error(),
            "Choose a new ZIP filename; existing packages are kept.");
  EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"taken.zip"});
}

// Rewrites the source after the writer measured it, as a copy still in progress does.
class ChangingSource : public files::ForwardingFileOps {
 public:
  explicit ChangingSource(fs::path source)
      : files::ForwardingFileOps(files::real_file_ops()), source_(std::move(source)) {}
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    // Counts opens of the source alone, since && skips the increment for other paths. The rewrite
    // comes before the second open is forwarded, so that open already sees the new text. "XYZ" is
    // as long as "abc", so the size still fits and only the contents can show the change.
    if (path == source_ && ++opens_ == 2) test_support::put(source_, "XYZ");
    return files::ForwardingFileOps::open(path, flags, mode);
  }

 private:
  fs::path source_;
  int opens_ = 0;
};

TEST_F(PackageWriter, ChangedSourceAndDiskFailuresLeaveNoPackage) {
  const fs::path changing = source("c.mp4", "abc");
  ChangingSource changes(changing);
  auto changed = media_package_write_zip(changes, nullptr, out_dir() / "show.zip", {{changing, "c.mp4", {}}},
                                         {}, std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Media changed while creating ZIP; retry after copying finishes");
  EXPECT_TRUE(names_in(out_dir()).empty());

  const fs::path big = source("big.mp4", std::string(300000, 'b'));
  for (int code : {ENOSPC, EIO}) {
    for (files::FileOp op : {files::FileOp::kWrite, files::FileOp::kFsync}) {
      // Made anew for each pair of error and operation, so a planned failure does not carry over
      // into the next of the four runs.
      files::FaultyFileOps faulty;
      faulty.fail_call(op, 2, code);
      auto written = media_package_write_zip(faulty, nullptr, out_dir() / "show.zip", {{big, "big.mp4", {}}},
                                             {}, std::nullopt);
      ASSERT_FALSE(written) << files::file_op_name(op);
      // The wording of the error is left open here; what counts is that the write failed and no
      // file stayed in the folder.
      EXPECT_TRUE(names_in(out_dir()).empty()) << files::file_op_name(op);
    }
  }
}

}  // namespace
}  // namespace zdz::media
