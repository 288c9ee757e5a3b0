// The transfer server's routes. The server takes no path from a request: an item is
// found by its id in the prepared transfer, opened without following a link, and
// refused when its size or time changed since it was hashed. Every request but a
// preflight must name this server in `Host` (a page of another site reaching
// 127.0.0.1 through its own name is refused) and carry the connection code.

#include "content/transfer_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content/messages.hpp"
#include "core/http_range.hpp"
#include "core/sync.hpp"

namespace zdz::content {

namespace {

constexpr std::string_view kItemsPrefix = "/v1/items/";

// Echoes the caller's origin, so the answer differs per origin and Vary tells caches to keep them
// apart. A request without Origin gets neither header.
void add_cors(const http::Request& request, http::Response& response) {
  if (auto origin = http::find_header(request.headers, "Origin")) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    response.headers.emplace_back("Vary", "Origin");
  }
}

http::Response plain(int status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

// Browsers send a preflight without the Authorization header, so this answer cannot depend on the
// code. It has to name Authorization for the real request to be sent at all, and browsers may
// reuse it for 600 seconds.
http::Response preflight() {
  http::Response r;
  r.status = 204;
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, Range");
  r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

// The scheme must be spelled exactly "Bearer ", seven characters, which substr cuts off. Sizes are
// compared first because CRYPTO_memcmp reads code.size() bytes from both sides; its running time
// does not depend on where they differ.
bool code_matches(const http::Request& request, const std::string& code) {
  auto value = http::find_header(request.headers, "Authorization");
  if (!value || !value->starts_with("Bearer ")) return false;
  std::string_view given = value->substr(7);
  return given.size() == code.size() && CRYPTO_memcmp(given.data(), code.data(), code.size()) == 0;
}

// One range of the header against the file, both ends inclusive; none for a header
// that asks for no range or for several (the whole file is sent then), an error for
// one that cannot be satisfied.
struct RangeAnswer {
  // Also true when the range is unsatisfiable, so test that flag before this one.
  bool partial = false;
  bool unsatisfiable = false;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// For a file of 1000 bytes, bytes=200-299 gives start 200 and length 100; the + 1 is there because
// the end is inclusive.
RangeAnswer plan_range(const http::Request& request, std::uint64_t size) {
  RangeAnswer whole{false, false, 0, size};
  auto header = http::find_header(request.headers, "Range");
  if (!header) return whole;
  auto specs = http::parse_range_header(*header);
  if (!specs || specs->size() != 1) return whole;
  const auto range = http::resolve_range(specs->front(), size);
  if (!range) return {true, true, 0, 0};
  return {true, false, range->start, range->end - range->start + 1};
}

http::Response serve_item(const TransferSession& session, const http::Request& request, std::string_view id) {
  // Items listed as missing have no file entry, so their ids answer 404 like unknown ones.
  const TransferFile* item = session.transfer->find(id);
  if (!item) return plain(404, "Not found");
  const int fd = ::open(item->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return plain(409, "The file is no longer available");
  // Shared, because the response body carries the open file on after this function returns.
  auto file = std::make_shared<http::OpenFile>(fd);
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file examined is the one sent even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != item->size ||
      modified_ns_of(st) != item->modified_ns) {
    return plain(409, "The file changed since the transfer was prepared");
  }
  const RangeAnswer range = plan_range(request, item->size);
  if (range.unsatisfiable) {
    http::Response r = plain(416, "Range not satisfiable");
    // The form with a star gives the client the real size, so it can ask again with a range that
    // fits.
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", item->size));
    return r;
  }
  http::Response r;
  r.status = range.partial ? 206 : 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.partial) {
    // Turns the length back into an inclusive end: start 200 and length 100 in 1000 bytes read as
    // bytes 200-299/1000.
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                        range.start + range.length - 1, item->size));
  }
  r.file = http::FileBody{std::move(file), range.start, range.length};
  return r;
}

// Only a text `state` is required; other fields are stored as posted. Each accepted post replaces
// the whole previous status, and a refused one leaves it untouched.
http::Response post_status(TransferSession& session, const http::Request& request) {
  if (request.body.size() > kMaxStatusBytes) return plain(413, "Status too large");
  auto parsed = json::parse(request.body);
  if (!parsed || !parsed->is_object()) return plain(400, "The status must be a JSON object");
  auto state = parsed->find("state");
  if (state == parsed->end() || !state->is_string()) return plain(400, "The status needs a text state");
  session.set_status(*std::move(parsed));
  http::Response r;
  r.status = 204;
  return r;
}

// The order of checks decides the answer: preflight, Host, code, then path and method. A request
// without the code therefore gets 401 even for an unknown path.
http::Response route(TransferSession& session, const http::Request& request) {
  if (request.method == "OPTIONS") return preflight();
  // Built per request because the port is known only once the server has started. The match is on
  // the exact text, so localhost with the right port is refused too.
  const std::string host = fmt::format("127.0.0.1:{}", session.port.load());
  auto given_host = http::find_header(request.headers, "Host");
  if (!given_host || *given_host != host) return plain(403, "Forbidden");
  if (!code_matches(request, session.code)) return plain(401, "The connection code is wrong");
  std::string_view path = request.target;
  // Cuts the query off, so /v1/manifest?x=1 still reaches the manifest.
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  const bool read = request.method == "GET" || request.method == "HEAD";
  auto refuse_method = [](std::string_view allow) {
    http::Response r = plain(405, "Method not allowed");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
  };
  if (path == "/v1/manifest") {
    if (!read) return refuse_method("GET, HEAD, OPTIONS");
    http::Response r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::write_compact(session.transfer->manifest);
    return r;
  }
  // The id must be non-empty and a single segment: /v1/items/ and /v1/items/a/b both fall through
  // to the final 404.
  if (path.starts_with(kItemsPrefix) && path.size() > kItemsPrefix.size() &&
      path.find('/', kItemsPrefix.size()) == std::string_view::npos) {
    if (!read) return refuse_method("GET, HEAD, OPTIONS");
    return serve_item(session, request, path.substr(kItemsPrefix.size()));
  }
  if (path == "/v1/status") {
    if (request.method != "POST") return refuse_method("POST, OPTIONS");
    return post_status(session, request);
  }
  return plain(404, "Not found");
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while a server thread stores a
// newer status.
Json TransferSession::status() const {
  MutexLock lock(status_mutex_);
  return status_;
}

void TransferSession::set_status(Json status) {
  MutexLock lock(status_mutex_);
  status_ = std::move(status);
}

// Adding the origin headers here covers every return of the routing, refusals included, so a page
// can also read why it was turned away.
http::Response handle_transfer_request(TransferSession& session, const http::Request& request) {
  http::Response response = route(session, request);
  add_cors(request, response);
  return response;
}

Result<http::Server> start_transfer_server(const std::shared_ptr<TransferSession>& session) {
  http::ServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system choose a free port, which is read back after the start.
  options.port = 0;
  options.threads = 2;
  // The same limit that the status route checks, as a posted status is the one body the routes
  // read.
  options.max_body_bytes = kMaxStatusBytes;
  options.idle_timeout = std::chrono::seconds(30);
  options.header_timeout = std::chrono::seconds(10);
  options.max_connections = 64;
  // The session outlives every handler: the server is stopped before it is let go.
  TransferSession* served = session.get();
  auto started = http::Server::start_checked(
      options, [served](const http::Request& request) { return handle_transfer_request(*served, request); });
  if (!started) {
    // Prefers the system's own text and falls back to the general message when there is none.
    return fail(std::string(kTransferListenFailed) + (started.error().system_text.empty()
                                                          ? started.error().message
                                                          : started.error().system_text));
  }
  // Must be stored before the caller hands out the address, since requests are matched against
  // this port in their Host header.
  session->port = started->port();
  return std::move(*started);
}

}  // namespace zdz::content
