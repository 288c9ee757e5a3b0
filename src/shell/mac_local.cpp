/*
 * Answers the local-game commands with fixed replies; the two that give guidance look up the
 * calling window first, and its label picks the sentence.
 */
#include "shell/mac_local.hpp"

#include "shell/messages.hpp"

namespace zdz::shell::mac_local {

using desktop::CommandCall;
using desktop::Reply;

namespace {
// The guidance is sent as a failure, so even a valid request ends on the caller's error path.
Reply guidance(CommandCall& call, const std::string& label) {
  return call.fail(
      std::string(label == "main" ? messages::kMacLocalOnAMac : messages::kMacLocalShowComputer));
}
}  // namespace

Reply mac_local_capabilities(CommandCall& call) { return call.ok(Json{{"connect", false}}); }

Reply mac_local_permissions(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  return guidance(call, *label);
}

Reply mac_local_open_privacy(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  // Read only so that a bad argument fails with its own error before the guidance.
  auto permission = call.arg<std::string>("permission");
  if (!permission) return call.fail(permission.error());
  return guidance(call, *label);
}

}  // namespace zdz::shell::mac_local
