// The digest cache of media sources: its line format, the rules for loading and wiping
// its file, appends that never tear or interleave, and a poisoned lock.

#include "media/digest_cache.hpp"
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "media/media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::read_file;
using testing::write_file;

// The tests put JSON lines into a cache file in the fixture's local folder, then drive it through
// lookup_source_digest and remember_source_digest and compare the returned digest, the number of
// entries in memory and the exact bytes left on disk. The in-memory map hangs off states() and
// reads the file at most once, so a test that wants a changed file read again must call
// reset_digest_cache first. Lines are built with digest_line_text, so the writer and the loader
// are held to one format.
const std::string kDigest(64, 'a');

std::string hex_of(std::size_t i) {
  std::string digest = crypto::sha256_hex(std::to_string(i));
  return digest;
}

// Resetting on both sides of a test keeps a map loaded by one test from answering the lookups of
// another.
class DigestCacheTest : public testing::MediaFixture {
 protected:
  DigestCacheTest() { reset_digest_cache(states()); }
  ~DigestCacheTest() override { reset_digest_cache(states()); }
  // Only names the path. The missing-file test depends on nothing here creating the folder.
  fs::path cache() const { return local() / "media-state" / "digests-v1.jsonl"; }
  files::FileOps& fs() { return files::real_file_ops(); }
  // Writes `count` valid lines of distinct keys.
  void write_lines(std::size_t count, bool final_newline = true) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      // Line i has path "/m/i", size 10 and modification time i, so the last of 20000 lines is
      // found with {"/m/19999", 10, 19999}.
      text += *digest_line_text(DigestKey{"/m/" + std::to_string(i), 10, i}, hex_of(i));
    }
    // Drops just the last line's newline, leaving that line complete but unterminated. The empty
    // check matters because pop_back on an empty string is undefined.
    if (!final_newline && !text.empty()) text.pop_back();
    write_file(cache(), text);
  }
};

TEST_F(DigestCacheTest, LinesReadInBothFormsAndWriteInTheirOrder) {
  // 2^100 + 7 does not fit in 64 bits, and a double would round the 7 away, so an exact match
  // shows that the time is carried as a full 128-bit integer.
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 7;
  EXPECT_EQ(*digest_line_text(DigestKey{"/a/ü \"x\".mp4", 5, big}, kDigest),
            "{\"p\":\"/a/ü \\\"x\\\".mp4\",\"s\":5,\"m\":1267650600228229401496703205383,\"d\":\"" + kDigest +
                "\"}\n");
  // The byte 0xff never occurs in UTF-8, so this path has no JSON line and the result is empty.
  EXPECT_FALSE(digest_line_text(DigestKey{"/a/\xff.mp4", 5, 1}, kDigest));

  struct Case {
    std::string line;
    bool read;
  };
  const std::string upper(64, 'A');
  const std::string d63(63, 'a');
  // The first three are accepted: the written form, an object with reordered fields, upper-case
  // digits and an unknown field, and the array form in the order path, size, time, digest. Among
  // the refused, 340282366920938463463374607431768211456 is 2^128, one more than an unsigned
  // 128-bit integer holds. The digest ending in "g" has the right length but is not hex, and the
  // repeated "p" is refused rather than resolved to either value.
  const std::vector<Case> cases = {
      {R"({"p":"/x","s":5,"m":1267650600228229401496703205383,"d":")" + kDigest + "\"}", true},
      {R"(  {"d":")" + upper + R"(","m":1267650600228229401496703205383,"s":5,"p":"/x","extra":[1]} )", true},
      {R"(["/x",5,1267650600228229401496703205383,")" + kDigest + "\"]", true},
      {R"({"p":"/x","s":5,"m":340282366920938463463374607431768211456,"d":")" + kDigest + "\"}", false},
      {R"({"p":"/x","s":5,"m":1,"d":")" + d63 + "\"}", false},
      {R"({"p":"/x","s":5,"m":1,"d":")" + std::string(63, 'a') + "g\"}", false},
      {R"({"p":"/x","s":5,"m":-1,"d":")" + kDigest + "\"}", false},
      {R"({"p":"/x","s":5,"m":1.5,"d":")" + kDigest + "\"}", false},
      {R"({"p":"/x","s":5,"d":")" + kDigest + "\"}", false},
      {R"(["/x",5,1])", false},
      {R"({"p":"/x","s":5,"m":1,"d":")" + kDigest + "\"} x", false},
      {R"({"p":"/x","p":"/y","s":5,"m":1,"d":")" + kDigest + "\"}", false},
      {"", false},
      {"{\"p\":\"/x\",\"s\":5,\"m\":1,\"d\":\"" + kDigest.substr(0, 10), false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_digest_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.read) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->first.path, "/x");
    EXPECT_EQ(parsed->first.size, 5u);
    EXPECT_TRUE(parsed->first.modified_ns == big);
    EXPECT_EQ(parsed->second, kDigest);  // kept in lower case
  }
}

TEST_F(DigestCacheTest, TheFileIsLoadedOnceAndBadLinesCostOnlyThemselves) {
  // Of these lines only /a and /c are valid. The digest of /b is one digit short and the last line
  // is cut off, yet /c between them must still load.
  write_file(cache(), "garbage\n\n" + *digest_line_text(DigestKey{"/a", 1, 2}, std::string(64, 'B')) +
                          "{\"p\":\"/b\",\"s\":1,\"m\":2,\"d\":\"" + std::string(63, 'b') + "\"}\r\n" +
                          *digest_line_text(DigestKey{"/c", 1, 2}, kDigest) + "{\"p\":\"/torn");
  // This first lookup loads the file. The digest was written as "B" and comes back as "b".
  EXPECT_EQ(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, cache()), std::string(64, 'b'));
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/b", 1, 2}, cache()));
  EXPECT_EQ(lookup_source_digest(states(), fs(), DigestKey{"/c", 1, 2}, cache()), kDigest);
  // All three parts of the key must match.
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/a", 2, 2}, cache()));
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 3}, cache()));
  EXPECT_EQ(digest_cache_entries(states()), 2u);

  // Not read a second time in this process.
  write_file(cache(), *digest_line_text(DigestKey{"/d", 1, 2}, kDigest));
  // The file now holds /d, but the map was filled by the first lookup, so the answer is still a
  // miss.
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/d", 1, 2}, cache()));

  // An append after a torn line starts on a line of its own.
  write_file(cache(), "{\"p\":\"/torn");
  // Without the newline put in front, the new JSON would join the torn text and be unreadable at
  // the next load.
  remember_source_digest(states(), fs(), DigestKey{"/e", 3, 4}, kDigest, cache());
  EXPECT_EQ(read_file(cache()), "{\"p\":\"/torn\n" + *digest_line_text(DigestKey{"/e", 3, 4}, kDigest));
}

TEST_F(DigestCacheTest, MissingUnreadableAndNonUtf8FilesCountAsEmpty) {
  // Missing: the first remembered digest creates the folder and the file.
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, cache()));
  remember_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, kDigest, cache());
  EXPECT_EQ(read_file(cache()), *digest_line_text(DigestKey{"/a", 1, 2}, kDigest));

  // The map still holds /a from the remember above, so without a reset the next lookup would hit
  // in memory and never read the bad file.
  reset_digest_cache(states());
  // Unlike a malformed line, one byte that is not UTF-8 discards the whole file, including the
  // valid line before it.
  write_file(cache(), *digest_line_text(DigestKey{"/a", 1, 2}, kDigest) + "\xff\n");
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, cache()));

  reset_digest_cache(states());
  fs::remove(cache());
  fs::create_directories(cache());  // a folder in the file's place cannot be read or appended to
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, cache()));
  // The append cannot succeed on a folder, but the entry has to reach the map all the same.
  remember_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, kDigest, cache());
  EXPECT_EQ(lookup_source_digest(states(), fs(), DigestKey{"/a", 1, 2}, cache()), kDigest);  // in memory only

  // Without a cache file the map still works; a path that is no UTF-8 stays in memory.
  reset_digest_cache(states());
  fs::remove_all(cache());
  remember_source_digest(states(), fs(), DigestKey{"/m", 1, 2}, kDigest, std::nullopt);
  EXPECT_EQ(lookup_source_digest(states(), fs(), DigestKey{"/m", 1, 2}, std::nullopt), kDigest);
  remember_source_digest(states(), fs(), DigestKey{"/\xff", 1, 2}, kDigest, cache());
  EXPECT_EQ(lookup_source_digest(states(), fs(), DigestKey{"/\xff", 1, 2}, cache()), kDigest);
  // Covers both calls above: neither the missing cache path nor the path that has no line text may
  // create a file.
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(DigestCacheTest, TwentyThousandLinesLoadWholeAndOneMoreWipesTheFile) {
  struct Case {
    std::size_t lines;
    bool final_newline;
    bool wiped;
  };
  // The limit is inclusive: 20000 lines load with or without a final newline, and 20001 lose
  // everything.
  for (const Case c : {Case{20000, true, false}, Case{20000, false, false}, Case{20001, true, true}}) {
    reset_digest_cache(states());
    write_lines(c.lines, c.final_newline);
    // Key 19999 sits on the last line of a 20000-line file, so a hit shows that an unterminated
    // last line is read. In the 20001-line file the key is present too, so a miss there means that
    // all lines were dropped, not just the extra one.
    const bool hit =
        lookup_source_digest(states(), fs(), DigestKey{"/m/19999", 10, 19999}, cache()).has_value();
    EXPECT_EQ(hit, !c.wiped) << c.lines;
    EXPECT_EQ(digest_cache_entries(states()), c.wiped ? 0u : 20000u) << c.lines;
    EXPECT_EQ(fs::exists(cache()), !c.wiped) << c.lines;
  }
  // Blank lines count as lines.
  reset_digest_cache(states());
  // 19999 lines plus two blank ones make 20001, one over the limit. The stream below is a
  // temporary, so it is flushed and closed before the lookup.
  write_lines(19999);
  { std::ofstream(cache(), std::ios::app) << "\n\n"; }
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/m/0", 10, 0}, cache()));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(DigestCacheTest, AFullMapIsClearedAndTheFileStartsAgainWithTheNewLine) {
  write_lines(20000);
  // Loads the map to its limit first, so that the remember below meets a full map.
  ASSERT_TRUE(lookup_source_digest(states(), fs(), DigestKey{"/m/5", 10, 5}, cache()));
  ASSERT_EQ(digest_cache_entries(states()), 20000u);
  // The map is cleared before the new key goes in, and the file is replaced rather than appended
  // to; otherwise the file would reach 20001 lines and be wiped at the next load.
  remember_source_digest(states(), fs(), DigestKey{"/new", 1, 1}, kDigest, cache());
  EXPECT_EQ(digest_cache_entries(states()), 1u);
  EXPECT_EQ(read_file(cache()), *digest_line_text(DigestKey{"/new", 1, 1}, kDigest));
  EXPECT_FALSE(lookup_source_digest(states(), fs(), DigestKey{"/m/5", 10, 5}, cache()));
}

TEST_F(DigestCacheTest, ConcurrentAppendsNeverInterleaveAndAPoisonedLockSkipsTheCache) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The letter and the
    // index together make all 400 keys distinct.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Long paths make a torn or interleaved write visible.
        const std::string path = "/" + std::string(3000, static_cast<char>('a' + t)) + std::to_string(i);
        remember_source_digest(states(), files::real_file_ops(), DigestKey{path, 1, 1}, kDigest, cache());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = read_file(cache());
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // Has to stop the test: npos + 1 wraps to 0, and the loop would start again from the
    // beginning.
    ASSERT_NE(end, std::string::npos);
    // Two lines run together would fail here, since the parser refuses text after the closing
    // brace.
    ASSERT_TRUE(parse_digest_line(std::string_view(text).substr(at, end - at)));
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));

  digest_cache_lock(states()).poison();
  // Thread 0 stored this key in its first round, so only the poisoned lock can explain the miss.
  EXPECT_FALSE(
      lookup_source_digest(states(), fs(), DigestKey{"/" + std::string(3000, 'a') + "0", 1, 1}, cache()));
  remember_source_digest(states(), fs(), DigestKey{"/poisoned", 1, 1}, kDigest, cache());
  EXPECT_EQ(read_file(cache()), text);
}

}  // namespace
}  // namespace zdz::media
