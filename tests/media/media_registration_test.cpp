// Inspection of one library file and its registration in the media map.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/file_ops_forwarding.hpp"
#include "media/media.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::write_file;

// Declared ahead of its definition at the end of the file, because the first test builds its
// expected token with it.
std::string sha256_of(std::string_view bytes);

class MediaRegistrationTest : public testing::MediaFixture {
 protected:
  // MediaFixture only computes root() as a path, so the folder is made on disk here, before each
  // test body runs.
  void SetUp() override { fs::create_directories(root()); }

  // Puts the path through check_media_subfolder first and inspects the checked form it gives back,
  // so a spelling with backslashes reaches inspect_media_file the way a request's path would. A
  // refused path comes back as the same kind of error as a refused file.
  Result<MediaFileInfo> inspect(std::string_view relative) {
    auto checked = check_media_subfolder(relative);
    if (!checked) return fail(checked.error());
    return inspect_media_file(app_.fs(), root(), *checked);
  }
};

TEST_F(MediaRegistrationTest, InspectHashesAndNamesTheFile) {
  write_file(root() / "Game Media" / "Intro Video" / "clip one.mp4", "abc");
  auto info = inspect("Game Media/Intro Video/clip one.mp4");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path, root() / "Game Media" / "Intro Video" / "clip one.mp4");
  // The published SHA-256 test value for the three bytes "abc", so this expectation does not
  // depend on the project's own hash.
  EXPECT_EQ(info->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(info->bytes, 3u);
  // The token hashes the relative path written with backslashes, a colon and the digest.
  const std::string token = sha256_of("Game Media\\Intro Video\\clip one.mp4:" + info->sha256);
  // The last segment is the plain file name with its space left as it is; the folders show up only
  // through the token.
  EXPECT_EQ(info->url, "corva-local://folder/" + token + "/clip one.mp4");

  // The same file under the same path keeps its address; a copy elsewhere gets another.
  auto again = inspect("Game Media\\Intro Video\\clip one.mp4");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, info->url);
  // The copy holds the same bytes, so its digest is equal, while the shorter relative path changes
  // the hashed text and with it the token.
  fs::copy_file(info->path, root() / "Game Media" / "clip one.mp4");
  auto copy = inspect("Game Media/clip one.mp4");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->url, info->url);
  EXPECT_EQ(copy->sha256, info->sha256);

  // A file name that is not valid text is named media.bin in its address.
  write_file(root() / "odd\xff.mp3", "x");
  // Calls inspect_media_file directly, without check_media_subfolder. The byte 0xff cannot occur
  // in UTF-8, yet the file must still be inspected under its real name.
  auto odd = inspect_media_file(app_.fs(), root(), "odd\xff.mp3");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->url.substr(odd->url.rfind('/')), "/media.bin");
}

TEST_F(MediaRegistrationTest, InspectRefusesLinksFilesOutsideTheRootAndEmptyFiles) {
  testing::TempDir outside;
  write_file(outside.path() / "secret.mp4", "secret");
  write_file(root() / "inside.mp4", "inside");
  // The target lies inside the root and is a good file, so this case is refused for being a link
  // and not for where it leads.
  fs::create_symlink(root() / "inside.mp4", root() / "link-inside.mp4");
  fs::create_symlink(outside.path() / "secret.mp4", root() / "link-outside.mp4");
  fs::create_directories(root() / "Game Media");
  // Here the link is a folder on the way and the last component is a regular file, so a check of
  // the last component alone would let it through.
  fs::create_symlink(outside.path(), root() / "Game Media" / "elsewhere");
  write_file(root() / "empty.mp4", "");
  fs::create_directories(root() / "folder");
  // Nothing opens this pipe for writing. An inspection that opened it in blocking mode before
  // looking at its kind would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "pipe.mp4").c_str(), 0644), 0);

  struct Case {
    std::string_view relative;
    std::string_view error;
  };
  // An empty file, a folder and a pipe share one message, while a missing file reports the
  // system's own error text with its number.
  const Case cases[] = {
      {"link-inside.mp4", kMediaOutsideLibrary},
      {"link-outside.mp4", kMediaOutsideLibrary},
      {"Game Media/elsewhere/secret.mp4", kMediaOutsideLibrary},
      {"empty.mp4", kMediaEmptyOrCopying},
      {"folder", kMediaEmptyOrCopying},
      {"pipe.mp4", kMediaEmptyOrCopying},
      {"missing.mp4", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto info = inspect(c.relative);
    ASSERT_FALSE(info) << c.relative;
    EXPECT_EQ(info.error(), c.error) << c.relative;
  }
}

// Appends to the file being hashed after its first read, as a copy still in progress would.
class GrowingFileOps final : public files::ForwardingFileOps {
 public:
  GrowingFileOps(const fs::path& file) : ForwardingFileOps(files::real_file_ops()), file_(file) {}
  // The real read comes first, so the caller gets the original bytes and the file has grown by the
  // time it asks for more.
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    auto got = ForwardingFileOps::read(fd, buffer, size);
    // Growing once is enough. Appending on each read would keep moving the end of the file away
    // from a reader that reads until the end.
    if (!grown_) {
      grown_ = true;
      // The stream is a temporary that closes at the end of this statement, so the added bytes are
      // in the file before the read returns.
      std::ofstream(file_, std::ios::app | std::ios::binary) << "more bytes";
    }
    return got;
  }

 private:
  fs::path file_;
  bool grown_ = false;
};

TEST_F(MediaRegistrationTest, InspectRefusesAFileThatChangesWhileItIsHashed) {
  const fs::path file = root() / "Game Media" / "copying.mp4";
  // Longer than three 64 KiB blocks (196608 bytes), so the first read of such a block ends well
  // before the end of the file.
  write_file(file, std::string(200000, 'v'));
  GrowingFileOps growing(file);
  auto info = inspect_media_file(growing, root(), "Game Media/copying.mp4");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), kFileChangedDuringScan);
}

TEST_F(MediaRegistrationTest, AdoptRecordsTheAddressAndTheVerifiedSource) {
  write_file(root() / "Game Media" / "bell.wav", "RIFF bell");
  auto scanned = inspect("Game Media/bell.wav");
  ASSERT_TRUE(scanned);

  // The path is written with a backslash, and the map entries expected below hold it with a
  // forward slash.
  GameMediaAdoptRequest request{"Game Media\\bell.wav", scanned->sha256,
                                std::string("http://cdn/bell.wav?x=1")};
  auto reply = adopt_scanned_media(app_, request);
  ASSERT_TRUE(reply) << reply.error();
  // "RIFF bell" is 9 bytes. The reply repeats the address as requested, with http and its query.
  EXPECT_EQ(json::write_compact(*reply), R"({"bytes":9,"ok":true,"url":"http://cdn/bell.wav?x=1"})");

  const MediaMap map = load_media_map(app_, root());
  EXPECT_EQ(map.at("http://cdn/bell.wav?x=1"), "Game Media/bell.wav");
  // The alias key uses the normalized address: http became https and "?x=1" was dropped. The
  // verified-source record below holds that same form.
  EXPECT_EQ(map.at("url::https://cdn/bell.wav"), "Game Media/bell.wav");
  EXPECT_EQ(map.at("verified-source::Game Media/bell.wav"), "https://cdn/bell.wav");
  // The record must equal a fingerprint taken from the file now, which ties the registration to
  // this state of the file.
  EXPECT_EQ(map.at("verified-file::Game Media/bell.wav"),
            *file_fingerprint_key(app_.fs(), root() / "Game Media" / "bell.wav"));
  EXPECT_EQ(warnings_.cleared(), (std::vector<fs::path>{root() / "Game Media" / "bell.wav"}));

  // Blanks for an address count as none: the file's own local address is kept.
  request.original_url = "   ";
  auto local = adopt_scanned_media(app_, request);
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["url"], scanned->url);
  EXPECT_EQ(load_media_map(app_, root()).at(scanned->url), "Game Media/bell.wav");
}

TEST_F(MediaRegistrationTest, AdoptRefusesChangedContentAndBadPathsWithoutTouchingTheMap) {
  write_file(root() / "Game Media" / "bell.wav", "RIFF bell");
  auto scanned = inspect("Game Media/bell.wav");
  ASSERT_TRUE(scanned);
  std::string upper = scanned->sha256;
  // The cast keeps std::toupper within its allowed range, since a negative char would be undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    GameMediaAdoptRequest request;
    std::string_view error;
  };
  // Adoption compares the digest exactly, so the right digest in capitals counts as changed
  // content. A ".." with blanks around it is refused like a bare one. The empty file is sent with
  // another file's digest and still reports emptiness, so that check comes before the comparison.
  const Case cases[] = {
      {{"Game Media/bell.wav", upper, std::nullopt}, kFileChangedAfterScan},
      {{"Game Media/bell.wav", std::string(64, '0'), std::nullopt}, kFileChangedAfterScan},
      {{"../bell.wav", scanned->sha256, std::nullopt}, kInvalidMediaSubfolder},
      {{"Game Media/ .. /bell.wav", scanned->sha256, std::nullopt}, kInvalidMediaSubfolder},
      {{"Game Media/empty.wav", scanned->sha256, std::nullopt}, kMediaEmptyOrCopying},
  };
  // The table above holds only strings, so the file may be made after it, but it must exist before
  // the loop runs.
  write_file(root() / "Game Media" / "empty.wav", "");
  for (const Case& c : cases) {
    auto reply = adopt_scanned_media(app_, c.request);
    ASSERT_FALSE(reply) << c.request.relative_path;
    EXPECT_EQ(reply.error(), c.error);
  }
  // One look after the loop covers all the cases: had one of them been registered, the map file
  // would exist.
  EXPECT_FALSE(fs::exists(map_file()));
  EXPECT_TRUE(warnings_.cleared().empty());

  MediaApp unknown = app_;
  unknown.product_name = "Other";
  // The first case fails with kFileChangedAfterScan in a standard build. Getting
  // kNamespaceMismatch for it here shows that the namespace is checked before the content.
  auto refused = adopt_scanned_media(unknown, cases[0].request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNamespaceMismatch);
}

TEST_F(MediaRegistrationTest, AdoptAnswersBusyWhenTheIndexLockIsPoisoned) {
  write_file(root() / "Game Media" / "bell.wav", "RIFF bell");
  auto scanned = inspect("Game Media/bell.wav");
  ASSERT_TRUE(scanned);
  // The poisoned lock stays in the child's memory, while the disk is shared, so the parent can
  // still check below that no map was written.
  const std::string answer = testing::run_in_child([&] {
    media_index_lock(app_).poison();
    auto reply = adopt_scanned_media(app_, {"Game Media/bell.wav", scanned->sha256, std::nullopt});
    return reply ? std::string("registered") : reply.error();
  });
  EXPECT_EQ(answer, kMediaIndexBusy);
  EXPECT_FALSE(fs::exists(map_file()));
}

TEST(GameMediaAdoptRequestReading, ObjectAndArray) {
  // A null address reads as none, and the unknown member "x" is ignored.
  auto object = GameMediaAdoptRequest::read_json(
      Json::parse(R"({"relativePath":"a/b.wav","sha256":"ab","originalUrl":null,"x":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->relative_path, "a/b.wav");
  EXPECT_EQ(object->sha256, "ab");
  EXPECT_EQ(object->original_url, std::nullopt);
  // In the array form the position decides: path, digest, address.
  auto array = GameMediaAdoptRequest::read_json(Json::parse(R"(["a/b.wav","ab","https://x"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->original_url, "https://x");
  auto missing = GameMediaAdoptRequest::read_json(Json::parse(R"({"relativePath":"a"})"));
  ASSERT_FALSE(missing);
  // The message names the field by its JSON spelling.
  EXPECT_EQ(missing.error(), "missing field `sha256`");
}

std::string sha256_of(std::string_view bytes) {
  // The digest as the system's own tool computes it, so the test does not share the
  // code under test.
  testing::TempDir dir;
  testing::write_file(dir.path() / "in", bytes);
  // The single quotes keep blanks in the temporary path from splitting the argument.
  const std::string command = "sha256sum '" + (dir.path() / "in").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char out[65] = {};
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits. The tool prints the file name after
  // them, and that part is left unread.
  const std::size_t got = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, got);
}

}  // namespace
}  // namespace zdz::media
