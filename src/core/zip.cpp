// The stored ZIP writer and the libzip reader.

#include "core/zip.hpp"

#include <fcntl.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "core/files_result.hpp"
#include "core/files_util.hpp"

namespace zdz::zip {

namespace {

constexpr std::uint16_t kVersionMadeBy = 0x032E;  // Unix, 4.6
constexpr std::uint16_t kVersionPlain = 10;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kDosTime = 0;
// The day is in the low five bits, the month in the next four and the years since 1980 above, so
// 0x21 is month 1, day 1. A plain 0 would name month 0. A fixed date also keeps the archive
// independent of the clock.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// The upper half is the Unix mode 0100644, a regular file; ZipReader::member looks for the file
// type in the same half.
constexpr std::uint32_t kExternalAttributes = 0x81A40000;
// All ones in a 32-bit or 16-bit field tells a reader to take the real value from the ZIP64
// structures.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Starts at the highest byte, so 50 4b 03 04 reads as 0x04034b50 on any host. The caller must have
// checked that `at + width` lies within `bytes`, since indexing a string_view does not.
std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

bool is_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text belongs to the error object, so it is copied here, before a caller runs zip_error_fini.
std::string libzip_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

// Continues a running CRC: start with 0 and pass each result back in. Empty input returns `crc`
// unchanged without calling zlib, which would give the initial value for a null pointer.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    // zlib takes the length as a uInt, so longer input goes in pieces of at most 1 GiB that cannot
    // be cut short by the cast.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(value);
}

// Values above `zip64_threshold` go to ZIP64 fields. It must not exceed kMax32, or the casts to 32
// bits would drop high bits; a low one brings out the ZIP64 layout with small data.
StoredZipWriter::StoredZipWriter(files::FileOps& fs, int fd, std::uint64_t zip64_threshold)
    : fs_(fs), fd_(fd), threshold_(zip64_threshold) {}

// Every byte of the archive passes through here, which keeps `offset_` equal to the position that
// the directory will record. It does not move when a write fails.
files::IoResult<void> StoredZipWriter::put(std::string_view bytes) {
  auto written = files::write_all(fs_, fd_, bytes);
  if (written) offset_ += bytes.size();
  return written;
}

// Size and CRC are needed before the data because they stand in the local header, and no flag
// announces a descriptor after the data. The order is begin_member, any number of write calls,
// end_member, then the next member or finish.
files::IoResult<void> StoredZipWriter::begin_member(std::string_view name, std::uint64_t size,
                                                    std::uint32_t crc32) {
  const bool zip64_size = size > threshold_;
  // A far offset raises the version needed but adds no extra field here: a local header has no
  // offset to widen. finish stores it in the central entry.
  const bool zip64 = zip64_size || offset_ > threshold_;
  std::string header;
  le32(header, 0x04034b50);
  le16(header, zip64 ? kVersionZip64 : kVersionPlain);
  le16(header, is_ascii(name) ? 0 : kFlagUtf8);
  le16(header, 0);  // stored
  le16(header, kDosTime);
  le16(header, kDosDate);
  le32(header, crc32);
  le32(header, zip64_size ? kMax32 : static_cast<std::uint32_t>(size));
  le32(header, zip64_size ? kMax32 : static_cast<std::uint32_t>(size));
  le16(header, static_cast<std::uint16_t>(name.size()));
  // The extra field takes 20 bytes: 2 for the id, 2 for the length and two sizes of 8 each.
  le16(header, zip64_size ? 20 : 0);
  header.append(name);
  if (zip64_size) {
    le16(header, 0x0001);
    le16(header, 16);
    // The uncompressed and compressed sizes are equal, as stored data is written unchanged.
    le64(header, size);
    le64(header, size);
  }
  // Recorded before put moves `offset_`, so the entry points to the first byte of this header.
  members_.push_back(Central{std::string(name), size, crc32, offset_});
  member_written_ = 0;
  member_crc_ = 0;
  return put(header);
}

files::IoResult<void> StoredZipWriter::write(std::string_view bytes) {
  member_crc_ = crc32_update(member_crc_, bytes);
  member_written_ += bytes.size();
  return put(bytes);
}

// Compares what was written with what begin_member declared. The header is already in the output,
// so false means the archive is wrong and nothing here repairs it. At least one member must have
// been begun, as back() needs an element.
bool StoredZipWriter::end_member() {
  const Central& member = members_.back();
  return member_written_ == member.size && member_crc_ == member.crc;
}

// Builds the central directory and the end records in memory and writes them with one put. Call it
// once, after the last member.
files::IoResult<void> StoredZipWriter::finish() {
  const std::uint64_t directory_start = offset_;
  std::string directory;
  for (const Central& m : members_) {
    const bool big = m.size > threshold_;
    const bool far = m.local_offset > threshold_;
    std::string extra;
    // The extra field holds just the values whose normal fields carry the marker. A small member
    // at a far offset gets 8 bytes of fields and 12 in all; apply_zip64_extra relies on this
    // packing.
    if (big || far) {
      std::string fields;
      if (big) {
        le64(fields, m.size);
        le64(fields, m.size);
      }
      if (far) le64(fields, m.local_offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    le32(directory, 0x02014b50);
    le16(directory, kVersionMadeBy);
    le16(directory, big || far ? kVersionZip64 : kVersionPlain);
    le16(directory, is_ascii(m.name) ? 0 : kFlagUtf8);
    le16(directory, 0);
    le16(directory, kDosTime);
    le16(directory, kDosDate);
    le32(directory, m.crc);
    le32(directory, big ? kMax32 : static_cast<std::uint32_t>(m.size));
    le32(directory, big ? kMax32 : static_cast<std::uint32_t>(m.size));
    le16(directory, static_cast<std::uint16_t>(m.name.size()));
    le16(directory, static_cast<std::uint16_t>(extra.size()));
    le16(directory, 0);  // comment
    le16(directory, 0);  // disk
    le16(directory, 0);  // internal attributes
    le32(directory, kExternalAttributes);
    le32(directory, far ? kMax32 : static_cast<std::uint32_t>(m.local_offset));
    directory += m.name;
    directory += extra;
  }
  const std::uint64_t count = members_.size();
  const std::uint64_t directory_size = directory.size();
  // The count is tested with >= because 65535 is itself the 16-bit marker: 65534 members fit the
  // classic record, 65535 need the ZIP64 one.
  const bool zip64_end = directory_start > threshold_ || count >= kMax16 || directory_size > threshold_;
  std::string end;
  if (zip64_end) {
    // The ZIP64 record follows the directory directly, so its position is known before anything is
    // written.
    const std::uint64_t record_offset = directory_start + directory_size;
    le32(end, 0x06064b50);
    // The record's length leaves out its signature and this field: 56 - 12 = 44.
    le64(end, 44);
    le16(end, kVersionMadeBy);
    le16(end, kVersionZip64);
    le32(end, 0);
    le32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, directory_size);
    le64(end, directory_start);
    // The locator must stand right before the classic end record; find_end_records looks for it
    // exactly 20 bytes ahead.
    le32(end, 0x07064b50);
    le32(end, 0);
    le64(end, record_offset);
    le32(end, 1);
  }
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  // Each field gets its marker by its own test, so a value that fits stays readable in the classic
  // record even when a ZIP64 record exists.
  le16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  le16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  le32(end, directory_size > threshold_ ? kMax32 : static_cast<std::uint32_t>(directory_size));
  le32(end, directory_start > threshold_ ? kMax32 : static_cast<std::uint32_t>(directory_start));
  le16(end, 0);
  directory += end;
  return put(directory);
}

namespace {

struct EndRecords {
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// The classic end record nearest the end, with the ZIP64 end record's values where the
// classic one points to it; none when no end record is found.
Result<std::optional<EndRecords>> find_end_records(const ReadAt& read, std::uint64_t size) {
  // The farthest the search must reach: 22 bytes of end record, a comment of up to 65535 and the
  // 20-byte locator ahead of it.
  constexpr std::uint64_t kTail = 22 + 65535 + 20;
  const std::uint64_t start = size > kTail ? size - kTail : 0;
  auto tail = read(start, static_cast<std::size_t>(size - start));
  if (!tail) return fail(tail.error());
  if (tail->size() < 22) return std::optional<EndRecords>();
  // Walks backwards from the last place where 22 bytes fit. The test comes before the decrement,
  // so a 22-byte tail starts at 1, checks position 0 and stops without the unsigned index
  // wrapping.
  for (std::size_t at = tail->size() - 22 + 1; at-- > 0;) {
    if (read_le(*tail, at, 4) != 0x06054b50) continue;
    EndRecords end{read_le(*tail, at + 10, 2), read_le(*tail, at + 12, 4), read_le(*tail, at + 16, 4)};
    if ((end.count == kMax16 || end.directory_offset == kMax32 || end.directory_size == kMax32) && at >= 20 &&
        read_le(*tail, at - 20, 4) == 0x07064b50) {
      // The locator holds the record's offset from the start of the archive, so this reads the
      // archive again, not the tail. If the read fails or the signature differs, the classic
      // values stay in use.
      auto record = read(read_le(*tail, at - 20 + 8, 8), 56);
      if (record && record->size() == 56 && read_le(*record, 0, 4) == 0x06064b50) {
        end = EndRecords{read_le(*record, 32, 8), read_le(*record, 40, 8), read_le(*record, 48, 8)};
      }
    }
    return std::optional<EndRecords>(end);
  }
  return std::optional<EndRecords>();
}

// libzip's text for one of its error codes.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = libzip_text(&error);
  zip_error_fini(&error);
  return text;
}

// Broken structure found here gets the same sentence as libzip gives for an inconsistent archive.
std::string inconsistent_text() { return code_text(ZIP_ER_INCONS); }

// The ZIP64 extra field of a central entry replaces each field that holds its
// all-ones marker, in the order the format gives.
bool apply_zip64_extra(std::string_view extra, DirectoryEntry& entry) {
  bool need_size = entry.size == kMax32;
  bool need_compressed = entry.compressed_size == kMax32;
  bool need_offset = entry.local_offset == kMax32;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = read_le(extra, at, 2);
    const std::size_t length = read_le(extra, at + 2, 2);
    // A block that claims more bytes than remain ends the scan; the entry then fails if a marker
    // is still unresolved.
    if (at + 4 + length > extra.size()) break;
    if (id == 0x0001) {
      std::string_view fields = extra.substr(at + 4, length);
      std::size_t used = 0;
      // Values are packed without gaps. With only the offset marked, `used` is still 0 at its
      // turn, so it comes from the first 8 bytes, not from byte 16.
      for (auto [need, value] :
           {std::pair{&need_size, &entry.size}, std::pair{&need_compressed, &entry.compressed_size},
            std::pair{&need_offset, &entry.local_offset}}) {
        if (!*need) continue;
        if (used + 8 > fields.size()) return false;
        *value = read_le(fields, used, 8);
        used += 8;
        *need = false;
      }
      break;
    }
    at += 4 + length;
  }
  // True at once for an entry without markers, whether or not it has extra data. A marker left
  // over means the real value is unknown.
  return !need_size && !need_compressed && !need_offset;
}

// The returned reader borrows `fs` and the descriptor, so both must stay valid while it is used.
// Near the end of the file it returns fewer bytes than asked, so callers check the size they got.
ReadAt read_file_at(files::FileOps& fs, int fd) {
  return [&fs, fd](std::uint64_t offset, std::size_t size) -> Result<std::string> {
    std::string bytes(size, '\0');
    auto got = files::read_full_at(fs, fd, offset, bytes);
    if (!got) return fail(got.error());
    bytes.resize(*got);
    return bytes;
  };
}

ReadAt read_memory_at(const std::string& archive) {
  return [&archive](std::uint64_t offset, std::size_t size) -> Result<std::string> {
    // substr shortens a read that runs over the end but throws for a start beyond it, so such
    // offsets return empty text first.
    if (offset >= archive.size()) return std::string();
    return archive.substr(static_cast<std::size_t>(offset), size);
  };
}

}  // namespace

// Reads the end records alone, so the count is the archive's own claim, not compared with the
// directory. No value means no end record was found; an I/O failure is an error.
Result<std::optional<std::uint64_t>> declared_member_count(files::FileOps& fs, const fs::path& path) {
  auto fd = files::open_owned(fs, path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error());
  auto end = find_end_records(read_file_at(fs, fd->get()), static_cast<std::uint64_t>(st->st_size));
  if (!end) return fail(end.error());
  if (!*end) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*end)->count);
}

Result<CentralDirectory> read_central_directory(const ReadAt& read, std::uint64_t archive_size) {
  auto end = find_end_records(read, archive_size);
  if (!end) return fail(end.error());
  if (!*end) return fail(inconsistent_text());
  const EndRecords& records = **end;
  // Written as subtraction and division so that huge declared values cannot wrap. An entry takes
  // at least 46 bytes, so a directory of 92 bytes can hold at most 2; this also bounds the reserve
  // below by the archive's real size.
  if (records.directory_offset > archive_size ||
      records.directory_size > archive_size - records.directory_offset ||
      records.count > records.directory_size / 46) {
    return fail(inconsistent_text());
  }
  CentralDirectory directory;
  directory.offset = records.directory_offset;
  directory.entries.reserve(static_cast<std::size_t>(records.count));
  const std::uint64_t directory_end = records.directory_offset + records.directory_size;
  std::uint64_t at = records.directory_offset;
  for (std::uint64_t i = 0; i < records.count; ++i) {
    // `at` never passes `directory_end`, because each entry's full length is checked before it is
    // added; the subtraction therefore cannot wrap.
    if (directory_end - at < 46) return fail(inconsistent_text());
    auto head = read(at, 46);
    if (!head) return fail(head.error());
    if (head->size() < 46 || read_le(*head, 0, 4) != 0x02014b50) return fail(inconsistent_text());
    const std::uint64_t name_length = read_le(*head, 28, 2);
    const std::uint64_t extra_length = read_le(*head, 30, 2);
    const std::uint64_t comment_length = read_le(*head, 32, 2);
    const std::uint64_t length = 46 + name_length + extra_length + comment_length;
    if (directory_end - at < length) return fail(inconsistent_text());
    // The comment counts towards the entry's length but is not read.
    auto variable = read(at + 46, static_cast<std::size_t>(name_length + extra_length));
    if (!variable) return fail(variable.error());
    if (variable->size() < name_length + extra_length) return fail(inconsistent_text());
    DirectoryEntry entry;
    entry.flags = static_cast<std::uint16_t>(read_le(*head, 8, 2));
    entry.method = static_cast<std::uint16_t>(read_le(*head, 10, 2));
    entry.compressed_size = read_le(*head, 20, 4);
    entry.size = read_le(*head, 24, 4);
    entry.local_offset = read_le(*head, 42, 4);
    entry.name = variable->substr(0, static_cast<std::size_t>(name_length));
    // Must run before the entry is stored: until then, its sizes and offset may be markers, which
    // check_member_layout would take for real values.
    if (!apply_zip64_extra(std::string_view(*variable).substr(static_cast<std::size_t>(name_length)),
                           entry)) {
      return fail(inconsistent_text());
    }
    directory.entries.push_back(std::move(entry));
    at += length;
  }
  return directory;
}

// Checks that each member's header and data end before the directory and that no two members share
// bytes. Needs the entries from read_central_directory, with ZIP64 values already applied.
Result<void> check_member_layout(const ReadAt& read, const CentralDirectory& directory) {
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(directory.entries.size());
  for (const DirectoryEntry& entry : directory.entries) {
    auto head = read(entry.local_offset, 30);
    if (!head) return fail(head.error());
    if (head->size() < 30 || read_le(*head, 0, 4) != 0x04034b50) return fail(inconsistent_text());
    // The lengths come from the local header, as its extra field can differ from the central one:
    // begin_member writes 20 bytes for a big member, finish can write 28.
    const std::uint64_t header = 30 + read_le(*head, 26, 2) + read_le(*head, 28, 2);
    // Each test keeps the next subtraction from going below zero. With the directory at 100, 40
    // bytes of data and the header at 20, 40 bytes are left for the header, so one of 35 fits and
    // one of 41 fails.
    if (entry.compressed_size > directory.offset ||
        entry.local_offset > directory.offset - entry.compressed_size ||
        directory.offset - entry.compressed_size - entry.local_offset < header) {
      return fail(inconsistent_text());
    }
    spans.push_back(Span{entry.local_offset, entry.local_offset + header + entry.compressed_size});
  }
  // Once sorted by start, comparing neighbours is enough: if each span begins at or after the end
  // of the one before, none can reach a later one. Two entries with the same local offset fail
  // too, as a span has at least 30 bytes.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) return fail(inconsistent_text());
  }
  return {};
}

// Owns the libzip handle. The destructor's body runs before the members are destroyed, so the
// archive is discarded while `bytes` still holds the memory it reads.
struct ZipReader::Impl {
  zip_t* archive = nullptr;
  std::shared_ptr<const std::string> bytes;  // the memory an archive of bytes reads
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

struct ZipMemberReader::Impl {
  zip_file_t* file = nullptr;
  ~Impl() {
    if (file != nullptr) zip_fclose(file);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

namespace {

Result<void> check_layout(const ReadAt& read, std::uint64_t size) {
  auto directory = read_central_directory(read, size);
  if (!directory) return fail(directory.error());
  return check_member_layout(read, *directory);
}

}  // namespace

// libzip opens the path itself, and a second descriptor serves the layout check, which reads the
// raw records. Both must succeed before a reader is returned.
Result<ZipReader> ZipReader::open(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return fail(code_text(code));
  auto impl = std::make_unique<Impl>();
  // Handing over the archive at once lets every later failure return discard it.
  impl->archive = archive;
  files::FileOps& fs = files::real_file_ops();
  auto fd = files::open_owned(fs, path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error());
  if (auto laid = check_layout(read_file_at(fs, fd->get()), static_cast<std::uint64_t>(st->st_size)); !laid) {
    return fail(laid.error());
  }
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::open_bytes(std::shared_ptr<const std::string> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads it in place and does not free it, so the
  // shared pointer must live as long as the archive.
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  if (auto laid = check_layout(read_memory_at(*bytes), bytes->size()); !laid) return fail(laid.error());
  // Moved last because the layout check reads through `bytes`. If that check fails, `impl` is
  // destroyed first, while the parameter still keeps the memory alive.
  impl->bytes = std::move(bytes);
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<MemberInfo> ZipReader::member(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // The raw flag gives the name as stored, without conversion to another character set. find uses
  // it too, so a name reported here can be looked up there.
  if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    return fail(libzip_text(zip_get_error(impl_->archive)));
  }
  MemberInfo info;
  info.name = st.name;
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &system, &attributes) == 0) {
    // The top four bits of the Unix mode are the file type: 0xA1FF0000 gives 0xA000, a symbolic
    // link, while the writer's 0x81A40000 gives 0x8000.
    info.is_symlink = ((attributes >> 16) & 0xF000) == 0xA000;
  }
  return info;
}

// A linear search, so the lowest index wins when a name occurs twice. Names are compared byte for
// byte, with case.
std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  const std::uint64_t n = count();
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* member_name = zip_get_name(impl_->archive, i, ZIP_FL_ENC_RAW);
    if (member_name != nullptr && name == member_name) return i;
  }
  return std::nullopt;
}

Result<ZipMemberReader> ZipReader::open_member(std::uint64_t index) const {
  // libzip also decompresses bzip2 and others where it was built with them; a package
  // holds stored and deflated members only, so nothing else is ever handed to a decoder.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
    return fail(libzip_text(zip_get_error(impl_->archive)));
  }
  // A method that libzip could not report is refused as well. The check comes before
  // zip_fopen_index, so no decoder is set up for a refused member.
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return fail(code_text(ZIP_ER_COMPNOTSUPP));
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (file == nullptr) return fail(libzip_text(zip_get_error(impl_->archive)));
  auto impl = std::make_unique<ZipMemberReader::Impl>();
  // The member reader owns the file handle but not the archive, so the ZipReader must stay alive
  // while it is read.
  impl->file = file;
  return ZipMemberReader(std::move(impl));
}

ZipMemberReader::ZipMemberReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipMemberReader::ZipMemberReader(ZipMemberReader&&) noexcept = default;
ZipMemberReader& ZipMemberReader::operator=(ZipMemberReader&&) noexcept = default;
ZipMemberReader::~ZipMemberReader() = default;

// May return fewer bytes than asked; 0 means the end when `size` is not 0. libzip compares the CRC
// once the data is read to its end, so a damaged member can deliver bytes before a later call
// fails.
Result<std::size_t> ZipMemberReader::read(void* buffer, std::size_t size) {
  const zip_int64_t n = zip_fread(impl_->file, buffer, size);
  if (n < 0) return fail(libzip_text(zip_file_get_error(impl_->file)));
  return static_cast<std::size_t>(n);
}

}  // namespace zdz::zip
