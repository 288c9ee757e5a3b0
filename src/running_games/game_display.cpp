// The display side of the game display: the outputs that belong to a known virtual
// display provider, the driver's adapter and its state, the driver package's presence,
// and the status and Device Manager commands' work. A system without the driver
// answers unsupported and asks nothing further.

#include "running_games/game_display.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

// Reports what the machine shows of a virtual display: which monitors a known provider drives,
// what state the driver's device is in, and whether the driver package lies beside the executable.
// Hardware ids tie it together: an output's provider comes from its adapter's ids, and the adapter
// state from the display-class devices carrying the driver's id. The status query joins the three
// answers into one JSON object, and setup uses the same adapter search and package parsing.
// Failures travel as finished sentences in Result.
Json GameDisplayOutput::to_json() const {
  return Json{{"provider", provider}, {"deviceName", device_name}, {"ordinalHint", ordinal_hint},
              {"width", width},       {"height", height},          {"primary", primary}};
}

// The whole id must match after ASCII folding: "root\mttvdd" gets a provider, while the same text
// with anything added gets none.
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
    // The search ran out, so no monitor has this adapter's name and there is no rectangle to
    // report. This must come before `index` is used below.
    if (index == monitors->size()) continue;
    std::optional<std::string> provider;
    for (const std::string& id : adapter.hardware_ids) {
      if ((provider = display_provider_for_hardware_id(id))) break;
    }
    if (!provider) continue;
    const os::DisplayMonitor& m = (*monitors)[index];
    // The ordinal is the monitor's place in the monitor list, counted from one, and not the
    // adapter's. The edges are subtracted in 64 bits so that far-apart values cannot overflow:
    // left -1920 and right 0 give a width of 1920.
    out.push_back(GameDisplayOutput{
        *provider, adapter.device_name, static_cast<std::uint32_t>(index + 1),
        static_cast<std::uint32_t>(std::abs(std::int64_t{m.rect.right} - m.rect.left)),
        static_cast<std::uint32_t>(std::abs(std::int64_t{m.rect.bottom} - m.rect.top)), m.primary});
  }
  return out;
}

extern const std::string_view kBuiltInDisplayPackage;

std::string_view state_name(VirtualDisplayState state) {
  // These words leave the program in the status JSON and in the switch command's reply, so
  // changing one changes what callers read.
  switch (state) {
    case VirtualDisplayState::Enabled:
      return "enabled";
    case VirtualDisplayState::Disabled:
      return "disabled";
    case VirtualDisplayState::Missing:
      return "missing";
    case VirtualDisplayState::Multiple:
      return "multiple";
    case VirtualDisplayState::NeedsAttention:
      return "needsAttention";
    case VirtualDisplayState::Unsupported:
      break;
  }
  return "unsupported";
}

std::string last_error_sentence(std::string_view sentence, const os::SystemError& error) {
  // The signed cast matters for high codes: 0xE0000242 prints as "os error -536870334" and then as
  // 0xE0000242, while 5 prints as 5 and 0x00000005.
  return fmt::format("{}: {} (os error {}) (0x{:08X}).", sentence, error.text,
                     static_cast<std::int32_t>(error.code), error.code);
}

Result<std::vector<os::DeviceInstance>> find_virtual_display_adapters(os::DisplayInventory& displays) {
  auto walk = displays.display_class_devices();
  if (!walk) return fail(last_error_sentence(messages::kEnumerateAdapters, walk.error()));
  std::vector<os::DeviceInstance> out;
  for (const os::DisplayClassDevice& device : walk->devices) {
    // A device whose ids cannot be read is skipped.
    if (!device.hardware_ids) continue;
    for (const std::string& id : *device.hardware_ids) {
      if (text::equals_ascii_case_insensitive(id, kVirtualHardwareId) ||
          text::equals_ascii_case_insensitive(id, "MttVDD")) {
        out.push_back(device.instance);
        // One match is enough. Without this, a device listing both ids would be added twice and be
        // reported as Multiple.
        break;
      }
    }
  }
  // A walk that stopped for another reason may have missed devices, so the matches found so far
  // are dropped. A partial list could pass for Missing and let setup create a second adapter.
  if (walk->end.code != os::kNoMoreItems)
    return fail(last_error_sentence(messages::kInspectAdapters, walk->end));
  return out;
}

Result<VirtualDisplayState> devnode_display_state(os::DisplayInventory& displays, os::DeviceInstance device) {
  auto status = displays.devnode_status(device);
  if (!status) return fail(fmt::format(fmt::runtime(messages::kInspectVirtualDisplay), status.error()));
  // The problem number is read only when the flag says there is a problem; without the flag the
  // node counts as Enabled.
  if ((status->status & os::kDeviceHasProblem) == 0) return VirtualDisplayState::Enabled;
  return status->problem == os::kProblemDisabled ? VirtualDisplayState::Disabled
                                                 : VirtualDisplayState::NeedsAttention;
}

Result<VirtualDisplayState> virtual_display_state(os::DisplayInventory& displays) {
  if (!displays.virtual_display_supported()) return VirtualDisplayState::Unsupported;
  auto adapters = find_virtual_display_adapters(displays);
  if (!adapters) return fail(std::move(adapters.error()));
  if (adapters->empty()) return VirtualDisplayState::Missing;
  // Two adapters give Multiple even when both are disabled; a node's own state is asked only when
  // there is exactly one.
  if (adapters->size() > 1) return VirtualDisplayState::Multiple;
  return devnode_display_state(displays, adapters->front());
}

Result<DisplayPackage> parse_display_package(os::DriverInstaller& installer) {
  // The built-in text stands in only when the installer gives no description. One that is given
  // but malformed is refused below, not replaced.
  const std::string text = installer.package_description().value_or(std::string(kBuiltInDisplayPackage));
  auto parsed = json::parse(text);
  const std::string refused(messages::kPackageDescriptionInvalid);
  if (!parsed || !parsed->is_object()) return fail(refused);
  const Json& v = *parsed;
  DisplayPackage p;
  // Presence and type are settled here, so the reads below cannot meet a missing key or a wrong
  // type. A size of -1, 12.5 or "12" is refused.
  if (!v.contains("fileName") || !v["fileName"].is_string() || !v.contains("size") ||
      !v["size"].is_number_unsigned() || !v.contains("sha256") || !v["sha256"].is_string() ||
      !v.contains("files") || !v["files"].is_object()) {
    return fail(refused);
  }
  p.file_name = v["fileName"].get<std::string>();
  p.size = v["size"].get<std::uint64_t>();
  p.sha256 = v["sha256"].get<std::string>();
  for (const auto& [name, digest] : v["files"].items()) {
    if (!digest.is_string()) return fail(refused);
    p.files[name] = digest.get<std::string>();
  }
  // The name is joined to a folder: it must stay a plain name in it.
  if (p.file_name.empty() || p.file_name.find('/') != std::string::npos || p.file_name == "." ||
      p.file_name == "..") {
    return fail(refused);
  }
  return p;
}

Result<std::filesystem::path> game_display_package_path(os::SystemFolders& folders,
                                                        const std::string& file_name) {
  auto exe = folders.executable_path();
  if (!exe) return fail(std::move(exe.error()));
  if (!exe->has_parent_path()) return fail(std::string(messages::kLocateCorva));
  return exe->parent_path() / kPackageFolder / file_name;
}

// Compares the length only, and turns every failure into false. The digest is checked later, in
// install_locked, so true here does not promise that setup will accept the file.
bool game_display_package_available(os::Platform& platform) {
  auto package = parse_display_package(*platform.installer);
  if (!package) return false;
  auto path = game_display_package_path(*platform.folders, package->file_name);
  if (!path) return false;
  // Links are followed, so the file they lead to counts; a folder never does.
  auto st = files::real_file_ops().stat(*path);
  if (!st) return false;
  if (S_ISDIR(st->st_mode)) return false;
  return static_cast<std::uint64_t>(st->st_size) == package->size;
}

Result<Json> game_display_status_of(os::Platform& platform) {
  os::DisplayInventory& displays = *platform.displays;
  if (!displays.virtual_display_supported()) {
    return Json{{"supported", false},
                {"setupAvailable", false},
                {"adapterState", "unsupported"},
                {"outputs", Json::array()}};
  }
  const bool setup_available = game_display_package_available(platform);
  auto state = virtual_display_state(displays);
  // A failed adapter query does not fail the status: it shows as needsAttention and its sentence
  // is dropped. A failed output query below does fail the whole status.
  const VirtualDisplayState adapter_state = state ? *state : VirtualDisplayState::NeedsAttention;
  auto outputs = game_display_list_outputs(displays);
  if (!outputs) return fail(std::move(outputs.error()));
  Json list = Json::array();
  for (const GameDisplayOutput& o : *outputs) list.push_back(o.to_json());
  return Json{{"supported", true},
              {"setupAvailable", setup_available},
              {"adapterState", std::string(state_name(adapter_state))},
              {"outputs", std::move(list)}};
}

Result<void> open_device_manager(os::Platform& platform) {
  if (!platform.displays->virtual_display_supported()) return fail(std::string(messages::kNoDeviceManager));
  auto system = platform.folders->system_folder();
  if (!system) return fail(last_error_sentence(messages::kLocateDeviceManager, system.error()));
  // The system's own buffer holds fewer than 32,768 units.
  if (system->native().size() >= 32768) {
    // No system call failed here, so an error is built from a fixed code to give this refusal the
    // same form as the others. The longest path let through has 32,767 units.
    return fail(last_error_sentence(messages::kLocateDeviceManager, os::system_error(122)));
  }
  auto opened = platform.folders->open_with_system(*system / "devmgmt.msc");
  if (!opened) return fail(last_error_sentence(messages::kOpenDeviceManager, opened.error()));
  return {};
}

Result<std::string> webview_window_display_name(WindowOps& ops, desktop::Window& window) {
  auto handle = window.native_handle();
  if (!handle) return fail(std::move(handle.error()));
  return ops.window_display_name(handle->value);
}

}  // namespace zdz::running_games
