// The asset scheme: the user's media files, inside the scope only, with byte ranges.
//
// The scope is tested on the canonical path of the file, and the file that is finally
// opened is checked to be that same path, so neither a link nor a folder renamed in the
// meantime leads to a file outside the scope.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "context/asset_range.hpp"
#include "context/content_type.hpp"
#include "context/context.hpp"
#include "context/messages.hpp"
#include "context/random.hpp"
#include "context/text.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "desktop/origin.hpp"

namespace zdz::context {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSniffBytes = 8192;

// Pairs the system's text with its number, as in "No such file or directory (os error 2)".
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and a leading slash leaves no trace. "."
// and ".." are kept as ordinary parts, which the ".." test on requests relies on.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// `*` is any run of characters (a component holds no "/"); everything else is itself.
bool glob_matches(std::string_view glob, std::string_view text) {
  // `star` is the last `*` seen and `mark` the place in the text up to which it has taken
  // characters.
  std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last `*` takes one more character and matching resumes just after it.
      // With "*.mp3" against "a.b.mp3", the first "." matches, "b" fails against "m", and the star
      // grows to "a.b". Only the latest star needs retrying, so there is no recursion.
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

// realpath resolves every link and needs the file to exist, so a missing file comes back as a
// failure here. Scope tests compare plain strings and depend on this form.
Result<std::string> canonical_text(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(os_error_text(errno));
  return std::string(buffer);
}

bool below(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  // "/" already ends in a slash, so the general test below would look for a second one.
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  // The character after the folder must be "/": "/media/a" is below "/media", but "/media2/a" is
  // not.
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

}  // namespace

AssetScope::AssetScope(const fs::path& documents, std::string_view pattern) {
  // A documents folder that cannot be resolved still gives a pattern, built from its path with "."
  // and ".." folded by text alone.
  std::string root = canonical_text(documents).value_or(documents.lexically_normal().string());
  for (const std::string& part : components(pattern)) {
    if (part == "$DOCUMENT") {
      for (std::string& literal : components(root)) pattern_.push_back({false, std::move(literal), true});
    } else if (part == "**") {
      pattern_.push_back({true, {}, false});
    } else {
      pattern_.push_back({false, part, false});
    }
  }
}

bool AssetScope::allows(const fs::path& canonical_path) const {
  const std::string path = canonical_path.string();
  // The split drops the leading slash, so without this test the relative path "home/u" would match
  // like "/home/u".
  if (!path.empty() && path.front() == '/') {
    std::vector<std::string> parts = components(path);
    // Components of the pattern against components of the path; "**" takes any number.
    auto match = [&](auto&& self, std::size_t p, std::size_t c) -> bool {
      if (p == pattern_.size()) return c == parts.size();
      const Component& piece = pattern_[p];
      if (piece.any_depth) {
        for (std::size_t k = c; k <= parts.size(); ++k) {
          if (self(self, p + 1, k)) return true;
        }
        return false;
      }
      if (c == parts.size()) return false;
      bool ok = piece.literal ? piece.glob == parts[c] : glob_matches(piece.glob, parts[c]);
      return ok && self(self, p + 1, c + 1);
    };
    // An empty pattern would match "/", which splits into no components; it is made to allow
    // nothing instead.
    if (!pattern_.empty() && match(match, 0, 0)) return true;
  }
  // The lock guards only the two grant sets, which can grow while requests are being answered; the
  // pattern is matched before it is taken.
  std::shared_lock lock(grants_mutex_);
  if (granted_files_.count(path) != 0) return true;
  for (const std::string& folder : granted_folders_) {
    if (below(path, folder)) return true;
  }
  return false;
}

// The canonical path is stored because `allows` looks for exact text. It is resolved before the
// lock is taken, so a slow disk does not hold up readers.
Result<void> AssetScope::allow_file(const fs::path& path) {
  auto canonical = canonical_text(path);
  if (!canonical) return fail(canonical.error());
  std::unique_lock lock(grants_mutex_);
  granted_files_.insert(std::move(*canonical));
  return {};
}

// One entry covers the folder and everything below it, through `below`. A path that is not a
// folder is refused, and nothing is added on any failure.
Result<void> AssetScope::allow_directory(const fs::path& path) {
  auto canonical = canonical_text(path);
  if (!canonical) return fail(canonical.error());
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format(fmt::runtime(messages::kNotAFolder), *canonical));
  std::unique_lock lock(grants_mutex_);
  granted_folders_.insert(std::move(*canonical));
  return {};
}

namespace {

// Owns one descriptor and closes it on every return path. A negative value is accepted, so the
// result of a failed open can be stored first and tested afterwards. Copying is disabled because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends to `out` and leaves what was there in place. A short read counts as failure, for
// instance when the file shrank after its size was taken. `out` then keeps its enlarged size, so
// callers must discard it.
bool read_exact(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  std::size_t base = out.size();
  out.resize(base + size);
  auto got =
      files::read_full_at(files::real_file_ops(), fd, offset, std::span<char>(out.data() + base, size));
  return got && *got == size;
}

std::string content_range(const ByteRange& r, std::uint64_t length) {
  return fmt::format("bytes {}-{}/{}", r.start, r.end, length);
}

desktop::SchemeResponse status_only(int status, std::vector<std::pair<std::string, std::string>> headers) {
  desktop::SchemeResponse response;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

}  // namespace

desktop::SchemeResponse asset_scheme_response(const AssetScope& scope, const desktop::SchemeRequest& request,
                                              std::string_view default_origin) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Only the program's own pages may read the answers from script: a page of another
  // origin shown in one of the program's windows gets no permission to.
  std::string origin = request.header("Origin");
  if (origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Origin", std::string(default_origin));
  } else if (desktop::is_app_page_url(origin) &&
             origin.find('/', origin.find("://") + 3) == std::string::npos) {
    headers.emplace_back("Access-Control-Allow-Origin", origin);
  }

  std::string_view path = request_path(request.uri);
  // One slash is removed before decoding, so that "/%2Fa%2Fb.mp3" becomes the absolute path
  // "/a/b.mp3".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string decoded = text::utf8_lossy(percent_decode(path));
  const fs::path file(decoded);

  // Tested after decoding, so an encoded ".." is caught too, and before `lexically_normal` below
  // could fold it away. Whole components are compared, so a name such as "a..b" passes.
  bool parent_component = false;
  for (const std::string& part : components(decoded)) parent_component = parent_component || part == "..";
  if (parent_component || !file.is_absolute()) return status_only(403, std::move(headers));

  auto canonical = canonical_text(file);
  if (!canonical) {
    // A file that does not exist is a failed load inside the scope and a refusal outside
    // it, so the answer tells nothing about files the page may not see.
    return status_only(scope.allows(file.lexically_normal()) ? 404 : 403, std::move(headers));
  }
  if (!scope.allows(*canonical)) return status_only(403, std::move(headers));

  // O_NONBLOCK: a FIFO in the media folder must not hang the answering thread.
  Fd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // read. Folders, devices and FIFOs are answered like a missing file.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return status_only(404, std::move(headers));
  }
  char opened[PATH_MAX];
  std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  // O_NOFOLLOW covers only the last component; this link shows where the descriptor really points
  // if a parent folder was swapped after the scope test. readlink writes no terminating zero, so
  // the comparison uses the returned size. A file deleted meanwhile shows a changed name and is
  // refused as well.
  ssize_t opened_size = ::readlink(proc.c_str(), opened, sizeof opened);
  if (opened_size <= 0 || std::string_view(opened, static_cast<std::size_t>(opened_size)) != *canonical) {
    return status_only(403, std::move(headers));
  }

  // The size is taken once, and every range and header below is worked out from it.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  // These first bytes serve twice: to find the content type and as the start of the body, so they
  // are not read again.
  if (!read_exact(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(length, kSniffBytes)),
                  head)) {
    return status_only(500, std::move(headers));
  }
  const std::string type = sniff_content_type(head, *canonical);

  const std::string range_header = request.header("Range");
  if (range_header.empty()) {
    desktop::SchemeResponse response;
    response.status = 200;
    response.body = std::move(head);
    // The body already holds the head, and its size is the offset to go on from: for 20,000 bytes,
    // 8,192 are there and 11,808 are read from offset 8,192.
    if (length > response.body.size() &&
        !read_exact(fd.get(), response.body.size(), static_cast<std::size_t>(length - response.body.size()),
                    response.body)) {
      return status_only(500, std::move(headers));
    }
    headers.emplace_back("Content-Type", type);
    headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    response.headers = std::move(headers);
    return response;
  }

  headers.emplace_back("Accept-Ranges", "bytes");
  // Scripts of another origin cannot read Content-Range unless it is listed here.
  headers.emplace_back("Access-Control-Expose-Headers", "content-range");
  // Moves `headers` away, so its result must be returned at once.
  auto unsatisfiable = [&]() {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", length));
    return status_only(416, std::move(headers));
  };
  auto specs = parse_range_header(range_header);
  if (!specs) return unsatisfiable();

  // At most 16 ranges of 1,024,000 bytes each remain, so the file bytes in a partial answer stay
  // within 16,384,000 however large the file is.
  auto planned = plan_ranges(*specs, length);
  if (!planned) return unsatisfiable();
  const std::vector<ByteRange>& ranges = *planned;

  auto read_range = [&](const ByteRange& r, std::string& out) {
    std::size_t size = static_cast<std::size_t>(r.end - r.start + 1);
    // Only a range wholly inside the head is copied from memory; 8,000-8,999 crosses its end and
    // is read entirely from the file.
    if (r.end < head.size()) {
      out.append(head, static_cast<std::size_t>(r.start), size);
      return true;
    }
    return read_exact(fd.get(), r.start, size, out);
  };

  desktop::SchemeResponse response;
  response.status = 206;
  // The count is that of the ranges asked for, not of those left: two ranges of which one was
  // dropped still get a multipart answer with a single part.
  if (specs->size() == 1) {
    if (!read_range(ranges.front(), response.body)) return status_only(500, std::move(headers));
    headers.emplace_back("Content-Type", type);
    headers.emplace_back("Content-Range", content_range(ranges.front(), length));
  } else {
    const std::string boundary = random_hex(16);
    // Called once to measure and once to write, so it must give the same text both times for the
    // reserved size to be right.
    auto part_head = [&](const ByteRange& r) {
      return "\r\n--" + boundary + "\r\nContent-Type: " + type +
             "\r\nContent-Range: " + content_range(r, length) + "\r\n\r\n";
    };
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // The ranges are disjoint, so the body is at most the file and the part heads;
    // it is sized once and filled in place.
    std::size_t total = tail.size();
    for (const ByteRange& r : ranges)
      total += part_head(r).size() + static_cast<std::size_t>(r.end - r.start + 1);
    response.body.reserve(total);
    for (const ByteRange& r : ranges) {
      response.body += part_head(r);
      if (!read_range(r, response.body)) return status_only(500, std::move(headers));
    }
    response.body += tail;
    headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  // Taken from the finished body, so for several ranges it includes the part heads and the closing
  // boundary.
  headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  response.headers = std::move(headers);
  return response;
}

}  // namespace zdz::context
