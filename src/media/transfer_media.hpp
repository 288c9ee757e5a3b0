#pragma once
// What the desktop transfer asks of the media library: a reviewer's first guess of
// where a scanned media file belongs, the digest text that names its items, and the
// GET with which it fetches remote media over its own shared client.
//
// Threads: all of it may be called from any thread; nothing here keeps state.

#include <future>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace zdz::media {

struct TransferClassification {
  std::string module;  // a game module's name, or "general"
  std::string folder;  // one of the eight category folders
  std::string status;  // always "review": a person checks every guess
  // {module, folder, status}
  Json to_json() const;
};

// The guess from the path relative to the scanned folder ("/" separators) alone. Pure.
TransferClassification classify_transfer_media(std::string_view relative_path);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The transfer's one client: the settings of every request it makes (time limit,
// certificate checks, proxy, body cap); the URL, method, headers and body are the
// request's own.
struct TransferHttpClient {
  http::FetchRequest settings;
};

// The response a request will give; the caller waits on it.
using PendingResponse = std::future<Result<http::Response>>;

// Starts a GET of `url` on the client, with no header, body or limit of its own. A URL
// the client cannot request (one without a host) gives a response that ends in the
// client's request error.
PendingResponse media_get_request(const TransferHttpClient& client, const url::Url& url);

}  // namespace zdz::media
