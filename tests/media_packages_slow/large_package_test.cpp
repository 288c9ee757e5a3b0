// A real member over 4 GiB (a sparse file): the writer's ZIP64 fields as unzip and
// Python's zipfile read them. Gigabytes are read and written, so it runs only when
// ZDZ_SLOW_TESTS=1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "../media_packages/package_support.hpp"
#include "media/media_package.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media {
namespace {

TEST(LargePackage, MemberOverFourGibibytes) {
  // getenv gives null for an unset variable, and a std::string must not be built from null, so
  // that check comes first.
  const char* slow = std::getenv("ZDZ_SLOW_TESTS");
  if (slow == nullptr || std::string(slow) != "1") GTEST_SKIP() << "set ZDZ_SLOW_TESTS=1 to run";
  test_support::TempDir dir;
  const fs::path big = dir.path() / "big.mp4";
  // This is 4,294,971,392 bytes, 4,097 more than a 32-bit size field can hold.
  const std::uint64_t size = 0x100000000ULL + 4096;
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The file is stretched to four bytes short of its size without writing data, then "tail"
    // fills the end. The hole reads as zeros and takes next to no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - 4)), 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }
  // The small file is packed second, so its own header starts beyond 4 GiB and its offset needs a
  // ZIP64 field as well.
  const fs::path small = dir.path() / "after.mp3";
  testing::run_command("printf after > " + testing::quoted(small.string()));
  const fs::path zip = dir.path() / "big.zip";
  auto written =
      media_package_write_zip(files::real_file_ops(), nullptr, zip,
                              {{big, "Show/big.mp4", {}}, {small, "Show/after.mp3", {}}}, {}, std::nullopt);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->files[0].bytes, size);
  auto unzip = testing::run_command("unzip -tq " + testing::quoted(zip.string()));
  EXPECT_EQ(unzip.status, 0) << unzip.out;
  // In ZIP terms the script wants Unix as the creating system, format 4.6, stored data, and 0x81A4
  // in the high half of the attributes, which is a regular file with mode 0644. Version 45 is the
  // one that ZIP64 needs for reading.
  auto checked = testing::run_python(R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
infos = z.infolist()
assert [i.filename for i in infos] == ["Zideruduzu/Show/big.mp4", "Zideruduzu/Show/after.mp3", "Zideruduzu/media-package.json"]
assert infos[0].file_size == int(sys.argv[2])
for i in infos:
    assert i.create_system == 3 and i.create_version == 46 and i.compress_type == 0
    assert i.date_time == (1980, 1, 1, 0, 0, 0) and i.external_attr == 0x81A40000
assert infos[0].extract_version == 45
assert z.read("Zideruduzu/Show/after.mp3") == b"after"
)PY",
                                     testing::quoted(zip.string()) + " " + std::to_string(size));
  EXPECT_EQ(checked.status, 0) << checked.out;
}

}  // namespace
}  // namespace zdz::media
