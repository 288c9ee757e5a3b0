/*
 * Connects to a game already running on this machine and checks that it holds the private key
 * matching its descriptor. A fresh challenge goes out in a loopback request, and the JSON answer
 * yields two page paths and a signature. The signature is verified over text rebuilt here from the
 * challenge, the port and those paths. The paths become full addresses after every check has
 * passed, and nothing is kept between calls.
 */
#include "local_games/installed_connection.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "local_games/messages.hpp"

namespace zdz::local_games {
namespace {

constexpr std::chrono::seconds kConnectionTimeout{3};
constexpr std::size_t kAnswerMaxBytes = 16384;
constexpr std::size_t kPagePathMaxBytes = 1024;

}  // namespace

Result<SignedSurfaces> SignedSurfaces::read_json(const json::Source& source) {
  SignedSurfaces s;
  json::RecordReader reader(source, "SignedSurfaces");
  reader.field("producer", s.producer).field("viewer", s.viewer).field("signature", s.signature);
  return reader.finish(s);
}

bool game_page_path_is_valid(std::string_view path) {
  if (path.empty() || path.size() > kPagePathMaxBytes || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (const char c : path) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // "%" is not in the set, so an escaped form such as "/a/%2e%2e" stops here and the segment
    // check below can compare plain text.
    if (!alnum && std::string_view("/-._~").find(c) == std::string_view::npos) return false;
  }
  std::size_t start = 1;
  // For "/a/..", start 1 gives "a" and start 3 gives "..", which is refused. Taking the path's
  // size when no slash is left lets the last segment be checked too.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string signed_text(std::string_view challenge, std::uint16_t port, std::string_view producer,
                        std::string_view viewer) {
  return fmt::format("Corva local game v1\n{}\n{}\n{}\n{}", challenge, port, producer, viewer);
}

Result<InstalledGameConnection> connect_installed_game(const InstalledDescriptor& descriptor) {
  const auto key = validate_installed_descriptor(descriptor);
  if (!key) return fail(key.error());
  const std::string challenge = new_uuid_v4_text();

  http::FetchRequest request;
  request.url =
      fmt::format("http://127.0.0.1:{}/.well-known/corva-game?challenge={}", descriptor.port, challenge);
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kConnectionTimeout;
  // A loopback address means this machine, so the request must not travel through a configured
  // proxy.
  request.ignore_proxy = true;
  request.max_body_bytes = kAnswerMaxBytes;
  const auto answer = http::fetch_checked(request);
  if (!answer) {
    const auto& error = answer.error();
    switch (error.kind) {
      case http::FetchFailure::kInvalidRequest:
        return messages::refuse(messages::kCannotOpenConnection);
      case http::FetchFailure::kNoResponse:
        return messages::refuse(messages::kStartInstalledGame);
      case http::FetchFailure::kBody:
      case http::FetchFailure::kBodyTooLarge:
        // The status outranks the body: an unreadable or oversized error page is reported as a
        // connection not accepted.
        if (error.status != 200) return messages::refuse(messages::kConnectionNotAccepted);
        return messages::refuse(error.kind == http::FetchFailure::kBody ? messages::kCannotReadConnection
                                                                        : messages::kConnectionTooLarge);
    }
  }
  if (answer->status != 200) return messages::refuse(messages::kConnectionNotAccepted);

  const auto surfaces = json::read_record<SignedSurfaces>(answer->body);
  if (!surfaces) return messages::refuse(messages::kInvalidConnectionFormat);
  if (!game_page_path_is_valid(surfaces->producer) || !game_page_path_is_valid(surfaces->viewer) ||
      surfaces->producer == surfaces->viewer) {
    return messages::refuse(messages::kSeparatePages);
  }
  const auto signature = base64_decode(surfaces->signature);
  if (!signature) return messages::refuse(messages::kInvalidSignature);
  // The challenge and port come from this side, not from the answer, so a signature made for an
  // earlier challenge or another port does not verify.
  const std::string text = signed_text(challenge, descriptor.port, surfaces->producer, surfaces->viewer);
  if (signature->size() != 64 || !crypto::ed25519_verify(*key, text, *signature)) {
    return messages::refuse(messages::kGameDoesNotMatch);
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}", descriptor.port);
  return InstalledGameConnection{std::string(text::trim_white_space(descriptor.title)),
                                 origin + surfaces->producer, origin + surfaces->viewer};
}

}  // namespace zdz::local_games
