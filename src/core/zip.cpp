// The stored ZIP writer and the libzip reader.

#include "core/zip.hpp"

#include <fcntl.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>

#include "core/files_util.hpp"

namespace zdz::zip {

namespace {

constexpr std::uint16_t kVersionMadeBy = 0x032E;  // Unix, 4.6
constexpr std::uint16_t kVersionPlain = 10;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kExternalAttributes = 0x81A40000;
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
std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

bool is_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string libzip_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(value);
}

StoredZipWriter::StoredZipWriter(files::FileOps& fs, int fd, std::uint64_t zip64_threshold)
    : fs_(fs), fd_(fd), threshold_(zip64_threshold) {}

files::IoResult<void> StoredZipWriter::put(std::string_view bytes) {
  auto written = files::write_all(fs_, fd_, bytes);
  if (written) offset_ += bytes.size();
  return written;
}

files::IoResult<void> StoredZipWriter::begin_member(std::string_view name, std::uint64_t size, std::uint32_t crc32) {
  const bool zip64_size = size > threshold_;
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
  le16(header, zip64_size ? 20 : 0);
  header.append(name);
  if (zip64_size) {
    le16(header, 0x0001);
    le16(header, 16);
    le64(header, size);
    le64(header, size);
  }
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

bool StoredZipWriter::end_member() {
  const Central& member = members_.back();
  return member_written_ == member.size && member_crc_ == member.crc;
}

files::IoResult<void> StoredZipWriter::finish() {
  const std::uint64_t directory_start = offset_;
  std::string directory;
  for (const Central& m : members_) {
    const bool big = m.size > threshold_;
    const bool far = m.local_offset > threshold_;
    std::string extra;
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
  const bool zip64_end = directory_start > threshold_ || count >= kMax16 || directory_size > threshold_;
  std::string end;
  if (zip64_end) {
    const std::uint64_t record_offset = directory_start + directory_size;
    le32(end, 0x06064b50);
    le64(end, 44);
    le16(end, kVersionMadeBy);
    le16(end, kVersionZip64);
    le32(end, 0);
    le32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, directory_size);
    le64(end, directory_start);
    le32(end, 0x07064b50);
    le32(end, 0);
    le64(end, record_offset);
    le32(end, 1);
  }
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  le16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  le32(end, directory_size > threshold_ ? kMax32 : static_cast<std::uint32_t>(directory_size));
  le32(end, directory_start > threshold_ ? kMax32 : static_cast<std::uint32_t>(directory_start));
  le16(end, 0);
  directory += end;
  return put(directory);
}

Result<std::optional<std::uint64_t>> declared_member_count(files::FileOps& fs, const fs::path& path) {
  auto fd = files::open_owned(fs, path, O_RDONLY);
  if (!fd) return fail(fd.error().message);
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error().message);
  const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
  constexpr std::uint64_t kTail = 22 + 65535 + 20;
  const std::uint64_t start = size > kTail ? size - kTail : 0;
  std::string tail(size - start, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    auto n = fs.pread(fd->get(), tail.data() + got, tail.size() - got, start + got);
    if (!n) return fail(n.error().message);
    if (*n == 0) break;
    got += *n;
  }
  tail.resize(got);
  if (tail.size() < 22) return std::optional<std::uint64_t>();
  for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
    if (read_le(tail, at, 4) != 0x06054b50) continue;
    const std::uint64_t total = read_le(tail, at + 10, 2);
    const std::uint64_t directory_offset = read_le(tail, at + 16, 4);
    if ((total == kMax16 || directory_offset == kMax32) && at >= 20 && read_le(tail, at - 20, 4) == 0x07064b50) {
      const std::uint64_t record = read_le(tail, at - 20 + 8, 8);
      char buffer[56];
      auto n = fs.pread(fd->get(), buffer, sizeof buffer, record);
      if (n && *n == sizeof buffer) {
        const std::string_view bytes(buffer, sizeof buffer);
        if (read_le(bytes, 0, 4) == 0x06064b50) return std::optional<std::uint64_t>(read_le(bytes, 32, 8));
      }
    }
    return std::optional<std::uint64_t>(total);
  }
  return std::optional<std::uint64_t>();
}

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
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::open_bytes(std::shared_ptr<const std::string> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) {
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = libzip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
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
  if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    return fail(libzip_text(zip_get_error(impl_->archive)));
  }
  MemberInfo info;
  info.name = st.name;
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &system, &attributes) == 0) {
    info.is_symlink = ((attributes >> 16) & 0xF000) == 0xA000;
  }
  return info;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  const std::uint64_t n = count();
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* member_name = zip_get_name(impl_->archive, i, ZIP_FL_ENC_RAW);
    if (member_name != nullptr && name == member_name) return i;
  }
  return std::nullopt;
}

Result<ZipMemberReader> ZipReader::open_member(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (file == nullptr) return fail(libzip_text(zip_get_error(impl_->archive)));
  auto impl = std::make_unique<ZipMemberReader::Impl>();
  impl->file = file;
  return ZipMemberReader(std::move(impl));
}

ZipMemberReader::ZipMemberReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipMemberReader::ZipMemberReader(ZipMemberReader&&) noexcept = default;
ZipMemberReader& ZipMemberReader::operator=(ZipMemberReader&&) noexcept = default;
ZipMemberReader::~ZipMemberReader() = default;

Result<std::size_t> ZipMemberReader::read(void* buffer, std::size_t size) {
  const zip_int64_t n = zip_fread(impl_->file, buffer, size);
  if (n < 0) return fail(libzip_text(zip_file_get_error(impl_->file)));
  return static_cast<std::size_t>(n);
}

}  // namespace zdz::zip
