#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "core/sync.hpp"

// Each call owns its own transfer handle, so calls on different threads share nothing
// but the library's one-time global set-up. The streamed GET drives its handle through
// a multi handle of its own, so a wait on the network can be woken from another thread
// at once (`curl_multi_wakeup`) instead of at the next progress tick.

namespace zdz::http {
namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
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
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Where a response head stands while its lines arrive.
struct HeadState {
  Headers* headers = nullptr;
  bool informational = false;  // the head being read is a 1xx one
  bool head_done = false;      // a final response head has arrived whole
};

// Not to be copied or moved: `head` points into `response`.
struct Transfer {
  Response response;
  std::size_t max_body_bytes = 0;
  bool over_limit = false;
  HeadState head{&response.headers};
};

// One header line of any response of the exchange ("100 Continue" included); a status
// line starts the field list afresh, the blank line ends a head.
void read_header_line(HeadState& state, std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    state.headers->clear();
    const auto space = line.find(' ');
    state.informational =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
  } else if (trim(line).empty()) {
    if (!state.informational) state.head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    state.headers->emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
}

// The library's header callback over a plain field list.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  HeadState state{static_cast<Headers*>(user)};
  read_header_line(state, std::string_view(data, size * count));
  return size * count;
}

// The library's header callback of `fetch_checked`, which also notes where the head is.
std::size_t on_transfer_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  read_header_line(transfer.head, std::string_view(data, size * count));
  return size * count;
}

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

FetchError fetch_error(FetchFailure kind, std::string message) {
  return FetchError{kind, std::move(message)};
}

using FieldList = std::unique_ptr<curl_slist, ListCleanup>;

// The request's fields as the library takes them; kInvalidRequestHeader for a field
// that could split the request.
Result<FieldList> field_list(const Headers& headers) {
  FieldList fields;
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return fail(kInvalidRequestHeader, name);
    }
    // "Name;" is how the library is told to send a field with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* appended = curl_slist_append(fields.get(), line.c_str());
    if (appended == nullptr) return fail(std::string(kClientUnavailable));
    (void)fields.release();  // the longer list keeps the same first entry
    fields.reset(appended);
  }
  return fields;
}

// The test-only trust and name settings on a handle; the list it returns must outlive
// the transfer. False when the list could not be made.
bool set_test_trust(CURL* h, const std::string& ca_file, const std::vector<std::string>& resolve,
                    FieldList& list) {
  for (const auto& entry : resolve) {
    curl_slist* appended = curl_slist_append(list.get(), entry.c_str());
    if (appended == nullptr) return false;
    (void)list.release();  // the longer list keeps the same first entry
    list.reset(appended);
  }
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (list) curl_easy_setopt(h, CURLOPT_RESOLVE, list.get());
  return true;
}

}  // namespace

struct FetchAbort::State {
  std::atomic<bool> tripped{false};
  Mutex mutex;                                   // around `multi`, never around a transfer step
  CURLM* multi ZDZ_GUARDED_BY(mutex) = nullptr;  // the running fetch's handle, while it runs
};

FetchAbort::FetchAbort() : state_(std::make_shared<State>()) {}
FetchAbort::~FetchAbort() = default;

namespace {
void trip(FetchAbort::State& state) {
  state.tripped.store(true, std::memory_order_release);
  MutexLock lock(state.mutex);
  if (state.multi != nullptr) curl_multi_wakeup(state.multi);
}
}  // namespace

void FetchAbort::abort() { trip(*state_); }

std::function<void()> FetchAbort::waker() const {
  return [state = state_] { trip(*state); };
}

bool FetchAbort::aborted() const { return state_->tripped.load(std::memory_order_acquire); }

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

  auto fields = field_list(request.headers);
  if (!fields) return Error(fetch_error(FetchFailure::kInvalidRequest, fields.error()));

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
  FieldList resolve;
  if (!set_test_trust(h, request.ca_file, request.resolve, resolve)) return unavailable();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields->get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_transfer_header_line);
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
  const int head_status = transfer.head.head_done ? static_cast<int>(status) : 0;
  if (transfer.over_limit) {
    auto error =
        fetch_error(FetchFailure::kBodyTooLarge, fmt::format(kResponseTooLarge, request.max_body_bytes));
    error.status = head_status;
    return Error(std::move(error));
  }
  if (code != CURLE_OK) {
    const auto kind = transfer.head.head_done ? FetchFailure::kBody : FetchFailure::kNoResponse;
    auto error = fetch_error(
        kind, fmt::format(kRequestFailed, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
    error.status = head_status;
    return Error(std::move(error));
  }
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

// What the library's callbacks share with the driving loop.
struct StreamRun {
  CURL* easy = nullptr;
  BodyReceiver* receiver = nullptr;
  Headers headers;
  bool answered = false;  // on_response was called
  bool stopped = false;   // the receiver did not want the body: no failure
  std::optional<std::string> receiver_error;
  StreamOutcome outcome;

  static FetchAbort::State& state(FetchAbort& abort) { return *abort.state_; }

  // The final response is known once its body starts (or the exchange ends).
  bool answer() {
    if (answered) return !stopped && !receiver_error;
    answered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    outcome.status = static_cast<int>(status);
    auto wanted = receiver->on_response(outcome.status, headers);
    if (!wanted) {
      receiver_error = wanted.error();
      return false;
    }
    if (!*wanted) stopped = true;
    return *wanted;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& run = *static_cast<StreamRun*>(user);
    const std::size_t n = size * count;
    if (!run.answer()) return CURL_WRITEFUNC_ERROR;
    if (n == 0) return 0;
    auto wrote = run.receiver->on_data(std::string_view(data, n));
    if (!wrote) {
      run.receiver_error = wrote.error();
      return CURL_WRITEFUNC_ERROR;
    }
    run.outcome.body_bytes += n;
    return n;
  }

  // Every response's fields, redirects included; the final response's remain.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    return on_header_line(data, size, count, &static_cast<StreamRun*>(user)->headers);
  }
};

namespace {

enum class DriveEnd { kDone, kCancelled, kBroken };
struct Driven {
  DriveEnd end = DriveEnd::kDone;
  CURLcode code = CURLE_OK;
};

// Runs one transfer to its end through a multi handle of its own, so that a trip of
// the abort wakes the wait on the network at once.
Driven drive_transfer(CURLM* multi, CURL* h, FetchAbort::State* abort_state) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return {DriveEnd::kBroken};
  struct Remove {
    CURLM* multi;
    CURL* h;
    ~Remove() { curl_multi_remove_handle(multi, h); }
  } remove{multi, h};
  // The abort learns the handle before it is tested again, so a trip that comes
  // between the caller's first test and here still wakes the loop below.
  if (abort_state != nullptr) {
    MutexLock lock(abort_state->mutex);
    abort_state->multi = multi;
  }
  struct Unregister {
    FetchAbort::State* state;
    ~Unregister() {
      if (state == nullptr) return;
      MutexLock lock(state->mutex);
      state->multi = nullptr;
    }
  } unregister{abort_state};

  for (;;) {
    if (abort_state != nullptr && abort_state->tripped.load(std::memory_order_acquire)) {
      return {DriveEnd::kCancelled};
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return {DriveEnd::kBroken};
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return {DriveEnd::kDone, msg->data.result};
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return {DriveEnd::kBroken};
  }
}

}  // namespace

Result<void> check_client() {
  if (!global_init()) return fail(std::string(kClientUnavailable));
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return fail(std::string(kClientUnavailable));
  return {};
}

Result<StreamOutcome> fetch_to(const std::string& url, const Headers& headers, const StreamOptions& options,
                               BodyReceiver& receiver, FetchAbort* abort) {
  if (abort != nullptr && abort->aborted()) return fail(std::string(kRequestCancelled));
  if (!global_init()) return fail(std::string(kClientUnavailable));
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return fail(std::string(kClientUnavailable));

  auto fields = field_list(headers);
  if (!fields) return fail(fields.error());

  StreamRun run;
  run.easy = easy.get();
  run.receiver = &receiver;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* const h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(0, static_cast<long>(options.connect_timeout.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(0, static_cast<long>(options.timeout.count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  FieldList resolve;
  if (!set_test_trust(h, options.ca_file, options.resolve, resolve))
    return fail(std::string(kClientUnavailable));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields->get());
  // Larger frames mean fewer writes of the body to its file.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StreamRun::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &run);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &StreamRun::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &run);
  FetchAbort::State* abort_state = abort != nullptr ? &StreamRun::state(*abort) : nullptr;
  const Driven driven = drive_transfer(multi.get(), h, abort_state);
  if (driven.end == DriveEnd::kCancelled) return fail(std::string(kRequestCancelled));
  if (driven.end == DriveEnd::kBroken) return fail(std::string(kClientUnavailable));
  const CURLcode done = driven.code;

  if (run.receiver_error) return fail(*run.receiver_error);
  if (done != CURLE_OK) {
    // A receiver that did not want the body stops the transfer on purpose.
    if (run.stopped && done == CURLE_WRITE_ERROR) return run.outcome;
    return fail(kRequestFailed, error_text[0] != '\0' ? error_text : curl_easy_strerror(done));
  }
  if (!run.answered) {
    run.answer();
    if (run.receiver_error) return fail(*run.receiver_error);
  }
  return run.outcome;
}

namespace {

// What the library's callbacks of a streamed request share with `send_streamed`.
struct UploadRun {
  const StreamedRequest* request = nullptr;
  std::string piece;         // the producer's latest piece
  std::size_t piece_at = 0;  // bytes of it already handed over
  std::uint64_t sent = 0;    // bytes handed to the library
  std::optional<std::string> body_error;
  Headers headers;  // of the final response
  bool head_done = false;

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& run = *static_cast<UploadRun*>(user);
    const std::size_t room = size * count;
    if (run.piece_at == run.piece.size()) {
      const std::uint64_t length = run.request->length;
      if (run.sent == length) {
        // The producer must also say the body is over, and must not go on.
        auto extra = run.request->body();
        if (!extra) return run.stop(extra.error());
        if (*extra) return run.stop("The request body is longer than its length.");
        return 0;
      }
      auto next = run.request->body();
      if (!next) return run.stop(next.error());
      if (!*next || (*next)->empty()) return run.stop("The request body ended before its length.");
      if ((*next)->size() > length - run.sent) return run.stop("The request body is longer than its length.");
      run.piece = std::move(**next);
      run.piece_at = 0;
    }
    const std::size_t n = std::min(room, run.piece.size() - run.piece_at);
    std::memcpy(buffer, run.piece.data() + run.piece_at, n);
    run.piece_at += n;
    run.sent += n;
    return n;
  }

  std::size_t stop(std::string why) {
    body_error = std::move(why);
    return CURL_READFUNC_ABORT;
  }

  // The response body is never wanted: its first byte ends the transfer.
  static std::size_t on_body(char*, std::size_t, std::size_t, void*) { return CURL_WRITEFUNC_ERROR; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& run = *static_cast<UploadRun*>(user);
    HeadState state{&run.headers};
    const std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      const auto space = line.find(' ');
      run.head_done = false;
      // A "100 Continue" head is not the answer; any other status line starts it.
      if (space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1') {
        run.head_done = true;
      }
    }
    read_header_line(state, line);
    return size * count;
  }
};

}  // namespace

tl::expected<int, StreamedError> send_streamed(const StreamedRequest& request, FetchAbort* abort) {
  using Error = tl::unexpected<StreamedError>;
  const auto failure = [](StreamedFailure kind, std::string message) {
    return Error(StreamedError{kind, std::move(message)});
  };
  if (abort != nullptr && abort->aborted()) {
    return failure(StreamedFailure::kCancelled, std::string(kRequestCancelled));
  }
  if (!global_init()) return failure(StreamedFailure::kInvalidRequest, std::string(kClientUnavailable));
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi || !request.body) {
    return failure(StreamedFailure::kInvalidRequest, std::string(kClientUnavailable));
  }

  auto fields = field_list(request.headers);
  if (!fields) return failure(StreamedFailure::kInvalidRequest, fields.error());
  // "Name:" takes away a field the library would add on its own.
  for (const char* line : {"Accept:", "Expect:", "Transfer-Encoding:"}) {
    curl_slist* appended = curl_slist_append(fields->get(), line);
    if (appended == nullptr)
      return failure(StreamedFailure::kInvalidRequest, std::string(kClientUnavailable));
    (void)fields->release();  // the longer list keeps the same first entry
    fields->reset(appended);
  }

  UploadRun run;
  run.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* const h = easy.get();
  const long timeout = std::max<long>(0, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The target goes out as given: a signed one no longer holds once "." or ".." parts
  // are folded away.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
  // The library's own connection limit would otherwise cut in before the whole one.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  FieldList resolve;
  if (!set_test_trust(h, request.ca_file, request.resolve, resolve)) {
    return failure(StreamedFailure::kInvalidRequest, std::string(kClientUnavailable));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields->get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
  if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &UploadRun::on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &run);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &UploadRun::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &run);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &UploadRun::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &run);

  FetchAbort::State* abort_state = abort != nullptr ? &StreamRun::state(*abort) : nullptr;
  const Driven driven = drive_transfer(multi.get(), h, abort_state);
  if (driven.end == DriveEnd::kCancelled) {
    return failure(StreamedFailure::kCancelled, std::string(kRequestCancelled));
  }
  if (driven.end == DriveEnd::kBroken) {
    return failure(StreamedFailure::kInvalidRequest, std::string(kClientUnavailable));
  }
  if (run.body_error) return failure(StreamedFailure::kBody, *run.body_error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A body the caller does not read ends the transfer on purpose once the head is in.
  const bool answered =
      run.head_done && status != 0 && (driven.code == CURLE_OK || driven.code == CURLE_WRITE_ERROR);
  if (!answered) {
    return failure(
        StreamedFailure::kNoResponse,
        fmt::format(kRequestFailed, error_text[0] != '\0' ? error_text : curl_easy_strerror(driven.code)));
  }
  return static_cast<int>(status);
}

}  // namespace zdz::http
