// The display outputs that belong to a known virtual display provider. On this system
// no adapter names such a driver, so the list is empty unless the world says otherwise.

#include <cstdlib>

#include "core/text.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

Json GameDisplayOutput::to_json() const {
  return Json{{"provider", provider}, {"deviceName", device_name}, {"ordinalHint", ordinal_hint},
              {"width", width},       {"height", height},          {"primary", primary}};
}

std::optional<std::string> display_provider_for_hardware_id(std::string_view hardware_id) {
  std::string upper(hardware_id);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ROOT\\MTTVDD" || upper == "MTTVDD") return std::string(messages::kVirtualDisplayProvider);
  if (upper == "ROOT\\USBMMIDD" || upper == "USBMMIDD") return std::string(messages::kAmyuniProvider);
  return std::nullopt;
}

Result<std::vector<GameDisplayOutput>> game_display_list_outputs(os::DisplayInventory& displays) {
  auto monitors = displays.monitors();
  if (!monitors) return fail(std::move(monitors.error()));
  std::vector<GameDisplayOutput> out;
  for (const os::DisplayAdapter& adapter : displays.adapters()) {
    std::size_t index = 0;
    for (; index < monitors->size(); ++index) {
      if (text::equals_ascii_case_insensitive((*monitors)[index].device_name, adapter.device_name)) break;
    }
    if (index == monitors->size()) continue;
    std::optional<std::string> provider;
    for (const std::string& id : adapter.hardware_ids) {
      if ((provider = display_provider_for_hardware_id(id))) break;
    }
    if (!provider) continue;
    const os::DisplayMonitor& m = (*monitors)[index];
    out.push_back(GameDisplayOutput{*provider, adapter.device_name, static_cast<std::uint32_t>(index + 1),
                                    static_cast<std::uint32_t>(std::abs(std::int64_t{m.rect.right} - m.rect.left)),
                                    static_cast<std::uint32_t>(std::abs(std::int64_t{m.rect.bottom} - m.rect.top)),
                                    m.primary});
  }
  return out;
}

}  // namespace zdz::running_games
