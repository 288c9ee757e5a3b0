#include "shell/dispatch.hpp"

#include <memory>

#include "desktop/app.hpp"
#include "shell/command_table.hpp"

namespace zdz::shell {

bool invoke_handler(desktop::CommandCall& call) {
  const CommandEntry* entry = find_command(call.name());
  if (entry == nullptr) return false;
  if (entry->mode == Mode::Sync) {
    (void)entry->fn(call);
    return true;
  }
  if (entry->admit != nullptr) entry->admit(call);
  auto failure = call.failure_responder();
  // The task owns the call from here; std::function needs something copyable to hold.
  auto held = std::make_shared<desktop::CommandCall>(std::move(call));
  CommandFn fn = entry->fn;
  held->app().runtime().spawn([held, fn] { (void)fn(*held); }, std::move(failure));
  return true;
}

}  // namespace zdz::shell
