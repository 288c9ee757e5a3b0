// The display-driver modes as a system without the virtual display driver answers
// them; the game display replaces these when it is built.

#include <fmt/format.h>

#include "core/json.hpp"
#include "shell/entry.hpp"
#include "shell/messages.hpp"

namespace zdz::shell {

DisplaySwitch display_switch(const std::vector<std::string>& args) {
  if (args.size() != 1) return DisplaySwitch::None;
  const std::string& a = args[0];
  if (a == "--corva-setup-game-display") return DisplaySwitch::Setup;
  if (a == "--corva-setup-game-display-ci") return DisplaySwitch::SetupNonInteractive;
  if (a == "--corva-enable-game-display") return DisplaySwitch::Enable;
  if (a == "--corva-disable-game-display") return DisplaySwitch::Disable;
  return DisplaySwitch::None;
}

int run_display_mode(DisplaySwitch mode, std::FILE* out, std::FILE* err) {
  const std::string message(messages::kNoVirtualDisplay);
  if (mode == DisplaySwitch::SetupNonInteractive) {
    // The result line of the non-interactive setup, keys in their order.
    Json result = Json::object();
    result["message"] = message;
    result["ok"] = false;
    result["status"] = "failed";
    result["trustCode"] = nullptr;
    std::string line = json::write_compact(result) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  } else {
    // Where the interactive modes show a message box, this system writes the message.
    std::fprintf(err, "%s\n", message.c_str());
  }
  return 1;
}

}  // namespace zdz::shell
