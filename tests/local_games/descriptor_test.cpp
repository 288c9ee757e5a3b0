// Descriptor files: the name rule, the folder and installed kinds with every refusal,
// and the installed record's strict second read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/file_ops_forwarding.hpp"
#include "local_games/fixture.hpp"
#include "local_games/local_game_descriptor.hpp"
#include "local_games/messages.hpp"
#include "support/files.hpp"

namespace {

using namespace zdz::local_games;
using namespace zdz::local_games::testing;
namespace msg = zdz::local_games::messages;

// The public key of RFC 8032's first test vector: a point of the curve, of full order.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The version is inserted without quotes and as text, so a test can write 256, -1 or 1.0 there.
// The title and key go in unescaped, which lets a case pass a JSON escape such as \t through to
// the parser.
std::string installed_json(const std::string& title = "Trivia", int port = 4000,
                           const std::string& key = kKey, const std::string& version = "1") {
  return fmt::format(R"({{"kind":"installed","version":{},"title":"{}","port":{},"publicKey":"{}"}})",
                     version, title, port, key);
}

// A temporary folder with one file for each page rule: two usable pages, a page with the wrong
// extension, and a directory whose name looks like a page. Each test makes its own, so descriptor
// files do not mix.
struct Game {
  TempFolder folder;
  Game() {
    // The upper-case extension shows that the page rule ignores case, unlike the rule for
    // descriptor names.
    folder.write("play/index.HTML", "<p>producer</p>");
    folder.write("play/viewer.htm", "<p>viewer</p>");
    folder.write("play/index.php", "<?php");
    // The file inside is there to make sub.html a directory, which has an acceptable extension but
    // is no page.
    folder.write("play/sub.html/inner.txt", "dir");
  }
  fs::path write(const std::string& name, const std::string& bytes) const {
    return folder.write(name, bytes);
  }
  // Writes the bytes under the given name and reads them back as a descriptor. Success becomes
  // "ok", so accepted and refused cases share one comparison.
  std::string read_error(const std::string& name, const std::string& bytes) const {
    const auto result = read_game_descriptor(write(name, bytes));
    return result ? "ok" : result.error();
  }
};

TEST(DescriptorName, IsExactAndCaseSensitive) {
  for (const char* yes : {"corva-game.json", "quiz.corva-game.json", "a.corva-game.json"}) {
    EXPECT_TRUE(is_descriptor_file_name(yes)) << yes;
  }
  // The ending must be the whole name or follow a dot, which rules out "xcorva-game.json". The
  // name starting with byte ff is not valid UTF-8 and is refused although its ending is right.
  for (const char* no : {"quiz.Corva-Game.json", "corva-game.json.txt", "Corva-game.json", "xcorva-game.json",
                         "quiz.corva-game.JSON", "\xff.corva-game.json", "game.json"}) {
    EXPECT_FALSE(is_descriptor_file_name(no)) << no;
  }
}

TEST(ReadGameDescriptor, ReadsAFolderGameAndKeepsWhatWasWritten) {
  Game game;
  const auto path =
      game.write("corva-game.json",
                 R"({"title":"  Quiz night ","producer":"play/index.HTML","viewer":"play/viewer.htm",)"
                 R"("producer":"play/viewer.htm","kind":"folder","extra":1})");
  const auto read = read_game_descriptor(path);
  ASSERT_TRUE(read) << read.error();
  const auto& folder = std::get<FolderDescriptor>(*read);
  // The spaces survive reading. Trimming an installed game's title happens later, when the
  // connection is made.
  EXPECT_EQ(folder.title, "  Quiz night ");
  // A repeated key takes its last value.
  EXPECT_EQ(folder.producer, "play/viewer.htm");
  EXPECT_EQ(folder.viewer, "play/viewer.htm");
  // The folder comes from where the descriptor lies, not from anything written in it.
  EXPECT_EQ(folder.folder, game.folder.path());

  // The array form gives title, producer and viewer by position, and has exactly three entries.
  const auto array = read_game_descriptor(
      game.write("list.corva-game.json", R"(["Array game","play/index.HTML","play/viewer.htm"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(std::get<FolderDescriptor>(*array).title, "Array game");
  // A trailing separator is no other path.
  EXPECT_TRUE(read_game_descriptor(path.string() + "/"));
}

TEST(ReadGameDescriptor, RefusesEachFaultWithItsSentence) {
  Game game;
  // A valid pair of pages, so that cases built with folder() can fail only for their title, name,
  // size or encoding.
  const std::string pages = R"("producer":"play/index.HTML","viewer":"play/viewer.htm")";
  const auto folder = [&](const std::string& title) {
    return fmt::format(R"({{"title":"{}",{}}})", title, pages);
  };
  // Trailing spaces are legal JSON, so padding this text changes its size and nothing else.
  const std::string padded = folder("x");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Several cases pin the order of the checks. The k cases lack title and pages but are refused
  // for their kind, and a null kind counts as present. "play/gone.php" is reported as missing and
  // not as a wrong extension, so existence comes first. "/play/index.php" is refused for its
  // leading slash before its extension matters.
  const Case cases[] = {
      {"quiz.Corva-Game.json", folder("x"), std::string(msg::kDescriptorName)},
      {"corva-game.json.txt", folder("x"), std::string(msg::kDescriptorName)},
      {"big.corva-game.json", padded + std::string(16385 - padded.size(), ' '),
       std::string(msg::kDescriptorTooLarge)},
      {"bad.corva-game.json", "{\"title\":", std::string(msg::kDescriptorInvalidJson)},
      {"trail.corva-game.json", folder("x") + " x", std::string(msg::kDescriptorInvalidJson)},
      {"latin.corva-game.json", folder("caf\xe9"), std::string(msg::kDescriptorInvalidJson)},
      {"k1.corva-game.json", R"({"kind":"Folder"})", std::string(msg::kFormatNotSupported)},
      {"k2.corva-game.json", R"({"kind":1})", std::string(msg::kFormatNotSupported)},
      {"k3.corva-game.json", R"({"kind":null})", std::string(msg::kFormatNotSupported)},
      {"k4.corva-game.json", R"({"kind":{}})", std::string(msg::kFormatNotSupported)},
      {"s.corva-game.json", R"("quiz")", std::string(msg::kNeedsTitleAndPages)},
      {"n.corva-game.json", "12", std::string(msg::kNeedsTitleAndPages)},
      {"a2.corva-game.json", R"(["t","play/index.HTML"])", std::string(msg::kNeedsTitleAndPages)},
      {"a4.corva-game.json", R"(["t","play/index.HTML","play/viewer.htm","x"])",
       std::string(msg::kNeedsTitleAndPages)},
      {"nt.corva-game.json", R"({"title":3,"producer":"play/index.HTML","viewer":"play/viewer.htm"})",
       std::string(msg::kNeedsTitleAndPages)},
      {"nv.corva-game.json", R"({"title":"t","producer":"play/index.HTML"})",
       std::string(msg::kNeedsTitleAndPages)},
      {"ws.corva-game.json", folder(" \\t\\u3000 "), std::string(msg::kNeedsShortTitle)},
      {"long.corva-game.json", folder(std::string(241, 'x')), std::string(msg::kNeedsShortTitle)},
      {"php.corva-game.json", R"({"title":"t","producer":"play/index.php","viewer":"play/viewer.htm"})",
       std::string(msg::kPagesMustBeHtml)},
      {"gone.corva-game.json", R"({"title":"t","producer":"play/gone.php","viewer":"play/viewer.htm"})",
       fmt::format(msg::kGameFileMissing, "play/gone.php")},
      {"slash.corva-game.json", R"({"title":"t","producer":"/play/index.php","viewer":"play/viewer.htm"})",
       std::string(msg::kChooseInsideFolder)},
      {"dir.corva-game.json", R"({"title":"t","producer":"play/sub.html","viewer":"play/viewer.htm"})",
       std::string(msg::kMustBeInsideFolder)},
      {"view.corva-game.json", R"({"title":"t","producer":"play/index.HTML","viewer":"play/index.php"})",
       std::string(msg::kPagesMustBeHtml)},
  };
  for (const auto& c : cases) EXPECT_EQ(game.read_error(c.name, c.bytes), c.error) << c.name;
  // Exactly 16384 bytes is accepted; the table's 16385 is the first size refused.
  EXPECT_EQ(game.read_error("max.corva-game.json", padded + std::string(16384 - padded.size(), ' ')), "ok");
  // The limit applies to the decoded title. Written in the file it takes 238 + 6 = 244 characters,
  // but the escape decodes to two UTF-8 bytes, giving 240. The table refuses 241.
  EXPECT_EQ(game.read_error("t240.corva-game.json", folder(std::string(238, 'x') + "\\u00e9")), "ok");
}

TEST(ReadGameDescriptor, APathThatIsNotTheCanonicalOneHasMoved) {
  Game game;
  const auto path = game.write("corva-game.json",
                               R"({"title":"t","producer":"play/index.HTML","viewer":"play/viewer.htm"})");
  // Both links lead to the real, valid descriptor, so only the way the path is written can cause
  // the refusal.
  fs::create_symlink(path, game.folder.path() / "link.corva-game.json");
  fs::create_directory_symlink(game.folder.path(), game.folder.path() / "again");
  // On a case-sensitive file system this names no file at all.
  const fs::path upper = game.folder.path() / "CORVA-GAME.JSON";
  // Links, a ".." step and a file that does not exist share one sentence: the reader does not
  // follow the path to a descriptor kept under another name.
  for (const fs::path& moved :
       {game.folder.path() / "link.corva-game.json", game.folder.path() / "again/corva-game.json", upper,
        game.folder.path() / "missing.corva-game.json", game.folder.path() / "play/../corva-game.json"}) {
    const auto result = read_game_descriptor(moved);
    ASSERT_FALSE(result) << moved;
    EXPECT_EQ(result.error(), msg::kGameFileMoved) << moved;
  }
  // A file that exists but cannot be opened.
  fs::permissions(path, fs::perms::none);
  // Root may open the file whatever its permission bits say, so the check makes sense only for
  // other users.
  if (::geteuid() != 0) {
    // The path is canonical here, so the sentence is the one for an unreadable file and not the
    // one for a moved file.
    EXPECT_EQ(read_game_descriptor(path).error(), msg::kLocalGameFileMissing);
  }
}

TEST(ReadGameDescriptor, ReadsAnInstalledGameStrictly) {
  Game game;
  // 1024 is the lowest port accepted; the table below refuses 1023.
  const auto ok = read_game_descriptor(game.write("a.corva-game.json", installed_json("  Trivia  ", 1024)));
  ASSERT_TRUE(ok) << ok.error();
  const auto& installed = std::get<InstalledDescriptor>(*ok);
  EXPECT_EQ(installed.title, "  Trivia  ");
  EXPECT_EQ(installed.port, 1024);
  EXPECT_EQ(installed.public_key, kKey);

  const std::string format(msg::kInvalidConnectionFormat);
  const std::string title_or_port(msg::kInstalledTitleOrPort);
  const std::string identity(msg::kInvalidIdentity);
  // A number that cannot be read into its field is a format fault, while one that can be read but
  // is not allowed gets its own sentence. So version 2 asks for version 1 but 256 is a format
  // fault, and port 70000, above 65535, is a format fault while 1023 and 0 are port faults. A
  // repeated title is refused, though a folder descriptor takes the last value. Among the keys, 32
  // bytes need 44 characters, and "B=" sets bits that the last character must leave zero.
  const std::pair<std::string, std::string> cases[] = {
      {installed_json("T", 4000, kKey, "2"), std::string(msg::kChooseVersion1)},
      {installed_json("T", 4000, kKey, "256"), format},
      {installed_json("T", 4000, kKey, "-1"), format},
      {installed_json("T", 4000, kKey, "1.0"), format},
      {installed_json("T", 70000), format},
      {R"({"kind":"installed","version":1,"title":"T","port":4000,"publicKey":")" + kKey +
           R"(","title":"U"})",
       format},
      {R"({"kind":"installed","version":1,"title":"T","port":4000})", format},
      {R"({"kind":"installed","version":1,"title":"T","port":"4000","publicKey":")" + kKey + "\"}", format},
      {installed_json(std::string(161, 'x')), title_or_port},
      {installed_json("a\\tb"), title_or_port},
      {installed_json("a\\nb"), title_or_port},
      {installed_json("a\\u0085b"), title_or_port},
      {installed_json("   "), title_or_port},
      {installed_json("T", 1023), title_or_port},
      {installed_json("T", 0), title_or_port},
      {installed_json("T", 4000, kKey.substr(0, 43)), identity},
      {installed_json("T", 4000, kKey.substr(0, 42) + "B="), identity},
      {installed_json("T", 4000, zdz::base64_encode(std::string(33, '\x07'))), identity},
      // 32 bytes that name no point of the curve.
      {installed_json("T", 4000, zdz::base64_encode(std::string(32, '\x07'))), identity},
      {installed_json("T", 4000, "not base64!"), identity},
  };
  // The counter gives each case its own file name, so no case overwrites another.
  int n = 0;
  for (const auto& [bytes, error] : cases) {
    EXPECT_EQ(game.read_error(fmt::format("i{}.corva-game.json", n++), bytes), error) << bytes;
  }
  // 160 characters is the longest title accepted here, against 240 bytes for a folder game.
  EXPECT_EQ(game.read_error("t160.corva-game.json", installed_json(std::string(160, 'x'))), "ok");
  // An installed descriptor's trailing text is a format fault, caught by its first read.
  EXPECT_EQ(game.read_error("tail.corva-game.json", installed_json() + "x"),
            std::string(msg::kDescriptorInvalidJson));
}

// Grows the file it is told of before its first stat, as a game rewriting its
// connection file between the two reads would.
class GrowingFileOps : public zdz::files::ForwardingFileOps {
 public:
  // Work goes to the real file operations, so the reads see true bytes and only stat has a side
  // effect.
  GrowingFileOps(fs::path path, std::string more)
      : ForwardingFileOps(zdz::files::real_file_ops()), path_(std::move(path)), more_(std::move(more)) {}
  zdz::files::IoResult<struct stat> stat(const fs::path& path) override {
    // The comparison is on the exact path, so the reader must stat the file under the same path
    // the test gave. The text is added again at each such stat.
    if (path == path_) zdz::test_support::put(path_, zdz::test_support::slurp(path_) + more_);
    // The forwarded call comes after the write, so the size it reports already includes the added
    // text.
    return ForwardingFileOps::stat(path);
  }

 private:
  fs::path path_;
  std::string more_;
};

TEST(ReadGameDescriptor, AConnectionFileThatGrowsBetweenTheReadsIsRefused) {
  Game game;
  const fs::path path = game.write("grow.corva-game.json", installed_json());
  // Adding 16384 spaces to a file that is not empty must pass the 16384-byte limit, while the JSON
  // stays valid. The error differs from kDescriptorTooLarge, which shows that the first read had
  // accepted the file and the second one refused it.
  GrowingFileOps growing(path, std::string(16384, ' '));
  EXPECT_EQ(read_game_descriptor(path, growing).error(), msg::kChooseConnectionFile);
  // Two more spaces keep the file well under the limit, so growth alone is no fault.
  GrowingFileOps still_small(game.write("ok.corva-game.json", installed_json()), "  ");
  EXPECT_TRUE(read_game_descriptor(game.folder.path() / "ok.corva-game.json", still_small));
}

TEST(ValidateInstalledDescriptor, AnswersTheKeyBytes) {
  // Built directly with no file behind it, so the validation is tested apart from the reading.
  InstalledDescriptor d{"installed", 1, "T", 5000, kKey};
  const auto key = validate_installed_descriptor(d);
  ASSERT_TRUE(key);
  // The key text starts with "11". The character '1' stands for 53, or 110101 in binary, and the
  // first eight bits of two of them are 11010111, which is d7.
  EXPECT_EQ((*key)[0], 0xd7);
  // A wrong kind gives the same sentence as a wrong version, even though the version here is still
  // 1.
  d.kind = "folder";
  EXPECT_EQ(validate_installed_descriptor(d).error(), msg::kChooseVersion1);
}

}  // namespace
