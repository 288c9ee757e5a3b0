/*
 * Serves the files of one game folder over loopback HTTP and decides which paths count as inside
 * that folder. A request passes the host, peer and method checks, then its target is decoded,
 * resolved to a canonical path and opened again beneath the folder. The type and length come from
 * the opened file, and the answer carries the whole file or one byte range. The server object
 * wraps the HTTP core, whose handler holds its own copy of the folder and the port.
 */
#include "local_games/local_game_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/content_type.hpp"
#include "core/files.hpp"
#include "core/http_range.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "desktop/origin.hpp"
#include "local_games/messages.hpp"

// Threads: the HTTP core's workers call `answer_game_file_request` for several
// connections at once; it reads only the folder and the port, which never change
// while the server runs. No lock.

namespace zdz::local_games {
namespace {

// Nine attempts have eight pauses between them, so a busy port costs about 160 ms of waiting
// before the failure is reported.
constexpr int kBindAttempts = 9;
constexpr std::chrono::milliseconds kBindWait{20};

http::Response empty_answer(int status) { return http::Response{status, {}, {}, std::nullopt}; }

// Opens the resolved file again from the folder itself. Its path was checked a moment
// ago, but any folder on the way may have been swapped for a link since: the walk
// stays beneath the folder in the same call, so a swap gets no file outside it. The
// canonical path holds no link, so the walk needs none; the last part is not followed
// either, and a pipe swapped in cannot hold the open.
files::IoResult<int> open_inside(const fs::path& folder, const fs::path& file) {
  auto& ops = files::real_file_ops();
  const auto inside = path_components(folder);
  const auto found = path_components(file);
  fs::path relative;
  // The file must lie beneath the folder, as resolve_game_file ensures. With folder "/g" and file
  // "/g/js/a.js", the first two parts "/" and "g" are skipped and "js/a.js" remains.
  for (std::size_t i = inside.size(); i < found.size(); ++i) relative /= found[i];
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY;
  auto folder_fd = ops.open_without_links(folder, kFolderFlags);
  // ENOSYS means that the kernel lacks the stricter call. The plain open then still refuses a link
  // as the last part of the folder's path.
  if (!folder_fd && folder_fd.error().code == ENOSYS) folder_fd = ops.open(folder, kFolderFlags | O_NOFOLLOW);
  if (!folder_fd) return folder_fd;
  // The folder's descriptor is needed for this one call, so it is closed right after, whether or
  // not the file opened.
  auto fd = ops.open_beneath(*folder_fd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  (void)ops.close(*folder_fd);
  return fd;
}

}  // namespace

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    // Iterating over a path that ends in "/" yields an empty last part. An absolute path keeps "/"
    // as its first part, so it never equals a relative one.
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

Result<fs::path> resolve_game_file(const fs::path& folder, std::string_view path) {
  const auto outside = [] { return fail(std::string(messages::kChooseInsideFolder)); };
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end at
  // the NUL and only backslash and colon would be found.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return outside();
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    // An empty part covers a slash at the start, at the end or doubled. The leading dot covers
    // ".", ".." and hidden names, so ".git/config" is refused before the disk is touched.
    if (part.empty() || part.front() == '.') return outside();
    start = slash + 1;
  }
  // Links are followed here, so the test below judges where the file really is and not where its
  // name appears to be.
  auto canonical = files::real_file_ops().canonical(folder / fs::path(std::string(path)));
  if (!canonical) return fail(messages::kGameFileMissing, path);
  const auto inside = path_components(folder);
  const auto found = path_components(*canonical);
  // Whole parts are compared, because as plain text "/games/chess2/a.js" would seem to begin with
  // "/games/chess". Requiring more parts than the folder has refuses the folder itself, and also
  // keeps std::equal from running past the end of `found`.
  const bool prefix = found.size() > inside.size() && std::equal(inside.begin(), inside.end(), found.begin());
  auto status = files::real_file_ops().stat(*canonical);
  if (!prefix || !status || !S_ISREG(status->st_mode))
    return fail(std::string(messages::kMustBeInsideFolder));
  return *std::move(canonical);
}

namespace {

constexpr http::ContentTypeEntry kGameFileTypes[] = {
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"gltf", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

}  // namespace

std::string_view game_file_mime_type(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string extension;
  // A dot at the very start does not begin an extension, so a file named ".html" is looked up with
  // an empty one.
  if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) extension.clear();
  return http::content_type_for_extension(kGameFileTypes, extension);
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t length) {
  const auto specs = http::parse_range_header(value, http::RangeSyntax::kSingle);
  if (!specs) return std::nullopt;
  const auto range = http::resolve_range(specs->front(), length);
  if (!range) return std::nullopt;
  return ByteRange{range->start, range->end};
}

const std::string& game_file_security_policy() {
  // Built on first use and then shared by reference. The initialization of a local static is
  // thread-safe, so several workers may arrive here at once.
  static const std::string policy = fmt::format(
      "default-src 'self' data: blob:; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'self' data: blob:; frame-src 'self' blob:; "
      "object-src 'none'; form-action 'self'; base-uri 'self'; frame-ancestors 'self' "
      "{} http://zdz.localhost https://zdz.localhost http://localhost:5173",
      desktop::kAppOrigin);
  return policy;
}

http::Response answer_game_file_request(const fs::path& folder, std::uint16_t port,
                                        const http::Request& request) {
  const std::string expected_host = fmt::format("127.0.0.1:{}", port);
  const auto host = http::find_header(request.headers, "Host");
  if (!host || *host != expected_host || !http::is_loopback_address(request.peer_address)) {
    return empty_answer(403);
  }
  if (request.method != "GET" && request.method != "HEAD") return empty_answer(405);

  std::string_view target = request.target;
  // Without a "?", find returns npos and substr keeps the whole target.
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return empty_answer(404);
  target.remove_prefix(1);
  // Decoding follows the cut at "?", so "%3F" can stand for a question mark in a file name. It
  // happens once and before the path checks: "%2e%2e/a.js" becomes "../a.js" and is refused by
  // resolve_game_file.
  const auto decoded = text::percent_decode(target, text::StrayPercent::kRefused);
  if (!decoded || !text::is_valid_utf8(*decoded)) return empty_answer(404);
  // The target "/" leaves an empty path here, which is refused, so a folder has no index page.
  const auto file = resolve_game_file(folder, *decoded);
  if (!file) return empty_answer(404);

  auto fd = open_inside(folder, *file);
  if (!fd) return empty_answer(404);
  // The holder is shared with the response body, which keeps the open file usable after this
  // function has returned.
  auto opened = std::make_shared<http::OpenFile>(*fd);
  // Type and length are taken from the open descriptor, not from the path, so they describe the
  // file that will be sent even if its name now leads elsewhere.
  const auto status = files::real_file_ops().fstat(*fd);
  if (!status || !S_ISREG(status->st_mode)) return empty_answer(404);
  const auto length = static_cast<std::uint64_t>(status->st_size);

  http::Response response;
  // "nosniff" makes browsers rely on the type given here, so a wrong entry in the type table can
  // stop a script from loading. "no-cache" makes them check again before reusing a stored copy, so
  // edited game files show up on reload.
  response.headers = {
      {"Content-Type", std::string(game_file_mime_type(*file))},
      {"Accept-Ranges", "bytes"},
      {"Content-Security-Policy", game_file_security_policy()},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
  const auto range_header = http::find_header(request.headers, "Range");
  if (!range_header) {
    response.status = 200;
    response.file = http::FileBody{std::move(opened), 0, length};
    return response;
  }
  const auto range = parse_byte_range(*range_header, length);
  if (!range) {
    return http::Response{416, {{"Content-Range", fmt::format("bytes */{}", length)}}, {}, std::nullopt};
  }
  response.status = 206;
  response.headers.emplace_back("Content-Range",
                                fmt::format("bytes {}-{}/{}", range->first, range->last, length));
  // Both ends are inclusive, hence the 1: the range 100 to 199 sends 100 bytes.
  response.file = http::FileBody{std::move(opened), range->first, range->last - range->first + 1};
  return response;
}

Result<std::unique_ptr<GameFileServer>> GameFileServer::start(fs::path folder, std::uint16_t port) {
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.threads = 2;
  options.max_body_bytes = 64 * 1024;
  http::StartFailure last;
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    // The handler captures the folder by value. That copy stays intact when `folder` is moved into
    // the server object below, and a failed attempt leaves `folder` usable for the next one.
    auto server = http::Server::start_checked(options, [folder, port](const http::Request& request) {
      return answer_game_file_request(folder, port, request);
    });
    if (server) {
      return std::unique_ptr<GameFileServer>(new GameFileServer(std::move(folder), port, std::move(*server)));
    }
    last = std::move(server.error());
    if (attempt < kBindAttempts) std::this_thread::sleep_for(kBindWait);
  }
  // A system error code is turned into its message; the text from the failed start is used when
  // there is no code.
  const std::string system_text =
      last.code != 0 ? files::io_error_from_errno(last.code).message : last.system_text;
  return fail(messages::kPortBusy, port, system_text);
}

// An explicit stop() is followed by a second one here, so stopping a stopped server has to remain
// harmless.
GameFileServer::~GameFileServer() { stop(); }

void GameFileServer::stop() { server_.stop(); }

}  // namespace zdz::local_games
