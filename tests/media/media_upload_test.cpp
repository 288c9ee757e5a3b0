// Chunked local uploads: the chunk rule, the partial file's offsets, the final name
// and address, the map records, cancelling, and one chunk sent by two threads.

#include <sys/mount.h>

#include <barrier>
#include <cstring>
#include <thread>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::read_file;

// Used by the tests that need only one upload. Its lower-case, hyphenated spelling is also the
// spelling of the upload's folder on disk.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A chunk passes when it is not empty, is at most 1,048,576 bytes and ends at or before the total.
// With offset 5, total 10 and length 6 the end would be 11, so it is refused. In the last case
// UINT64_MAX + 2 wraps round to 1, which a plain comparison of the sum with the total would let
// through.
TEST(ChunkRule, RefusesWhatDoesNotFitAndAcceptsOneMebibyte) {
  struct Case {
    std::uint64_t offset, total, length;
    bool ok;
  };
  const Case cases[] = {
      {0, 10, 10, true},
      {0, 10, 0, false},
      {0, 0, 1, false},
      {5, 10, 6, false},
      {0, 2'000'000, 1'048'576, true},
      {0, 2'000'000, 1'048'577, false},
      {UINT64_MAX, UINT64_MAX, 2, false},
  };
  for (const auto& c : cases) {
    auto end = check_transfer_chunk(c.offset, c.total, c.length);
    EXPECT_EQ(end.has_value(), c.ok) << c.offset << " " << c.total << " " << c.length;
    if (end) {
      // The value returned is the end of the chunk, which is the offset the next chunk has to
      // carry.
      EXPECT_EQ(*end, c.offset + c.length);
    } else {
      EXPECT_EQ(end.error(), kInvalidTransfer);
    }
  }
}

// Sends chunks through app_, so a test that swaps app_.file_ops changes the file calls beneath the
// same chunk helper.
class Upload : public MediaFixture {
 protected:
  Result<MediaPathResult> chunk(std::string_view id, std::string_view name, std::uint64_t offset,
                                std::uint64_t total, std::string_view bytes) {
    return local_media_transfer(app_, id, name, offset, total, bytes);
  }
  // The identifier goes into the path exactly as given, with no change of case and no stripping of
  // braces. Tests rely on this to check that an upload's folder keeps the spelling it was sent
  // with.
  fs::path folder(std::string_view id = kId) const { return root() / "User Content" / std::string(id); }
};

// Nine bytes travel as three chunks of three. Chunks gather in upload.part, and the one whose end
// equals the total moves that file to its final name and writes the map records.
TEST_F(Upload, ChunksAppendInOrderAndTheLastRegistersTheFile) {
  auto first = chunk(kId, "Round: 1/intro.mp4", 0, 9, "abc");
  ASSERT_TRUE(first);
  // An unfinished upload answers with ok alone. The other fields are still present as null, and
  // the exact text pins their order as well.
  EXPECT_EQ(json::write_compact(first->to_json()),
            R"({"ok":true,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})");

  // Offset 0 starts a partial file and is refused while one exists, so a repeated first chunk can
  // neither truncate nor overwrite the bytes already stored.
  auto again = chunk(kId, "x", 0, 9, "zzz");
  ASSERT_FALSE(again) << "a first chunk twice";
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(folder() / "upload.part"), "abc");

  ASSERT_TRUE(chunk(kId, "x", 3, 9, "def"));
  // The partial file is 6 bytes long here. Offset 3 repeats a stored chunk, and 1 and 5 match no
  // chunk border. Each would still end within the total of 9, so the refusal comes from comparing
  // the offset with the partial file's length.
  for (std::uint64_t offset : {3u, 1u, 5u}) {
    auto wrong = chunk(kId, "x", offset, 9, "ghi");
    ASSERT_FALSE(wrong) << offset;
    EXPECT_EQ(wrong.error(), kTransferOffsetChanged) << offset;
  }
  EXPECT_EQ(read_file(folder() / "upload.part"), "abcdef");

  // 6 + 3 reaches the total of 9, so this chunk finishes the upload. The name "x" sent with the
  // middle chunk leaves no trace in the result.
  auto last = chunk(kId, "Round: 1/intro.mp4", 6, 9, "ghi");
  ASSERT_TRUE(last);
  // The colon is dropped and the slash becomes a space, so a name that looks like a path stays a
  // single file inside the upload's folder.
  const fs::path file = folder() / "Round 1 intro.mp4";
  EXPECT_EQ(last->path, file.string());
  EXPECT_EQ(last->name, "Round 1 intro.mp4");
  EXPECT_EQ(last->bytes, 9u);
  EXPECT_EQ(last->exists, true);
  EXPECT_EQ(read_file(file), "abcdefghi");
  EXPECT_FALSE(fs::exists(folder() / "upload.part"));

  const std::string address = "corva-local://media/" + std::string(kId) + "/Round 1 intro.mp4";
  const std::string relative = "User Content/" + std::string(kId) + "/Round 1 intro.mp4";
  // A finished file has four records: its address with and without the "url::" prefix, the way
  // back from relative path to address, and a fingerprint of the file on disk.
  const MediaMap map = load_media_map(app_, root());
  EXPECT_EQ(map.at(address), relative);
  EXPECT_EQ(map.at("url::" + address), relative);
  EXPECT_EQ(map.at("verified-source::" + relative), address);
  EXPECT_EQ(map.at("verified-file::" + relative), *file_fingerprint_key(files::real_file_ops(), file));

  // A grant that accepts any path leaves the map and the file on disk to decide whether the
  // address resolves.
  app_.grant_asset_file = [](const fs::path&) -> Result<void> { return {}; };
  MediaPathRequest request;
  request.url = address;
  auto resolved = resolve_media_request(app_, request);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, fs::canonical(file).string());

  // The same identifier again replaces the finished file.
  ASSERT_TRUE(chunk(kId, "Round: 1/intro.mp4", 0, 2, "xy"));
  // Offset 0 is accepted again because finishing the upload removed upload.part. With 0 + 2 equal
  // to the total of 2, that one chunk both starts and ends the replacement.
  EXPECT_EQ(read_file(file), "xy");
}

// Each case sends one byte with a total of 1, so an accepted name is finished at once and its
// final path can be compared directly.
TEST_F(Upload, NamesAndIdentifiers) {
  const std::string capital = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string id, name;
    std::optional<std::string> final_name;  // none: refused with `error`
    std::string error;
  };
  // The name upload.part is refused because the partial file uses it, and the comparison respects
  // case, so Upload.part is allowed. Names with nothing usable left become media.bin. The first
  // two cases share an identifier, so the second also shows that the refusal left no partial file
  // in the way.
  const std::vector<Case> cases = {
      {std::string(kId), "upload.part", std::nullopt, std::string(kChooseAnotherFilename)},
      {std::string(kId), "Upload.part", "Upload.part", ""},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "   ", "media.bin", ""},
      {"6ba7b811-9dad-41d1-80b4-00c04fd430c8", "???", "media.bin", ""},
      {capital, "a.wav", "a.wav", ""},
      {"{6ba7b812-9dad-41d1-80b4-00c04fd430c8}", "b.wav", "b.wav", ""},
      {"word", "c.wav", std::nullopt, std::string(kInvalidTransfer)},
  };
  for (const auto& c : cases) {
    auto result = chunk(c.id, c.name, 0, 1, "x");
    if (!c.final_name) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << c.id << " " << c.name << ": " << result.error();
    EXPECT_EQ(result->path, (folder(c.id) / *c.final_name).string());
  }
  EXPECT_TRUE(fs::is_directory(folder(capital))) << "the identifier names its folder as sent";
  // A refused identifier must not leave a folder behind.
  EXPECT_FALSE(fs::exists(root() / "User Content" / "word"));
}

// Cancelling removes the partial file first and then the folder, but the folder goes only if
// nothing else is in it.
TEST_F(Upload, CancelDropsThePartialFileAndAnEmptyFolderOnly) {
  ASSERT_TRUE(chunk(kId, "a.bin", 0, 4, "ab"));
  ASSERT_TRUE(cancel_local_upload(app_, MediaCancelRequest{std::string(kId)}));
  EXPECT_FALSE(fs::exists(folder()));
  ASSERT_TRUE(cancel_local_upload(app_, MediaCancelRequest{std::string(kId)})) << "nothing to cancel";

  // 2 of 2 bytes finishes the upload, so the cancel that follows finds no partial file and a
  // folder that is not empty.
  ASSERT_TRUE(chunk(kId, "a.bin", 0, 2, "ab"));
  ASSERT_TRUE(cancel_local_upload(app_, MediaCancelRequest{std::string(kId)}));
  EXPECT_TRUE(fs::exists(folder() / "a.bin")) << "a finished upload stays";

  // A folder called upload.part is not the partial file.
  const std::string other = "6ba7b813-9dad-41d1-80b4-00c04fd430c8";
  fs::create_directories(folder(other) / "upload.part");
  ASSERT_TRUE(cancel_local_upload(app_, MediaCancelRequest{other}));
  EXPECT_TRUE(fs::is_directory(folder(other) / "upload.part"));

  // Cancelling reports a malformed identifier with a different message from the one a chunk gets.
  auto bad = cancel_local_upload(app_, MediaCancelRequest{"nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kInvalidImportIdentity);
}

TEST_F(Upload, OneChunkSentByTwoThreadsAppendsOnce) {
  for (int round = 0; round < 8; ++round) {
    // Rounds 0 to 7 give first groups 6ba7b820 to 6ba7b827, so each round has a valid identifier
    // and a folder of its own.
    const std::string id = "6ba7b8" + std::to_string(20 + round) + "-9dad-41d1-80b4-00c04fd430c8";
    ASSERT_TRUE(chunk(id, "race.bin", 0, 6, "ab"));
    // The barrier holds both threads until each is running, which makes their calls likely to
    // overlap.
    std::barrier start(2);
    // Each thread fills only its own slot and the slots are read after the joins, so they need no
    // lock.
    std::optional<Result<MediaPathResult>> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();
        results[t].emplace(chunk(id, "race.bin", 2, 6, "cd"));
      });
    }
    for (auto& thread : threads) thread.join();
    // This must be an ASSERT, because the next line picks the loser on the assumption that exactly
    // one call succeeded.
    const int succeeded = (*results[0] ? 1 : 0) + (*results[1] ? 1 : 0);
    ASSERT_EQ(succeeded, 1) << round;
    const auto& failed = *results[0] ? *results[1] : *results[0];
    // The winner has grown the partial file from 2 to 4 bytes, so the loser's offset of 2 no
    // longer matches.
    EXPECT_EQ(failed.error(), kTransferOffsetChanged);
    EXPECT_EQ(read_file(folder(id) / "upload.part"), "abcd");
  }
}

TEST_F(Upload, FailuresKeepWhatWasWritten) {
  files::FaultyFileOps faulty;
  app_.file_ops = &faulty;
  ASSERT_TRUE(chunk(kId, "a.bin", 0, 4, "ab"));
  // Armed only after the first chunk is stored, so "ab" is on disk before writing starts to fail.
  faulty.fail_from(files::FileOp::kWrite, 1, ENOSPC);
  auto full = chunk(kId, "a.bin", 2, 4, "cd");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(folder() / "upload.part"), "ab");

  faulty.reset();
  // The map cannot be saved: the file is in place, the map has not learned it.
  faulty.fail_from(files::FileOp::kRename, 1, EIO);
  // With the write failure cleared, the chunk is written and the upload reaches its total of 4.
  // The rename that then fails is the one to the final name, so upload.part keeps the complete
  // "abcd".
  auto unsaved = chunk(kId, "a.bin", 2, 4, "cd");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(folder() / "upload.part"), "abcd") << "a failed rename leaves the partial file";
}

// A chunk that fails part way, or whose flush fails, leaves the partial file where it
// was, so the very same chunk goes through when it is sent again.
TEST_F(Upload, AFailedChunkIsCutOffAndCanBeSentAgain) {
  struct Case {
    const char* what;
    std::function<void(files::FaultyFileOps&)> arm;
    std::uint64_t total;
  };
  // A total of 9 makes "def" a middle chunk, while a total of 6 makes it the last one, since 3 + 3
  // is 6.
  const Case cases[] = {
      {"disk full after part of the chunk",
       [](files::FaultyFileOps& f) {
         // The first write is cut short and the write for the remainder fails, so part of "def"
         // has already reached the file when the error comes.
         f.short_write(1, 2);
         f.fail_call(files::FileOp::kWrite, 2, ENOSPC);
       },
       9},
      {"flush of the last chunk fails",
       [](files::FaultyFileOps& f) { f.fail_call(files::FileOp::kFsync, 1, EIO); }, 6},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Without this the partial file of the previous case would make the next first chunk fail with
    // "File exists".
    fs::remove_all(folder(), ignored);
    app_.file_ops = &files::real_file_ops();
    ASSERT_TRUE(chunk(kId, "a.bin", 0, c.total, "abc")) << c.what;
    // A new object for each case, put in place after the first chunk, so its call numbers count
    // only the calls made for "def".
    files::FaultyFileOps faulty;
    c.arm(faulty);
    app_.file_ops = &faulty;
    ASSERT_FALSE(chunk(kId, "a.bin", 3, c.total, "def")) << c.what;
    app_.file_ops = &files::real_file_ops();
    // The length must be back at 3, or the repeated chunk at offset 3 would be refused as a
    // changed offset.
    EXPECT_EQ(read_file(folder() / "upload.part"), "abc") << c.what;
    auto again = chunk(kId, "a.bin", 3, c.total, "def");
    ASSERT_TRUE(again) << c.what << ": " << again.error();
  }
}

// The same on a real file system that fills up: a 2 MiB tmpfs under the media root.
TEST_F(Upload, AChunkThatFillsARealDiskCanBeSentAgainOnceThereIsRoom) {
  fs::create_directories(root());
  if (::mount("zdz-upload", root().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0) {
    GTEST_SKIP() << "Mounting a small tmpfs is not allowed here: " << std::strerror(errno);
  }
  // Unmounting in a destructor also covers an ASSERT that leaves the test early. MNT_DETACH lets
  // the unmount succeed even if a file there is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root()};
  // Filler takes all but about 150,000 bytes of the disk.
  const fs::path filler = root() / "filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    // (2,097,152 - 150,000) / 4096 rounds down to 475 blocks, or 1,945,600 bytes, which leaves
    // 151,552 of the nominal size.
    const std::size_t blocks = (2 * 1024 * 1024 - 150'000) / block.size();
    for (std::size_t i = 0; i < blocks; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  // The first chunk fits in the room left and the second does not. Both are below the 1 MiB limit,
  // so the chunk rule cannot be what refuses them.
  const std::string first(100'000, 'a');
  const std::string second(200'000, 'b');
  const std::uint64_t total = first.size() + second.size();
  ASSERT_TRUE(chunk(kId, "big.bin", 0, total, first));
  auto full = chunk(kId, "big.bin", first.size(), total, second);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  // Whatever part of the second chunk fitted has been cut off again, so offset 100,000 is still
  // the right one for the repeat.
  EXPECT_EQ(fs::file_size(folder() / "upload.part"), first.size());

  fs::remove(filler);
  auto again = chunk(kId, "big.bin", first.size(), total, second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->bytes, total);
}

// The process dies at every file call of a replacing last chunk in turn: the final
// name holds the first upload's file or the second's, whole, and the map reads.
TEST_F(Upload, AKillAtAnyStepOfTheLastChunkLeavesOldOrNewContent) {
  const fs::path file = folder() / "clip.bin";
  bool finished = false;
  // Each round lets one more file call through before the failures begin. The loop ends at the
  // first round in which the chunk succeeds, and the limit of 200 stops it if none does.
  for (int step = 1; step < 200 && !finished; ++step) {
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    app_.file_ops = &files::real_file_ops();
    ASSERT_TRUE(chunk(kId, "clip.bin", 0, 3, "old"));
    // Created once "old" is in place, so the finished first upload is the state that the
    // interrupted replacement starts from.
    auto crash = files::CrashFileOps::over(home_.path());
    ASSERT_TRUE(crash);
    // The failing layer sits on top of the crash layer, so calls before the chosen step still
    // reach the crash layer and later ones do not.
    files::FaultyFileOps dying(**crash);
    dying.fail_from(files::FileOp::kAny, step, EIO);
    app_.file_ops = &dying;
    finished = chunk(kId, "clip.bin", 0, 3, "new").has_value();
    app_.file_ops = &files::real_file_ops();
    ASSERT_TRUE((*crash)->crash()) << step;
    const std::string content = read_file(file);
    EXPECT_TRUE(content == "old" || content == "new") << "step " << step << ": '" << content << "'";
    // A chunk that reported success must still be there after the crash, so the old content is no
    // longer acceptable.
    if (finished) {
      EXPECT_EQ(content, "new");
    }
    auto parsed = json::parse(read_file(map_file()));
    EXPECT_TRUE(parsed && parsed->is_object()) << "step " << step;
  }
  // If no round succeeded, the loop ran out of steps before it had covered the whole sequence of
  // calls.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zdz::media
