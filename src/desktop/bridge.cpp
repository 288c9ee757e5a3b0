// The command bridge: every call a page makes arrives here, on the main thread, and
// gets exactly one reply.
//
// - "plugin:…" names are the layer's own (framework) commands: the access rule decides
//   which page may call which. The layer offers the event commands the page API uses:
//     plugin:event|listen   {event, handler}   the page's listener `handler` (its own id)
//     plugin:event|unlisten {event, eventId}   that listener goes
//     plugin:event|emit     {event, payload}   to every window
//     plugin:event|emit_to  {target, event, payload}
//   Every other framework name, allowed or not by the rule, is refused or not found.
// - Every other name is a program command. Only the program's own pages (the app
//   scheme, top frame) may call them; any other origin is refused with the ACL text,
//   since a command reached by an outside page would run with the program's rights.
//   Allowed calls go to the invoke handler, which answers false for unknown names.

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/text.hpp"
#include "desktop/app_impl.hpp"
#include "desktop/command_call.hpp"
#include "desktop/messages.hpp"

namespace zdz::desktop {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

Reply event_listen(App::Impl& d, CommandCall& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return call.fail(event.error());
  if (!valid_name(*event)) return call.fail(fmt::format(messages::kInvalidEventName, *event));
  auto handler = call.arg<std::uint64_t>("handler");
  if (!handler) return call.fail(handler.error());
  d.add_listener(call.webview_label(), *event, *handler);
  return call.ok();
}

Reply event_unlisten(App::Impl& d, CommandCall& call) {
  auto event = call.arg<std::string>("event");
  if (!event) return call.fail(event.error());
  auto id = call.arg<std::uint64_t>("eventId");
  if (!id) return call.fail(id.error());
  d.remove_listener(call.webview_label(), *id);
  return call.ok();
}

Reply event_emit(App::Impl& d, CommandCall& call, bool to_one) {
  std::string target = "*";
  if (to_one) {
    auto label = call.arg<std::string>("target");
    if (!label) return call.fail(label.error());
    target = *label;
  }
  auto event = call.arg<std::string>("event");
  if (!event) return call.fail(event.error());
  auto payload = call.optional_arg<Json>("payload");
  if (!payload) return call.fail(payload.error());
  auto sent = d.emit_to_target(target, *event, payload->value_or(nullptr));
  if (!sent) return call.fail(sent.error());
  return call.ok();
}

}  // namespace

void App::Impl::handle_framework(InvokeRequest request) {
  FrameworkCall question{request.command, request.origin.window_label, request.origin.webview_label,
                         request.origin.is_program_page()};
  bool allowed = false;
  if (framework_access) {
    try {
      allowed = framework_access(question);
    } catch (...) {
      report_panic(panic_info_from_current_exception());
    }
  }
  std::string name = request.command;
  CommandCall call(*self, std::move(request));
  if (!allowed) {
    (void)call.fail(fmt::format(messages::kCommandNotAllowed, text::bounded_for_sentence(name)));
    return;
  }
  if (name == "plugin:event|listen") {
    (void)event_listen(*this, call);
  } else if (name == "plugin:event|unlisten") {
    (void)event_unlisten(*this, call);
  } else if (name == "plugin:event|emit") {
    (void)event_emit(*this, call, false);
  } else if (name == "plugin:event|emit_to") {
    (void)event_emit(*this, call, true);
  } else {
    (void)call.fail(fmt::format(messages::kCommandNotFound, text::bounded_for_sentence(name)));
  }
}

void App::Impl::invoke(InvokeRequest request) {
  if (request.command.compare(0, kPluginPrefix.size(), kPluginPrefix) == 0) {
    handle_framework(std::move(request));
    return;
  }
  if (!request.origin.is_program_page()) {
    std::string text = fmt::format(messages::kCommandNotAllowed, text::bounded_for_sentence(request.command));
    if (request.responder) request.responder(InvokeReply{false, Json(std::move(text))});
    return;
  }
  CommandCall call(*self, std::move(request));
  auto failure = call.failure_responder();
  std::string name = call.name();
  bool taken = false;
  try {
    taken = invoke_handler && invoke_handler(call);
  } catch (...) {
    PanicInfo info = panic_info_from_current_exception();
    report_panic(info);
    failure(info.message.empty() ? fmt::format(messages::kCommandPanicked, name)
                                 : fmt::format(messages::kCommandPanickedWithMessage, name, info.message));
    return;
  }
  if (!taken) (void)call.fail(fmt::format(messages::kCommandNotFound, text::bounded_for_sentence(name)));
}

}  // namespace zdz::desktop
