#include "shell/dispatch.hpp"

#include <memory>

#include "desktop/app.hpp"
#include "shell/command_table.hpp"

namespace zdz::shell {

bool invoke_handler(desktop::CommandCall& call) {
  const CommandEntry* entry = find_command(call.name());
  if (entry == nullptr) return false;
  if (entry->mode == Mode::Sync) {
    (void)run_command(*entry, call);
    return true;
  }
  if (entry->admit != nullptr) entry->admit(call);
  auto failure = call.failure_responder();
  // The task owns the call from here; std::function needs something copyable to hold.
  auto held = std::make_shared<desktop::CommandCall>(std::move(call));
  // Entries live in the static table, so the task may keep the pointer.
  held->app().runtime().spawn([held, entry] { (void)run_command(*entry, *held); }, std::move(failure));
  return true;
}

}  // namespace zdz::shell
