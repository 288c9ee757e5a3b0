#pragma once
// The program's built-in configuration: identity, version, the one configured window,
// package information, build and packaging settings. Fixed when the program is built;
// nothing here is read from a file or the command line. The security section (content
// policy, asset scope, bridge pattern) sits beside it in the application context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/window_config.hpp"

namespace zdz::context {

inline constexpr std::string_view kProductName = "Zideruduzu";
inline constexpr std::string_view kVersion = "0.2.496";
// Names the application-data folders and the single-instance identity; the standard
// build identity.
inline constexpr std::string_view kIdentifier = "com.zideruduzu.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

// major.minor.patch, then an optional pre-release part after "-" and an optional
// build-metadata part after "+", each a list of dot-separated identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build_metadata;
  bool operator==(const SemanticVersion&) const = default;
};

// Fails with a sentence naming what is wrong with the text.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppSection {
  std::vector<desktop::WindowConfig> windows;
  bool tray_icon = false;
  bool macos_private_api = false;
  // Every page receives the desktop layer's page API as a global object.
  bool with_global_page_api = true;
  bool gtk_application_id = false;
};

// Used only by the build and by development runs.
struct BuildSection {
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:5173/";
};

struct BundleSection {
  std::vector<std::string> icons;
};

struct Config {
  std::optional<std::string> product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  // Plug-in settings: none; the services run with their defaults.
};

// The configured entry of the Producer window, every attribute as configured.
desktop::WindowConfig main_window_entry();

// The built-in configuration (without the security section).
Config built_in_config();

// The package information of a configuration; fails when its version does not parse.
Result<PackageInfo> package_info(const Config& config);

}  // namespace zdz::context
