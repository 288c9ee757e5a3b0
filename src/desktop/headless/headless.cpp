/*
 * Drives a fake window system from text: JSON lines read from a descriptor become calls on the
 * fake backend, and what the backend reports goes out as one JSON object per line. `take_backend`
 * starts a reader thread whose `handle_line` checks each line and queues an action with `post`,
 * except for a dialog's answer, which it hands over at once. Replies to "invoke" and "fetch" carry
 * the client's id, so they can be matched in whatever order they come. The end of the input posts
 * the same exit request as "quit", while a reader told to stop returns without one. A separate
 * function builds the settings the constructor takes from an environment variable.
 */
#include "desktop/headless/headless.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

// Threads: the reader thread turns input lines into actions of the backend's loop; the
// printer is called from the main thread (operations, replies of synchronous
// commands), from pool threads (replies, emits) and from the reader (diagnostics), and
// writes whole lines under its mutex. The reader reaches the backend only under
// `backend_mutex`: a start that fails or hands over destroys the backend before the
// reader is stopped, and the lines still arriving then are dropped.

namespace zdz::desktop::headless {

namespace {

// A line may be long (a raw payload in base64), but not without bound: past this the
// rest of the line is dropped unread.
constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

// Text for a JSON string: invalid UTF-8 sequences become U+FFFD, so a line is always
// valid JSON.
std::string valid_utf8(std::string_view text) { return text::utf8_lossy(text); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The last return is reached only by a value outside the enumerators.
const char* dialog_kind(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFile:
      return "open";
    case DialogKind::SaveFile:
      return "save";
    case DialogKind::PickFolder:
      return "folder";
    case DialogKind::Message:
      return "message";
  }
  return "open";
}

const char* open_kind(OpenKind kind) {
  switch (kind) {
    case OpenKind::Url:
      return "url";
    case OpenKind::Path:
      return "path";
    case OpenKind::Reveal:
      return "reveal";
  }
  return "url";
}

}  // namespace

// Registered with the backend as its observer by raw pointer, and captured as `this` by the reader
// and the queued actions, so it must stay at one address and outlive them.
struct HeadlessDesktop::Impl final : fake::FakeObserver {
  int input_fd;
  std::FILE* output;
  std::FILE* diagnostics;
  // Holds the backend only until `take_backend` moves it to the caller; null from then on, which
  // is why `backend` and `driven` are kept beside it.
  std::unique_ptr<fake::FakeBackend> owned;
  // Held through the whole call on `driven`, not just the null test, so `backend_gone` waits for a
  // call in progress to return.
  Mutex backend_mutex;
  // The backend while it lives; none once it has gone.
  fake::FakeBackend* driven ZDZ_GUARDED_BY(backend_mutex) = nullptr;
  // The same backend for the actions, which run on its own loop and so only while it
  // lives.
  fake::FakeBackend* backend = nullptr;
  // Guards both streams as well as `exit_printed`, so lines from different threads cannot mix.
  Mutex print_mutex;
  std::thread reader;
  // `stop` writes a byte to the second end to wake the reader's poll on the first. -1 marks an end
  // that is not open.
  int stop_pipe[2] = {-1, -1};
  bool exit_printed ZDZ_GUARDED_BY(print_mutex) = false;

  void print(const Json& line) {
    // The text is built before the lock is taken, so a large payload does not hold up other
    // threads' lines while it is being written out as JSON.
    std::string text = json::write_compact(line);
    MutexLock lock(print_mutex);
    if (exit_printed) return;
    std::fwrite(text.data(), 1, text.size(), output);
    std::fputc('\n', output);
    std::fflush(output);
  }

  // `{"<key>":<id>,...rest}`: the id as the JSON text the client sent, so a number no
  // double can hold exactly still matches its reply.
  void print_with_id(std::string_view key, const std::string& id_text, const Json& rest) {
    // The id goes in as raw text, so it must already be valid JSON. With key "reply", id 7 and
    // rest {"ok":true}, this gives {"reply":7 and the tail without its opening brace completes it:
    // {"reply":7,"ok":true}.
    std::string text = "{" + json::write_compact(Json(std::string(key))) + ":" + id_text;
    std::string tail = json::write_compact(rest);
    // An empty object writes as {}, two characters long. It has no members to join with a comma,
    // so only the closing brace is added.
    if (tail.size() > 2)
      text += "," + tail.substr(1);
    else
      text += "}";
    MutexLock lock(print_mutex);
    if (exit_printed) return;
    std::fwrite(text.data(), 1, text.size(), output);
    std::fputc('\n', output);
    std::fflush(output);
  }

  // Does not look at `exit_printed`, so diagnostics still appear after the exit line; they go to a
  // stream of their own and are not part of the protocol's output.
  void diagnose(const std::string& text) {
    MutexLock lock(print_mutex);
    std::fprintf(diagnostics, "headless: %s\n", text.c_str());
    std::fflush(diagnostics);
  }

  // ---- FakeObserver ----
  void window_operation(const fake::FakeOperation& op) override {
    Json line = Json::object();
    line["window"] = op.op;
    line["label"] = op.label;
    // The operation's details become members of the line itself, not a nested object. They are
    // copied last, so a detail called "window" or "label" would replace the value set above.
    for (const auto& [key, value] : op.detail.items()) line[key] = value;
    print(line);
  }
  void emitted(const EmitRecord& record) override {
    Json line = Json::object();
    line["event"] = record.event;
    line["target"] = record.target;
    line["payload"] = record.payload;
    print(line);
  }
  // Optional members are left out rather than written as null, and "message" appears only for a
  // message dialog. The client answers with a "dialog" line.
  void dialog_shown(const DialogRequest& request) override {
    Json line = Json::object();
    line["dialog"] = dialog_kind(request.kind);
    line["title"] = request.title;
    if (request.start_folder) line["start_folder"] = valid_utf8(request.start_folder->string());
    if (request.file_name) line["file_name"] = *request.file_name;
    if (request.filter)
      line["filter"] = Json{{"name", request.filter->name}, {"extensions", request.filter->extensions}};
    if (request.kind == DialogKind::Message) line["message"] = request.message;
    print(line);
  }
  void opened(const OpenRequest& request) override {
    print(Json{{"open", open_kind(request.kind)}, {"target", valid_utf8(request.target)}});
  }
  // The arguments and folder may hold any bytes, so each goes through `valid_utf8` before it
  // enters the JSON; a damaged sequence arrives as U+FFFD, not as sent.
  void handed_over(const std::vector<std::string>& args, const std::string& working_folder) override {
    Json list = Json::array();
    for (const auto& a : args) list.push_back(valid_utf8(a));
    Json inner = Json::object();
    inner["args"] = list;
    inner["cwd"] = valid_utf8(working_folder);
    Json line = Json::object();
    line["second_instance"] = inner;
    print(line);
  }

  // After this, `post` and dialog answers do nothing. `backend` is left as it is, since only
  // actions on the backend's own loop use it.
  void backend_gone() override {
    MutexLock lock(backend_mutex);
    driven = nullptr;
  }

  // Queues `action` on the backend's loop; nothing when the backend has gone.
  void post(std::function<void(BackendHost&)> action) {
    MutexLock lock(backend_mutex);
    if (driven) driven->post_action(std::move(action));
  }

  // ---- input ----
  void handle_line(std::string_view text) {
    // Blank lines are skipped without a diagnostic; the carriage return is in the set so that an
    // empty line ending in CRLF counts as blank too.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    json::ParseOptions options;
    // `id_text` needs the source text of numbers to send an id back exactly as it came.
    options.keep_number_text = true;
    auto parsed = json::parse_reporting_duplicates(text, options);
    if (!parsed || !parsed->value.is_object()) {
      diagnose(fmt::format("ignored a line that is not a JSON object: {}",
                           parsed ? "not an object" : parsed.error()));
      return;
    }
    // Repeated keys inside "args" are the command's to refuse; the protocol's own keys
    // must be unambiguous.
    for (const std::string& pointer : parsed->duplicate_keys) {
      // A key repeated within "args", reported as "/args/a", passes. "args" itself given twice is
      // reported as "/args", without the trailing slash, and the line is refused.
      if (pointer.rfind("/args/", 0) == 0) continue;
      diagnose(fmt::format("ignored a line that gives the key {} more than once",
                           text::bounded_for_sentence(pointer)));
      return;
    }
    const Json& line = parsed->value;
    auto op = line.find("op");
    if (op == line.end() || !op->is_string()) {
      diagnose("ignored a line without \"op\"");
      return;
    }
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "invoke") {
      handle_invoke(*parsed);
    } else if (name == "close") {
      auto window = line.find("window");
      if (window == line.end() || !window->is_string()) return diagnose("\"close\" needs \"window\"");
      std::string label = *window;
      // The label is captured by value: the parsed line is gone by the time the loop runs the
      // action.
      post([this, label](BackendHost& host) { backend->user_close(host, label); });
    } else if (name == "move" || name == "resize" || name == "location") {
      handle_user_window(name, line);
    } else if (name == "quit") {
      post([](BackendHost& host) { host.exit_requested(); });
    } else if (name == "dialog") {
      auto answer = line.find("answer");
      if (answer == line.end()) return diagnose("\"dialog\" needs \"answer\"");
      DialogAnswer a;
      // A string answer sets the path and also confirms, even an empty one.
      if (answer->is_string()) a.path = std::filesystem::path(answer->get<std::string>());
      // Only null and false decline. True confirms without a path, and so does any other value
      // that is not a string, such as 0.
      a.confirmed = !(answer->is_null() || (answer->is_boolean() && !answer->get<bool>()));
      // The answer is given on the reader thread instead of through `post`, so it takes the lock
      // and tests `driven` itself.
      MutexLock lock(backend_mutex);
      if (driven) driven->answer_dialog(std::move(a));
    } else if (name == "fetch") {
      handle_fetch(*parsed);
    } else {
      diagnose(fmt::format("ignored the unknown op \"{}\"", text::bounded_for_sentence(name)));
    }
  }

  // The user moves or resizes a window, or its page replaces its own address.
  void handle_user_window(const std::string& name, const Json& line) {
    auto window = line.find("window");
    if (window == line.end() || !window->is_string())
      return diagnose(fmt::format("\"{}\" needs \"window\"", name));
    std::string label = *window;
    // A number written as 3.0 is held as a double and is refused like a missing key. Checking `v`
    // against the bounds lets the callers narrow it to 32 bits without changing it.
    auto integer = [&](const char* key, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
      auto found = line.find(key);
      if (found == line.end() || !found->is_number_integer()) return std::nullopt;
      auto v = found->get<std::int64_t>();
      if (v < lo || v > hi) return std::nullopt;
      return v;
    };
    if (name == "move") {
      auto x = integer("x", INT32_MIN, INT32_MAX);
      auto y = integer("y", INT32_MIN, INT32_MAX);
      if (!x || !y) return diagnose("\"move\" needs integer \"x\" and \"y\"");
      PhysicalPosition to{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
      post([this, label, to](BackendHost&) { backend->user_move(label, to); });
    } else if (name == "resize") {
      // Zero is accepted here, unlike in the monitor layout, where a side must be at least 1.
      auto w = integer("width", 0, UINT32_MAX);
      auto h = integer("height", 0, UINT32_MAX);
      if (!w || !h) return diagnose("\"resize\" needs integer \"width\" and \"height\"");
      PhysicalSize to{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
      post([this, label, to](BackendHost&) { backend->user_resize(label, to); });
    } else {
      // The caller passes only "move", "resize" and "location", so this branch is the last of
      // these.
      auto address = line.find("url");
      if (address == line.end() || !address->is_string()) return diagnose("\"location\" needs \"url\"");
      std::string to = *address;
      post([this, label, to](BackendHost&) { backend->page_location(label, to); });
    }
  }

  void handle_invoke(const json::ParsedWithDuplicates& parsed) {
    const Json& line = parsed.value;
    auto id = line.find("id");
    // Without a usable id no reply could be matched, so this is a diagnostic. From here on a
    // faulty request is answered with "ok" false under its id.
    if (id == line.end() || !(id->is_number() || id->is_string())) return diagnose("\"invoke\" needs \"id\"");
    std::string reply_id = id_text(parsed);
    auto respond_error = [&](std::string text) {
      Json out = Json::object();
      out["ok"] = false;
      out["error"] = std::move(text);
      print_with_id("reply", reply_id, out);
    };
    auto cmd = line.find("cmd");
    if (cmd == line.end() || !cmd->is_string()) return respond_error("\"invoke\" needs \"cmd\" as a string.");
    std::string webview = "main";
    if (auto w = line.find("webview"); w != line.end()) {
      if (!w->is_string()) return respond_error("\"webview\" must be a string.");
      webview = *w;
    }
    std::optional<std::string> window;
    // A null "window" means the same as none given, whereas a null "webview" above is an error.
    if (auto w = line.find("window"); w != line.end() && !w->is_null()) {
      if (!w->is_string()) return respond_error("\"window\" must be a string.");
      window = w->get<std::string>();
    }
    // Without "args" or a body the command gets an empty set of named arguments. "body_base64"
    // wins over "args", and "headers" are read only along with a body.
    InvokePayload payload = named_arguments(Json::object());
    if (auto body = line.find("body_base64"); body != line.end()) {
      if (!body->is_string()) return respond_error("\"body_base64\" must be a string.");
      auto bytes = base64_decode(body->get_ref<const std::string&>());
      if (!bytes) return respond_error("\"body_base64\" is not valid base64.");
      RawBody raw{std::string(bytes->begin(), bytes->end()), {}};
      if (auto headers = line.find("headers"); headers != line.end()) {
        if (!headers->is_object()) return respond_error("\"headers\" must be an object of strings.");
        for (const auto& [key, value] : headers->items()) {
          if (!value.is_string()) return respond_error("\"headers\" must be an object of strings.");
          raw.headers.emplace_back(key, value.get<std::string>());
        }
      }
      payload = std::move(raw);
    } else if (line.contains("args")) {
      // Takes the whole parse result, not just `line`, because the repeated keys and number texts
      // recorded for "args" are kept beside the value.
      payload = json::member_document(parsed, "args");
    }
    // May run long after this method has returned and on another thread, so it holds its own copy
    // of the id and touches only `print_with_id`, which locks.
    Responder responder = [this, reply_id](InvokeReply r) {
      Json out = Json::object();
      out["ok"] = r.ok;
      out[r.ok ? "value" : "error"] = std::move(r.value);
      print_with_id("reply", reply_id, out);
    };
    // The lambda is mutable because it moves its captured command, payload and responder into the
    // call; it can therefore run only once.
    post([this, command = cmd->get<std::string>(), payload = std::move(payload), webview, window,
          responder = std::move(responder)](BackendHost& host) mutable {
      backend->page_invoke(host, std::move(command), std::move(payload), webview, window, std::nullopt, true,
                           std::move(responder));
    });
  }

  // The JSON text of the line's "id" as sent: a number held as a double keeps its
  // source text; everything else writes back as it read.
  static std::string id_text(const json::ParsedWithDuplicates& parsed) {
    // "id" must be present, since indexing a const object by a missing key is undefined; both
    // callers look for it first.
    const Json& id = parsed.value["id"];
    // An id sent as 1.50 is held as the double 1.5 and would come back changed, so its recorded
    // text 1.50 is returned. Strings and ordinary integers lose nothing and are simply written out
    // again.
    if (id.is_number_float()) {
      for (const auto& [pointer, text] : parsed.number_texts)
        if (pointer == "/id") return text;
    }
    return json::write_compact(id);
  }

  void handle_fetch(const json::ParsedWithDuplicates& parsed) {
    const Json& line = parsed.value;
    auto id = line.find("id");
    auto uri = line.find("uri");
    // Any JSON value will do as the id here, while "invoke" takes only a number or a string.
    if (id == line.end() || uri == line.end() || !uri->is_string())
      return diagnose("\"fetch\" needs \"id\" and \"uri\"");
    std::string reply_id = id_text(parsed);
    SchemeRequest request;
    request.uri = *uri;
    request.webview_label = "main";
    // A "webview" that is not a string falls back to "main", and header values that are not
    // strings are skipped below; "invoke" refuses both.
    if (auto w = line.find("webview"); w != line.end() && w->is_string()) request.webview_label = *w;
    if (auto h = line.find("headers"); h != line.end() && h->is_object()) {
      for (const auto& [key, value] : h->items()) {
        if (value.is_string()) request.headers.emplace_back(key, value.get<std::string>());
      }
    }
    std::string scheme = request.uri.substr(0, request.uri.find("://"));
    post([this, reply_id, scheme, request = std::move(request)](BackendHost& host) {
      auto response = host.serve(scheme, request);
      Json out = Json::object();
      if (!response) {
        // A null status with no headers or body tells the client that `serve` gave no response, as
        // distinct from an error status.
        out["status"] = nullptr;
      } else {
        out["status"] = response->status;
        Json headers = Json::object();
        // The headers form a JSON object, so when a name occurs twice the later value is the one
        // reported.
        for (const auto& [key, value] : response->headers) headers[key] = valid_utf8(value);
        out["headers"] = headers;
        out["body_base64"] = base64_encode(response->body);
      }
      print_with_id("response", reply_id, out);
    });
  }

  void read_loop() {
    std::string pending;
    bool dropping = false;  // inside a line past the limit, until its end
    char buffer[65536];
    while (true) {
      pollfd fds[2] = {{input_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before the input, so a stop wins even when input is waiting: the partial line is
      // discarded and no exit request is posted.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(input_fd, buffer, sizeof(buffer));
      // An interrupted read or a non-blocking descriptor with nothing to give goes back to the
      // poll; other errors are treated like the end of the input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        std::size_t nl = chunk.find('\n');
        // The rest of an overlong line is passed over without being stored. After its newline the
        // chunk may hold further lines, so the loop goes on with them.
        if (dropping) {
          if (nl == std::string_view::npos) break;
          dropping = false;
          chunk.remove_prefix(nl + 1);
          continue;
        }
        // Only the new bytes are searched: a long line costs its length once.
        std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
        // Checked before appending, so `pending` never grows past the limit of 268435456 bytes.
        // With 268435000 bytes pending, a full buffer of 65536 without a newline would make
        // 268500536, and the line is dropped.
        if (pending.size() + take > kMaxLineBytes) {
          diagnose(fmt::format("dropped a line longer than {} bytes", kMaxLineBytes));
          pending.clear();
          // Clearing alone may keep the capacity, which can be hundreds of megabytes by now.
          pending.shrink_to_fit();
          // If the newline is already in this chunk the long line is over and the next one starts
          // right behind it; otherwise later chunks must be skipped too.
          dropping = nl == std::string_view::npos;
          chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
          continue;
        }
        // Lines may be split anywhere between reads. If one read ends in {"op":"qu and the next
        // starts with it"} and a newline, the first part waits here and the second completes it.
        pending.append(chunk.substr(0, take));
        if (nl == std::string_view::npos) break;
        handle_line(pending);
        pending.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    // A last line without a newline still counts, unless it is the tail of one being dropped.
    if (!pending.empty() && !dropping) handle_line(pending);
    // The end of the input asks to exit, as a quit does.
    post([](BackendHost& host) { host.exit_requested(); });
  }
};

HeadlessDesktop::HeadlessDesktop(int input_fd, std::FILE* output, std::FILE* diagnostics,
                                 fake::FakeSettings settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->input_fd = input_fd;
  impl_->output = output;
  impl_->diagnostics = diagnostics;
  impl_->owned = std::make_unique<fake::FakeBackend>(std::move(settings));
  impl_->backend = impl_->owned.get();
  {
    MutexLock lock(impl_->backend_mutex);
    impl_->driven = impl_->backend;
  }
  // The backend now points at `impl_`, so once taken it must be destroyed before this object.
  impl_->backend->set_observer(impl_.get());
}

HeadlessDesktop::~HeadlessDesktop() {
  // The reader uses `impl_`, and destroying a std::thread that is still joinable ends the program,
  // so it is joined first.
  stop();
  // A backend never taken goes while the rest of the driver it tells is still whole.
  impl_->owned.reset();
}

std::unique_ptr<Backend> HeadlessDesktop::take_backend() {
  // Close-on-exec keeps child processes from inheriting the pipe. If no pipe can be made, no
  // reader starts, but the backend is still handed out and the program runs without input.
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
    impl_->diagnose("cannot read input: no pipe");
  } else {
    Impl* raw = impl_.get();
    // Assigning to a thread that is still joinable would terminate the program, one reason this
    // may be called only once.
    impl_->reader = std::thread([raw] { raw->read_loop(); });
  }
  return std::move(impl_->owned);
}

void HeadlessDesktop::stop() {
  // Not joinable when no reader was started or it has been joined already, so the destructor can
  // call this again after the caller has.
  if (impl_->reader.joinable()) {
    char one = 1;
    while (::write(impl_->stop_pipe[1], &one, 1) < 0 && errno == EINTR) {
    }
    // Waits for a line being handled to finish. The pipe is closed only afterwards, so the reader
    // never polls a closed descriptor.
    impl_->reader.join();
  }
  for (int& fd : impl_->stop_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void HeadlessDesktop::print_exit(int code) {
  impl_->print(Json{{"exit", code}});
  MutexLock lock(impl_->print_mutex);
  // From here `print` and `print_with_id` return without writing, so a late reply adds nothing to
  // the output.
  impl_->exit_printed = true;
}

Result<fake::FakeSettings> settings_from_environment() {
  fake::FakeSettings settings;
  const char* text = std::getenv("ZIDERUDUZU_HEADLESS_MONITORS");
  // An empty variable counts as unset: the settings go back with their defaults.
  if (text == nullptr || *text == '\0') return settings;
  auto bad = [](std::string why) {
    return fail(fmt::format("ZIDERUDUZU_HEADLESS_MONITORS is not a valid monitor layout: {}", why));
  };
  auto parsed = json::parse(text);
  if (!parsed) return bad(parsed.error());
  if (!parsed->is_array() || parsed->empty()) return bad("it must be a non-empty JSON array");
  auto integer = [](const Json& object, const char* key, std::int64_t lo,
                    std::int64_t hi) -> std::optional<std::int64_t> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    auto v = found->get<std::int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  // Serves both the monitor's bounds and its work area, so the same limits hold for each:
  // positions from -100000 to 100000, sides from 1 to 100000. One bad member makes the whole
  // rectangle none.
  auto rect = [&](const Json& o) -> std::optional<PhysicalRect> {
    auto x = integer(o, "x", -100000, 100000);
    auto y = integer(o, "y", -100000, 100000);
    auto w = integer(o, "width", 1, 100000);
    auto h = integer(o, "height", 1, 100000);
    if (!x || !y || !w || !h) return std::nullopt;
    return PhysicalRect{{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)},
                        {static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)}};
  };
  for (const Json& m : *parsed) {
    if (!m.is_object()) return bad("every monitor must be an object");
    auto bounds = rect(m);
    if (!bounds) return bad("every monitor needs integer x, y, width and height");
    Monitor monitor;
    // An explicit null is a monitor the system gives no name.
    auto given_name = m.find("name");
    if (given_name == m.end()) {
      // Counts the monitors already in the settings, named or not: with two there, the next
      // unnamed one is "headless-3".
      monitor.name = fmt::format("headless-{}", settings.monitors.size() + 1);
    } else if (given_name->is_string()) {
      monitor.name = given_name->get<std::string>();
    } else if (!given_name->is_null()) {
      return bad("a name must be a string or null");
    }
    monitor.position = bounds->position;
    monitor.size = bounds->size;
    // The work area is the whole monitor unless the entry gives its own, which is in the same
    // coordinates as the bounds, not relative to them.
    monitor.work_area = *bounds;
    if (auto area = m.find("work_area"); area != m.end()) {
      auto work = area->is_object() ? rect(*area) : std::nullopt;
      if (!work) return bad("a work_area needs integer x, y, width and height");
      monitor.work_area = *work;
    }
    if (auto scale = m.find("scale"); scale != m.end()) {
      // 1.5 and 10 pass, 0 and 10.5 are refused. Without "scale" the monitor keeps its default
      // factor.
      if (!scale->is_number() || scale->get<double>() <= 0 || scale->get<double>() > 10) {
        return bad("a scale must be a number above 0 and at most 10");
      }
      monitor.scale_factor = scale->get<double>();
    }
    settings.monitors.push_back(std::move(monitor));
  }
  return settings;
}

}  // namespace zdz::desktop::headless
