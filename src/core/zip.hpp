#pragma once
// ZIP archives: our own writer of stored members, and a reader over libzip.
//
// The writer gives exact bytes that libzip cannot: every member stored, version made
// by 4.6 on Unix (0x032E), version needed 1.0 (4.5 with ZIP64), bit 11 of the flags
// for a name that is not ASCII, time 00:00:00 and date 1980-01-01 (0x0021), external
// attributes 0x81A40000 (regular file, 0644), no data descriptor. ZIP64 appears only
// where the format needs it: the extra field of a member larger than the threshold or
// whose local header starts past it, and the ZIP64 end records when the central
// directory starts past it (the threshold is 4,294,967,295; tests lower it).
//
// The reader opens an archive with libzip (stored and deflate members only, ZIP64),
// names compared as raw bytes, after checking with our own reading of the central
// directory that no two members overlap; the number of members can be read from the
// end records before libzip builds its directory.
//
// Objects are used by one thread at a time; different objects are independent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::zip {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFFULL;
// libzip's own text for a name the archive does not hold.
inline constexpr std::string_view kNoSuchMember = "No such file";

// CRC-32 (zlib's) of `bytes` continued from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

// Writes an archive of stored members to an open descriptor, from its current
// position (a new, empty file). A member's size and CRC-32 are declared when it
// starts, so its local header is final before its bytes; `end_member` checks that
// exactly those bytes came. Any failure leaves the descriptor half-written: the
// caller deletes the file.
class StoredZipWriter {
 public:
  StoredZipWriter(files::FileOps& fs, int fd, std::uint64_t zip64_threshold = kZip64Threshold);

  files::IoResult<void> begin_member(std::string_view name, std::uint64_t size, std::uint32_t crc32);
  files::IoResult<void> write(std::string_view bytes);
  // False when the member's bytes differ in count or CRC-32 from what was declared;
  // the archive is then unusable.
  bool end_member();
  // The central directory and the end records.
  files::IoResult<void> finish();

  std::uint64_t offset() const { return offset_; }

 private:
  struct Central {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t local_offset = 0;
  };
  files::IoResult<void> put(std::string_view bytes);

  files::FileOps& fs_;
  int fd_;
  std::uint64_t threshold_;
  std::uint64_t offset_ = 0;
  std::vector<Central> members_;
  std::uint64_t member_written_ = 0;
  std::uint32_t member_crc_ = 0;
};

// The number of members the archive's end records declare (the ZIP64 end record's
// when the classic one points to it); none when no end record is found, which is
// left for the reader to refuse. Reads only the end of the file.
Result<std::optional<std::uint64_t>> declared_member_count(files::FileOps& fs, const fs::path& path);

// Reads `size` bytes of an archive from `offset`: fewer only where the archive ends.
using ReadAt = std::function<Result<std::string>(std::uint64_t offset, std::size_t size)>;

// One member as the central directory declares it (ZIP64 sizes and offsets applied).
struct DirectoryEntry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

struct CentralDirectory {
  std::uint64_t offset = 0;  // where the directory starts, which the members end before
  std::vector<DirectoryEntry> entries;
};

// Reads the central directory of an archive of `archive_size` bytes (each entry must
// lie inside the directory the end records declare, so what is kept is bounded by the
// archive). libzip's text for an inconsistent archive when the end records or an entry
// do not read.
Result<CentralDirectory> read_central_directory(const ReadAt& read, std::uint64_t archive_size);

// Refuses (libzip's text for an inconsistent archive) members whose local header and
// data share bytes with another member's or run into the central directory: two names
// over one stored body are a trick, never what a ZIP writer makes.
Result<void> check_member_layout(const ReadAt& read, const CentralDirectory& directory);

struct MemberInfo {
  std::string name;         // raw bytes
  std::uint64_t size = 0;   // uncompressed, as the central directory says
  bool is_symlink = false;  // Unix file type 0xA000 in the high 16 bits of the attributes
};

class ZipMemberReader;

class ZipReader {
 public:
  // libzip's or the system's text on failure.
  static Result<ZipReader> open(const fs::path& path);
  // The archive in `bytes`, which the reader keeps alive (libzip's text on failure):
  // what was checked in memory is what is read.
  static Result<ZipReader> open_bytes(std::shared_ptr<const std::string> bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t count() const;
  // libzip's text when the member's header cannot be read.
  Result<MemberInfo> member(std::uint64_t index) const;
  // The first member named exactly `name` whose header reads.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // Opens a member for reading (libzip's text: encrypted, a method other than stored
  // and deflate, ...).
  Result<ZipMemberReader> open_member(std::uint64_t index) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipMemberReader {
 public:
  ZipMemberReader(ZipMemberReader&&) noexcept;
  ZipMemberReader& operator=(ZipMemberReader&&) noexcept;
  ~ZipMemberReader();
  // Up to `size` bytes; 0 at the end; libzip's text on failure (a CRC error included).
  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend class ZipReader;
  struct Impl;
  explicit ZipMemberReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zdz::zip
