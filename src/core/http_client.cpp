#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/http_messages.hpp"

// Each call owns its own transfer handle, so calls on different threads share nothing
// but the library's one-time global set-up.

namespace zdz::http {
namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool global_init() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Transfer {
  Response response;
  std::size_t max_body_bytes = 0;
  bool over_limit = false;
  bool informational = false;  // the head being read is a 1xx one
  bool head_done = false;      // a final response head has arrived whole
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer.max_body_bytes != 0 && transfer.response.body.size() + n > transfer.max_body_bytes) {
    transfer.over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.response.body.append(data, n);
  return n;
}

// Called once per header line of every response of the exchange ("100 Continue"
// included); a status line starts the field list afresh, the blank line ends a head.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& headers = transfer.response.headers;
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();
    const auto space = line.find(' ');
    transfer.informational = space != std::string_view::npos && space + 1 < line.size() &&
                             line[space + 1] == '1';
  } else if (trim(line).empty()) {
    if (!transfer.informational) transfer.head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

FetchError fetch_error(FetchFailure kind, std::string message) { return FetchError{kind, std::move(message)}; }

}  // namespace

Result<Response> fetch(const FetchRequest& request) {
  auto result = fetch_checked(request);
  if (!result) return fail(std::move(result.error().message));
  return std::move(*result);
}

tl::expected<Response, FetchError> fetch_checked(const FetchRequest& request) {
  using Error = tl::unexpected<FetchError>;
  const auto unavailable = [] {
    return Error(fetch_error(FetchFailure::kInvalidRequest, std::string(kClientUnavailable)));
  };
  if (!global_init()) return unavailable();
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return unavailable();
  CURL* const h = curl.get();

  std::unique_ptr<curl_slist, ListCleanup> fields;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return Error(fetch_error(FetchFailure::kInvalidRequest, fmt::format(kInvalidRequestHeader, name)));
    }
    // "Name;" is how the library is told to send a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(fields.get(), line.c_str());
    if (appended == nullptr) return unavailable();
    fields.release();
    fields.reset(appended);
  }

  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Signals would reach whichever thread happens to run; timeouts must not use them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(0, static_cast<long>(request.timeout.count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.ignore_proxy) {
    // An empty proxy turns the environment's proxy variables off; "*" bypasses any
    // that would still apply.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const int head_status = transfer.head_done ? static_cast<int>(status) : 0;
  if (transfer.over_limit) {
    auto error = fetch_error(FetchFailure::kBodyTooLarge, fmt::format(kResponseTooLarge, request.max_body_bytes));
    error.status = head_status;
    return Error(std::move(error));
  }
  if (code != CURLE_OK) {
    const auto kind = transfer.head_done ? FetchFailure::kBody : FetchFailure::kNoResponse;
    auto error = fetch_error(
        kind, fmt::format(kRequestFailed, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
    error.status = head_status;
    return Error(std::move(error));
  }
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace zdz::http
