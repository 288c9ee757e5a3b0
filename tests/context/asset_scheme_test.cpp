/*
 * Checks how file contents are served at asset addresses, from the scope check to byte ranges,
 * using real files and links in a temporary tree. The fixture lays out that tree and builds a
 * scope on its Documents folder. Its request helper turns a path into an encoded address, adds
 * optional range and origin headers and passes the result to the handler. The tests then compare
 * status, headers and body with bytes they wrote themselves. A last test drives the range parser
 * and resolver directly, without files.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/asset_range.hpp"
#include "context/context.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zdz::context;
using zdz::desktop::SchemeRequest;
using zdz::desktop::SchemeResponse;

// Larger than the 1,024,000 bytes one range may return, so that limit shows in the answers. The
// expected headers below spell the size out as "/5000000" and must change with it.
constexpr std::uint64_t kSongSize = 5'000'000;
// Passed to the handler with each request; an answer to a request without an Origin header is
// expected to name this one as allowed.
constexpr std::string_view kDefaultOrigin = "http://zdz.localhost";

// The sequence repeats after 251 bytes, so a body read from a wrong offset differs from the
// expected one unless the error is a multiple of 251. With seed 3 it starts 3, 10, 17.
std::string pattern_bytes(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Makes the whole chain of folders, so SetUp can name deeply nested files directly; folders that
  // already exist are left alone.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // request can read the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every character outside the unreserved set encoded, the separators included, as the
// page API's address conversion does.
std::string asset_address(const std::string& path, std::string_view origin = "http://asset.localhost") {
  std::string out(origin);
  // This slash ends the origin, and the path's own leading slash follows in encoded form: "/a b"
  // gives "/%2Fa%20b" after the host.
  out += "/";
  // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF, and
  // %02X would print a negative one with more than two digits. In UTF-8 "ü" is the bytes C3 BC and
  // becomes %C3%BC.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// Matches the name with its exact upper and lower case and returns the first hit. The marker text
// keeps a missing header apart from one that is present but empty.
std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// GoogleTest creates a new fixture object for each test, so links and grants added by one test do
// not reach another.
class AssetSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    docs_ = root_ / "Documents";
    media_ = docs_ / "Zideruduzu";
    song_ = pattern_bytes(kSongSize, 3);
    // Replaces three bytes with three, so the length stays kSongSize. It has to happen before the
    // file is written, because song_ is later compared with what is served.
    song_.replace(0, 3, "ID3");
    write_file(media_ / "Music" / "song.mp3", song_);
    write_file(media_ / "small.txt", pattern_bytes(100, 1));
    write_file(media_ / "empty.bin", "");
    write_file(media_ / ".hidden" / "deep" / "x.dat", "hidden");
    write_file(media_ / "Show Media" / "ünïcode clip.dat", "unicode");
    write_file(docs_ / "other" / "secret.txt", "secret");
    write_file(docs_ / "top.txt", "top");
    write_file(root_ / "Library" / "track.mp3", "ID3track");
    write_file(root_ / "Library" / "other.mp3", "ID3other");
    write_file(root_ / "Shared" / "a" / "b.txt", "shared");
    // Its name begins with the whole name of Shared, which catches a folder check that merely
    // compares the start of the text.
    write_file(root_ / "SharedX" / "c.txt", "sibling");
    // The first argument is the target and the second the new link. Two links lead out of the
    // media folder, one stays inside it, and one stands in for Documents itself.
    fs::create_symlink(docs_ / "other" / "secret.txt", media_ / "escape.txt");
    fs::create_symlink(docs_ / "other", media_ / "dirlink");
    fs::create_symlink(media_ / "Music" / "song.mp3", media_ / "alias.mp3");
    fs::create_symlink(docs_, root_ / "DocumentsLink");
    // The scope is given Documents, but what it opens is the Zideruduzu folder below it: the tests
    // expect files directly in Documents to be refused.
    scope_ = std::make_unique<AssetScope>(docs_);
  }

  // Sends the path as written, without normalising it, so ".." segments reach the handler. An
  // empty range or origin means the header is left out, not sent empty.
  SchemeResponse get(const fs::path& path, std::string_view range = {}, std::string_view origin = {}) {
    SchemeRequest request;
    request.uri = asset_address(path.string());
    if (!range.empty()) request.headers.emplace_back("range", std::string(range));
    if (!origin.empty()) request.headers.emplace_back("Origin", std::string(origin));
    return asset_scheme_response(*scope_, request, kDefaultOrigin);
  }

  // Declared before the other members and therefore destroyed after them, so the scope is gone
  // before this object ends.
  zdz::test_support::TempDir temp_{"zdz-asset"};
  fs::path root_, docs_, media_;
  std::string song_;
  std::unique_ptr<AssetScope> scope_;
};

// A 404 is reserved for paths below the media folder. Outside it, existing and missing files both
// give 403, so the status does not tell whether such a file exists.
TEST_F(AssetSchemeTest, ServesFilesInScopeAndRefusesEverythingElse) {
  struct Case {
    fs::path path;
    int status;
  };
  const std::vector<Case> cases = {
      {media_ / "small.txt", 200},
      {media_ / "Music" / "song.mp3", 200},
      {media_ / ".hidden" / "deep" / "x.dat", 200},
      {media_ / "Show Media" / "ünïcode clip.dat", 200},
      {media_ / "alias.mp3", 200},              // a link that stays inside
      {media_ / "Music" / "missing.mp3", 404},  // in scope, no such file
      {media_ / "Music", 404},                  // in scope, no file
      {media_, 403},                            // the media folder itself
      {docs_ / "top.txt", 403},
      {docs_ / "other" / "secret.txt", 403},
      {docs_ / "other" / "missing.txt", 403},        // outside and missing: still a refusal
      {media_ / "escape.txt", 403},                  // a link pointing outside
      {media_ / "dirlink" / "secret.txt", 403},      // a folder link pointing outside
      {media_ / "Music" / ".." / "small.txt", 403},  // ".." even when it lands inside
      {fs::path(media_.string() + "/../Zideruduzu/small.txt"), 403},
      {root_ / "Library" / "track.mp3", 403},  // not granted yet
      {"Zideruduzu/small.txt", 403},           // not an absolute path
  };
  for (const auto& c : cases) {
    auto response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kDefaultOrigin) << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(response.body.empty()) << c.path;
    }
  }
  // Sends the other accepted origin, to show that the answer repeats the caller's origin and not
  // the default.
  auto whole = get(media_ / "Music" / "song.mp3", {}, "zdz://localhost");
  EXPECT_EQ(whole.body, song_);
  EXPECT_EQ(header(whole, "Content-Type"), "audio/mpeg");
  EXPECT_EQ(header(whole, "Content-Length"), std::to_string(kSongSize));
  EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), "zdz://localhost");
  // An answer to a request without a range does not announce range support, while the range test
  // expects "bytes" in this header.
  EXPECT_EQ(header(whole, "Accept-Ranges"), "<absent>");
  auto small = get(media_ / "small.txt");
  EXPECT_EQ(small.body, pattern_bytes(100, 1));
  EXPECT_EQ(header(small, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get(media_ / "alias.mp3").body, song_);
  EXPECT_EQ(get(media_ / "empty.bin").body, "");
}

TEST_F(AssetSchemeTest, AcceptsBothAddressFormsAndALinkedDocumentsFolder) {
  SchemeRequest request;
  // The same encoded path behind the custom scheme; both spellings must lead to the same file.
  request.uri = asset_address((media_ / "small.txt").string(), "asset://localhost");
  EXPECT_EQ(asset_scheme_response(*scope_, request, kDefaultOrigin).status, 200);
  // The scope compares canonical paths, so a Documents folder reached through a link
  // serves the same files, and its linked form is still refused for outside files.
  AssetScope linked(root_ / "DocumentsLink");
  request.uri = asset_address((root_ / "DocumentsLink" / "Zideruduzu" / "small.txt").string());
  EXPECT_EQ(asset_scheme_response(linked, request, kDefaultOrigin).status, 200);
  // The file lies in Documents but beside the media folder, so entering through the link must not
  // widen the scope.
  request.uri = asset_address((root_ / "DocumentsLink" / "top.txt").string());
  EXPECT_EQ(asset_scheme_response(linked, request, kDefaultOrigin).status, 403);
}

TEST_F(AssetSchemeTest, AnswersRangesWithTheirLimitsAndRefusals) {
  struct Case {
    std::string range;
    int status;
    // Rows expecting 416 leave both at zero; the loop moves on before reading them.
    std::uint64_t start = 0, end = 0;  // inclusive, for 206
  };
  // An open range ends 1,024,000 bytes after its start: from 100 the last byte is 100 + 1,024,000
  // - 1 = 1,024,099. A suffix counts back from the end, so -500 covers 4,999,500 to 4,999,999.
  // Malformed headers get the same 416 as ranges past the end.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, 0, 1'023'999},  // cut to 1,024,000 bytes
      {"bytes=0-99", 206, 0, 99},
      {"bytes=100-", 206, 100, 1'024'099},
      {"bytes=-500", 206, kSongSize - 500, kSongSize - 1},
      {"bytes=-6000000", 206, 0, 1'023'999},                     // a suffix longer than the file
      {"bytes=4999000-6000000", 206, 4'999'000, kSongSize - 1},  // end past the last byte
      {"bytes=4999999-4999999", 206, kSongSize - 1, kSongSize - 1},
      {" Bytes = 10 - 20 ", 206, 10, 20},
      {"bytes=6000000-", 416},
      {"bytes=5000000-5000001", 416},
      {"bytes=200-100", 416},
      {"bytes=-0", 416},
      {"bytes=abc", 416},
      {"bytes=1-2-3", 416},
      {"bytes=", 416},
      {"bytes=,", 416},
      {"items=0-1", 416},
      {"0-1", 416},
      {"bytes=99999999999999999999-", 416},
      {"bytes=6000000-, 7000000-", 416},  // every range dropped
  };
  for (const auto& c : cases) {
    auto response = get(media_ / "Music" / "song.mp3", c.range);
    ASSERT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(header(response, "Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "content-range") << c.range;
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kDefaultOrigin) << c.range;
    if (c.status == 416) {
      // With no range to name, a star takes its place and the file size is still reported.
      EXPECT_EQ(header(response, "Content-Range"), "bytes */5000000") << c.range;
      EXPECT_TRUE(response.body.empty());
      continue;
    }
    EXPECT_EQ(header(response, "Content-Range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/5000000")
        << c.range;
    EXPECT_EQ(header(response, "Content-Type"), "audio/mpeg");
    // Both ends are inclusive, hence the added one: 0-99 is 100 bytes.
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.end - c.start + 1));
    // Comparing inside EXPECT_TRUE keeps up to a megabyte of binary data out of the failure
    // message.
    EXPECT_TRUE(response.body == song_.substr(c.start, c.end - c.start + 1)) << c.range;
  }

  // A file shorter than the sniffed head is answered from it.
  auto small = get(media_ / "small.txt", "bytes=10-");
  EXPECT_EQ(small.status, 206);
  EXPECT_EQ(header(small, "Content-Range"), "bytes 10-99/100");
  EXPECT_EQ(small.body, pattern_bytes(100, 1).substr(10));
  // An empty file has no byte 0, so even the widest range cannot be satisfied, and neither can a
  // one-byte suffix.
  auto empty = get(media_ / "empty.bin", "bytes=0-");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(header(empty, "Content-Range"), "bytes */0");
  EXPECT_EQ(get(media_ / "empty.bin", "bytes=-1").status, 416);
  // Out of scope stays a refusal whatever the range says.
  EXPECT_EQ(get(docs_ / "top.txt", "bytes=0-1").status, 403);
}

// The answers may be read by the program's own pages only: another origin, even one
// that merely starts like the program's, gets no Access-Control-Allow-Origin.
TEST_F(AssetSchemeTest, OnlyTheProgramsOwnOriginsMayReadTheAnswers) {
  struct Case {
    std::string origin;
    std::string allowed;  // "<absent>" for none
  };
  // An accepted origin comes back exactly as sent, so the upper-case spelling is matched without
  // regard to case but not rewritten. A port, a path or a longer host name makes it a different
  // origin.
  const std::vector<Case> cases = {
      {"zdz://localhost", "zdz://localhost"},
      {"http://zdz.localhost", "http://zdz.localhost"},
      {"HTTP://ZDZ.localhost", "HTTP://ZDZ.localhost"},
      {"http://other.localhost", "<absent>"},
      {"https://example.com", "<absent>"},
      {"http://zdz.localhost.example.com", "<absent>"},
      {"http://zdz.localhost:8080", "<absent>"},
      {"zdz://localhost/index.html", "<absent>"},
      {"null", "<absent>"},
  };
  for (const auto& c : cases) {
    // No range, a valid one and a malformed one lead to whole, partial and 416 answers, and the
    // origin rule must hold for each kind.
    for (std::string_view range :
         {std::string_view(), std::string_view("bytes=0-9"), std::string_view("bytes=x")}) {
      auto response = get(media_ / "Music" / "song.mp3", range, c.origin);
      EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), c.allowed) << c.origin << " " << range;
    }
    EXPECT_EQ(header(get(docs_ / "top.txt", {}, c.origin), "Access-Control-Allow-Origin"), c.allowed)
        << c.origin;
  }
}

// A request cannot make an answer larger than the file: at most 16 ranges, none of them
// overlapping another (a repeated range included); such a header is unsatisfiable.
TEST_F(AssetSchemeTest, RangeSetsThatWouldAmplifyTheFileAreRefused) {
  // One range plus 399 repeats makes 400.
  std::string many = "bytes=0-";
  for (int i = 0; i < 399; ++i) many += ",0-";
  // Builds 0-9, 1000-1009 and so on up to 15000-15009. The gaps rule out overlap, so adding one
  // more range tests the count alone.
  auto sixteen = [] {
    std::string h = "bytes=";
    for (int i = 0; i < 16; ++i)
      h += (i ? "," : "") + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 9);
    return h;
  }();
  struct Case {
    std::string range;
    int status;
    std::size_t parts = 0;
  };
  // Overlap is judged after each range is resolved and cut: "0-" ends at 1023999, so a second
  // range starting there collides, while one starting at 1024000 does not. Unsatisfiable ranges
  // are dropped before that comparison, which is why repeating one does no harm.
  const std::vector<Case> cases = {
      {many, 416},                                                  // 400 times the whole first megabyte
      {"bytes=0-,0-", 416},                                         // repeated
      {"bytes=0-99,50-149", 416},                                   // overlapping
      {"bytes=100-199,0-100", 416},                                 // overlapping, out of order
      {"bytes=-100," + std::to_string(kSongSize - 50) + "-", 416},  // a suffix and its tail
      {"bytes=0-, 1023999-1024005", 416},                           // overlaps the cut first range
      {sixteen, 206, 16},
      {sixteen + ",20000-20009", 416},           // seventeen
      {"bytes=0-99,100-199", 206, 2},            // adjacent ranges do not overlap
      {"bytes=0-, 1024000-1024009", 206, 2},     // just past the cut first range
      {"bytes=0-99,6000000-,6000000-", 206, 1},  // repeated but unsatisfiable, dropped
  };
  for (const auto& c : cases) {
    auto response = get(media_ / "Music" / "song.mp3", c.range);
    // The longest header runs to over a thousand characters, so the message shows its beginning.
    ASSERT_EQ(response.status, c.status) << c.range.substr(0, 80);
    if (c.status == 416) {
      EXPECT_EQ(header(response, "Content-Range"), "bytes */5000000");
      EXPECT_TRUE(response.body.empty());
      continue;
    }
    std::size_t parts = 0;
    // Counts the parts by the header each carries inside the body. The last row expects one, so a
    // list that shrinks to a single range is still sent in multipart form.
    for (std::size_t at = response.body.find("Content-Range: "); at != std::string::npos;
         at = response.body.find("Content-Range: ", at + 1))
      ++parts;
    EXPECT_EQ(parts, c.parts) << c.range;
    // Allows 200 bytes of boundary and headers for each of 16 parts on top of the file size,
    // 5,003,200 bytes in total.
    EXPECT_LE(response.body.size(), kSongSize + 16 * 200) << c.range;
  }
}

TEST_F(AssetSchemeTest, SeveralRangesMakeAMultipartBodyOfExactLayout) {
  // The middle range starts past the end and is dropped, leaving the first 100 and the last 10
  // bytes.
  auto response = get(media_ / "Music" / "song.mp3", "bytes=0-99, 6000000-, 4999990-");
  ASSERT_EQ(response.status, 206);
  std::string type = header(response, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary varies, so it is read from the answer and the expected body is built around it.
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  // A line break precedes every boundary, the first included, and the closing one ends in two
  // dashes and a line break.
  std::string expected =
      "\r\n--" + boundary + "\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes 0-99/5000000\r\n\r\n" +
      song_.substr(0, 100) + "\r\n--" + boundary +
      "\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes 4999990-4999999/5000000\r\n\r\n" +
      song_.substr(4'999'990) + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(response.body == expected);
  EXPECT_EQ(header(response, "Content-Length"), std::to_string(expected.size()));
  // With several parts, the range is stated inside each part and not in the response headers.
  EXPECT_EQ(header(response, "Content-Range"), "<absent>");

  // Each part is cut like a single range, and the boundary differs between answers.
  auto big = get(media_ / "Music" / "song.mp3", "bytes=0-, 2000000-2000009");
  ASSERT_EQ(big.status, 206);
  EXPECT_NE(big.body.find("Content-Range: bytes 0-1023999/5000000\r\n"), std::string::npos);
  EXPECT_NE(big.body.find("Content-Range: bytes 2000000-2000009/5000000\r\n"), std::string::npos);
  // Compares the whole header values, which differ here through the boundary.
  EXPECT_NE(header(big, "Content-Type"), type);
}

TEST_F(AssetSchemeTest, GrantsOpenOneFileOrOneFolderAndNothingBeside) {
  // Without these grants the expected 200 answers below could not occur, so a failure ends the
  // test here.
  ASSERT_TRUE(scope_->allow_file(root_ / "Library" / "track.mp3"));
  ASSERT_TRUE(scope_->allow_directory(root_ / "Shared"));
  struct Case {
    fs::path path;
    int status;
  };
  const std::vector<Case> cases = {
      {root_ / "Library" / "track.mp3", 200},
      {root_ / "Library" / "other.mp3", 403},  // the neighbour of a granted file
      {root_ / "Library", 403},
      {root_ / "Shared" / "a" / "b.txt", 200},
      {root_ / "SharedX" / "c.txt", 403},  // shares a prefix, is not below
      {root_ / "Shared" / "a" / ".." / "a" / "b.txt", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
  // Skips the three bytes "ID3" of "ID3track", showing that ranges work on granted files too.
  EXPECT_EQ(get(root_ / "Library" / "track.mp3", "bytes=3-").body, "track");

  // A link to a granted file is served by what it points at, and a link out of a
  // granted folder is refused.
  fs::create_symlink(root_ / "Library" / "other.mp3", root_ / "Shared" / "out.mp3");
  EXPECT_EQ(get(root_ / "Shared" / "out.mp3").status, 403);

  auto missing = scope_->allow_file(root_ / "Library" / "none.mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto not_folder = scope_->allow_directory(root_ / "Library" / "other.mp3");
  ASSERT_FALSE(not_folder);
  // The message names the resolved path, which can differ from the one passed in when the
  // temporary folder is itself reached through a link.
  EXPECT_EQ(not_folder.error(), "Not a folder: " + fs::canonical(root_ / "Library" / "other.mp3").string());
  // The failed folder grant must leave the scope as it was.
  EXPECT_EQ(get(root_ / "Library" / "other.mp3").status, 403);
}

// Empty items between commas are skipped, so this header yields three specs. A missing last means
// open-ended; a missing first means a suffix, whose length is held in last, 7 for "-7".
TEST(AssetRange, ReadsTheHeaderGrammar) {
  auto specs = parse_range_header("bytes=0-1,, 5-, -7 ,");
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 3u);
  EXPECT_EQ((*specs)[0].first, 0u);
  EXPECT_EQ((*specs)[0].last, 1u);
  EXPECT_EQ((*specs)[1].first, 5u);
  EXPECT_FALSE((*specs)[1].last);
  EXPECT_FALSE((*specs)[2].first);
  EXPECT_EQ((*specs)[2].last, 7u);
  // Signs are rejected although many number parsers accept them, and the final entry is 2^64, one
  // more than 64 bits can hold.
  for (const char* bad : {"", "bytes", "bytes=-", "bytes=--1", "bytes=1", "bytes=a-b", "bytes=+1-2",
                          "bytes=1-+2", "bytes=18446744073709551616-"}) {
    EXPECT_FALSE(parse_range_header(bad)) << bad;
  }
  EXPECT_TRUE(parse_range_header("bytes=18446744073709551615-"));
  // The largest 64-bit start parses but lies far past a 10-byte file. Adding a length to it would
  // wrap around to a small number, so this also guards the arithmetic at the upper limit.
  auto last = resolve_range({18446744073709551615u, std::nullopt}, 10);
  EXPECT_FALSE(last);
}

}  // namespace
