/*
 * Answers window commands for registered local games, and for Mac controls that do no work here
 * and mostly reply with a fixed sentence. Each command reads its arguments and the window label in
 * a set order, and the first failure becomes the reply. Listing runs within the call, while
 * choosing and opening move to the blocking pool with their own copies of what they need. The
 * order of the checks decides which message a caller sees, so moving one changes the replies.
 */
#include <fmt/format.h>

#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "local_games/local_game_open.hpp"
#include "local_games/local_game_register.hpp"
#include "local_games/local_game_registrations.hpp"
#include "local_games/local_games.hpp"
#include "local_games/messages.hpp"

namespace zdz::local_games {

using desktop::CommandCall;
using desktop::Reply;

namespace {

constexpr std::string_view kProducer = "main";
constexpr std::string_view kViewerPrefix = "viewer-";

// Keeps the order of the registrations and passes on only id and title; no registrations give an
// empty array, not null.
Json entries_json(const std::vector<Registration>& registrations) {
  Json list = Json::array();
  for (const auto& registration : registrations)
    list.push_back(LocalGameEntry{registration.id, registration.title}.to_json());
  return list;
}

// The other platform's answer, produced on the blocking pool like the work it stands for.
Reply answer_later(CommandCall& call, std::string_view sentence) {
  // The text is copied into the job because the job can run after this function has returned, when
  // a view might no longer be valid.
  return call.on_blocking_pool([text = std::string(sentence)]() -> Result<Json> { return fail(text); });
}

// Producer only, then the Mac sentence.
Reply mac_only(CommandCall& call, const std::string& label) {
  // Another window is refused at once; only the Producer's answer goes through the pool.
  if (label != kProducer) return call.fail(std::string(messages::kControlsOnShowComputer));
  return answer_later(call, messages::kControlsOnAMac);
}

}  // namespace

LocalGameState::~LocalGameState() {
  // Releasing the current game stops its file server; nothing else can hold the lock
  // once the state itself goes.
  opened.reset();
}

Reply native_local_game_list(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  // Tested before the folder is looked up, so a refused window causes no folder access.
  if (*label != kProducer) return call.fail(std::string(messages::kGameListInProducer));
  auto folder = registered_local_games_folder(call.app());
  if (!folder) return call.fail(folder.error());
  auto registrations = list_local_game_registrations(*folder);
  if (!registrations) return call.fail(registrations.error());
  return call.ok(entries_json(*registrations));
}

Reply native_local_game_choose(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducer) return call.fail(std::string(messages::kChooseInProducer));
  auto state = call.state<LocalGameState>();
  if (!state) return call.fail(state.error());
  // The job takes its own copy of the state handle and receives the App as a parameter, so it does
  // not depend on `call` or on locals of this function.
  return call.on_blocking_pool([state = *state](desktop::App& app) -> Result<Json> {
    auto entry = register_local_game(app, *state);
    if (!entry) return fail(std::move(entry.error()));
    // A success without an entry becomes null, which the caller can tell from both a failure and a
    // registered game.
    if (!*entry) return Json(nullptr);
    return (*entry)->to_json();
  });
}

// The id argument is read before the window label, so a missing id is reported even to a window
// that may not open games.
Reply native_local_game_open(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  const bool from_producer = *label == kProducer;
  // Any label that begins with the prefix passes: "viewer-2" does, "viewer" does not.
  if (!from_producer && !label->starts_with(kViewerPrefix)) {
    return call.fail(std::string(messages::kOpenFromProducerOrViewer));
  }
  const auto parsed = parse_uuid(*id, {.lower_case_urn_prefix = true});
  if (!parsed) return call.fail(std::string(messages::kSelectRegisteredGame));
  auto state = call.state<LocalGameState>();
  if (!state) return call.fail(state.error());
  // The job gets the parsed id written out again, not the caller's text, so different accepted
  // spellings of one id reach the lookup in the same form.
  return call.on_blocking_pool([state = *state, id = parsed->uuid.to_string(),
                                from_producer](desktop::App& app) -> Result<OpenedGameReply> {
    auto folder = registered_local_games_folder(app);
    if (!folder) return fail(std::move(folder.error()));
    return open_registered_local_game(*state, *folder, id, from_producer);
  });
}

// The permission must be present and a string, but its value does not affect the answer.
Reply native_mac_local_request_permission(CommandCall& call) {
  auto permission = call.arg<std::string>("permission");
  if (!permission) return call.fail(permission.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return mac_only(call, *label);
}

Reply native_mac_local_windows(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return mac_only(call, *label);
}

// Fails for every window, and at once rather than through the pool; the label only selects the
// sentence.
Reply native_mac_local_choose_app(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducer) return call.fail(std::string(messages::kControlsOnShowComputer));
  return call.fail(std::string(messages::kChooseMacApp));
}

Reply native_mac_local_open_app(CommandCall& call) {
  auto app_path = call.arg<std::string>("appPath");
  if (!app_path) return call.fail(app_path.error());
  auto bundle_id = call.arg<std::string>("bundleId");
  if (!bundle_id) return call.fail(bundle_id.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return mac_only(call, *label);
}

Reply native_mac_local_focus(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return mac_only(call, *label);
}

// Closes nothing in either case: from the Producer, confirmed = false asks for confirmation and
// true gives the Mac sentence. Both arguments are checked before the window is.
Reply native_mac_local_close(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto confirmed = call.arg<bool>("confirmed");
  if (!confirmed) return call.fail(confirmed.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducer) return call.fail(std::string(messages::kControlsOnShowComputer));
  if (!*confirmed) return answer_later(call, messages::kConfirmClosing);
  return answer_later(call, messages::kControlsOnAMac);
}

Reply native_mac_local_select_audience(CommandCall& call) {
  // The values are checked and then dropped. The first bad one in this order is the reply, so if
  // controlId and windowId are both missing, the error is about controlId.
  for (const char* key : {"gameId", "controlId", "windowId"}) {
    auto value = call.arg<std::string>(key);
    if (!value) return call.fail(value.error());
  }
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return call.fail(std::string(*label == kProducer ? messages::kMacCapture : messages::kAudienceInProducer));
}

// The select command above never succeeds, so there is no audience choice to undo: the Producer
// gets null for any string id, without a lookup.
Reply native_mac_local_forget_audience(CommandCall& call) {
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.fail(game_id.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducer) return call.fail(std::string(messages::kDisconnectInProducer));
  return call.ok(nullptr);
}

}  // namespace zdz::local_games
