#pragma once
// The application context: what every window of the program rests on, built once at
// start-up and read-only afterwards (except the asset scope's run-time grants).
//
//  - the embedded front end: the file table linked into the program, served to every
//    webview by the app scheme, with the content security policy on every page;
//  - the asset scheme: the user's media files below the media folder in Documents (and
//    files or folders granted while the program runs), with byte ranges;
//  - the window capability: which framework commands (`plugin:...|...`) a page may call;
//  - the page global scripts: the page API `window.__ZDZ__` with its dialog and opener
//    members, added to every page before its own scripts.
//
// Scheme handlers are pure functions of a request, so every desktop backend (fake,
// headless, GTK, the loopback media server) answers the same bytes. Unless a comment says
// otherwise, everything here may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.hpp"
#include "context/embedded_tables.hpp"
#include "core/result.hpp"
#include "desktop/scheme.hpp"

namespace zdz::context {

// ---------------------------------------------------------------------------------------
// Security policy

// The configured content security policy, whole; static text. Its `img-src` and
// `media-src` also name the loopback media server (below), which the 588 characters of
// the original text did not: 626 characters.
std::string_view content_security_policy();
// The origin of the desktop layer's loopback media server, which serves the asset
// files to media elements (WebKitGTK plays none from a custom scheme). Its port is
// chosen every run, so the policy names every port of the loopback address, for
// images and media only.
inline constexpr std::string_view kLoopbackMediaSource = "http://127.0.0.1:*";
// The asset scheme's configured scope: every file at any depth below the media folder.
inline constexpr std::string_view kAssetScopePattern = "$DOCUMENT/Zideruduzu/**/*";
// Placeholders a page may hold; each occurrence becomes a fresh nonce when it is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZDZ_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZDZ_STYLE_NONCE__";

struct ServedPage {
  std::string text;    // the page with its nonce placeholders replaced
  std::string policy;  // the value of its `Content-Security-Policy` header
};

// Applies `policy` (a configured policy text) to a page: replaces the nonce placeholders
// and adds to `script-src` (then `style-src`) 'self' unless present, the nonces, then
// `script_hashes` in order.
ServedPage apply_page_policy(std::string_view policy, std::string page_text,
                             std::span<const std::string_view> script_hashes);

// ---------------------------------------------------------------------------------------
// Embedded front end

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(EmbeddedTables tables) : tables_(tables) {}

  // The file's bytes, decompressed into a new buffer owned by the caller; none when the
  // key (exact, case included) is not in the table or its bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every global script hash, then the inline-script hashes of `page_key` (none when the
  // key has no entry).
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;
  std::span<const std::string_view> global_script_hashes() const { return tables_.global_hashes; }
  std::size_t size() const { return tables_.files.size(); }

 private:
  const EmbeddedFile* find(std::string_view key) const;
  EmbeddedTables tables_;
};

struct ServedAsset {
  std::string key;  // the table key that was finally served
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // the `Content-Security-Policy` value of a page
};

// Resolves a request path of the app scheme to a file: percent-decoded, "" and "/" give
// "/index.html", then the key, key + ".html", key + "/index.html" and last "/index.html"
// are tried. Fails only when none of them is in the table.
Result<ServedAsset> serve_app_path(const EmbeddedAssets& assets, std::string_view policy,
                                   std::string_view request_path);

// ---------------------------------------------------------------------------------------
// Asset scheme

// The files the asset scheme may serve: the configured pattern, fixed for the life of the
// process, and a list of grants added while it runs. Every test is made on the canonical
// path of the file, so a link never leads outside. Thread-safe.
class AssetScope {
 public:
  // `documents` stands for "$DOCUMENT" in the pattern; it is made canonical when it can be.
  explicit AssetScope(const std::filesystem::path& documents, std::string_view pattern = kAssetScopePattern);

  // Grants one file, by its canonical path. Fails with the system's error text (for
  // example "No such file or directory (os error 2)") when the path cannot be made
  // canonical; callers wrap it in their own sentence.
  Result<void> allow_file(const std::filesystem::path& path);
  // Grants a folder and everything below it, by its canonical path. Fails as above, and
  // with "Not a folder: <path>" when the path is no folder.
  Result<void> allow_directory(const std::filesystem::path& path);

  // Whether the scope allows this path as it stands (no canonicalisation here).
  bool allows(const std::filesystem::path& canonical_path) const;

 private:
  struct Component {
    bool any_depth = false;  // "**"
    std::string glob;        // "*" stands for any run of characters but "/"
    bool literal = false;
  };
  std::vector<Component> pattern_;
  mutable std::shared_mutex grants_mutex_;
  std::set<std::string> granted_files_;    // guarded by grants_mutex_
  std::set<std::string> granted_folders_;  // guarded by grants_mutex_
};

// Answers one request of the asset scheme: 403 for ".." or a file outside the scope, 200
// with the whole file, 206 with one range (at most 1,024,000 bytes) or a
// `multipart/byteranges` body of at most 16 disjoint ranges, 416 for an unsatisfiable
// range, more than 16 ranges or overlapping ones; 404 when the file in scope cannot be
// opened. Every answer carries `Access-Control-Allow-Origin`: `default_origin` for a
// request without `Origin`, the request's `Origin` when it is one of the program's own
// (zdz://localhost, http://zdz.localhost), and no such header for any other origin.
// Blocks while it reads the file.
desktop::SchemeResponse asset_scheme_response(const AssetScope& scope, const desktop::SchemeRequest& request,
                                              std::string_view default_origin);

// ---------------------------------------------------------------------------------------
// Window capability

enum class PageKind { kLocal, kRemote };

// A window pattern: `*` stands for any run of characters (also none, "/" and ":"), every
// other character for itself; matched against the whole label, case-sensitively.
class WindowPattern {
 public:
  explicit WindowPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

struct Grant {
  PageKind page_kind = PageKind::kLocal;
  std::vector<WindowPattern> windows;
  std::vector<WindowPattern> webviews;
  std::optional<std::string> scope;
};

struct AccessRequest {
  std::string_view command;       // the full name as called, "plugin:window|title"
  std::string_view window_label;  // the window that holds the calling page
  std::string_view webview_label;
  PageKind page_kind = PageKind::kLocal;
};

struct AccessDecision {
  // False for the program's own commands: the table does not govern them and the
  // dispatcher decides.
  bool governed = true;
  std::vector<const Grant*> grants;  // the matching grants of an allowed framework command
};

class AccessTable {
 public:
  // The program's window patterns, sorted and without duplicates.
  static const std::vector<std::string_view>& window_patterns();
  // The framework commands every covered window may call (full names).
  static const std::vector<std::string>& granted_commands();

  // The table of the built-in capability; compiles its patterns.
  static AccessTable build();

  // Refuses with "Command <name> not allowed by ACL" a framework command that no grant
  // covers; answers `governed` false for the program's own commands.
  Result<AccessDecision> check(const AccessRequest& request) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

// ---------------------------------------------------------------------------------------
// The application context record

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height pixels, 8 bits each of red, green, blue, alpha
};

enum class BridgePattern { kDirect };

struct SecurityConfig {
  std::string content_security_policy;
  std::vector<std::string> asset_scope;  // glob patterns, "$DOCUMENT" for the Documents folder
  bool freeze_prototype = false;
  bool policy_modification = true;  // served pages get nonces and hashes in every directive
};

struct AppContext {
  Config config;  // the window list is moved out by the shell before the layer sees it
  SecurityConfig security;
  PackageInfo package_info;
  std::shared_ptr<const EmbeddedAssets> assets;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> app_icon;
  BridgePattern bridge_pattern = BridgePattern::kDirect;
  AccessTable access_table;
  // Added to every page of every webview, in order, before the page's own scripts: the
  // page API, then its dialog member, then its opener member.
  std::vector<std::string_view> page_global_scripts;
};

// The front end of the build (the configured front-end folder), defined by the library
// `zdz_frontend` that the generator writes.
EmbeddedTables embedded_frontend_tables();

// Builds every member of the context from the embedded tables; no other effect. Fails
// only when a built-in constant does not parse (the version), which the shell treats as
// a fatal start-up error.
Result<AppContext> generated_context(EmbeddedTables tables);
// The body of the context thread: the same, for the shell to call on that thread.
Result<AppContext> create_generated_context(EmbeddedTables tables);

// Answers one request of the app scheme from the context's embedded front end, with the
// policy header on pages; 404 only for a table without "/index.html".
desktop::SchemeResponse app_scheme_response(const AppContext& context, const desktop::SchemeRequest& request);

// The path of a scheme address ("zdz://localhost/a/b?x" or "/a/b"): without scheme,
// authority, query and fragment; still percent-encoded.
std::string_view request_path(std::string_view uri);

}  // namespace zdz::context
