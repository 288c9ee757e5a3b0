#include "desktop/gtk/web_contexts.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/files_util.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

namespace {

// The system's own text of a failure, as the sentence has always quoted it; a file where
// the folder belongs is "not a directory" there.
std::string reason_of(const files::IoError& error) {
  if (error.code == 0) return error.message;
  return std::system_category().message(error.code == EEXIST ? ENOTDIR : error.code);
}

}  // namespace

WebContexts::WebContexts(std::filesystem::path default_folder, std::vector<SchemeSecurity> schemes,
                         SchemeServer& server)
    : default_folder_(std::move(default_folder)), schemes_(std::move(schemes)), server_(server) {}

Result<GRef<WebKitWebContext>> WebContexts::make(const std::optional<std::filesystem::path>& folder) {
  GRef<WebKitWebContext> context;
  if (folder) {
    // The browser data holds the pages' cookies and storage: a folder made for it is the
    // user's alone, as the base-directory rules ask of what is made under them.
    auto made = files::create_folders(files::real_file_ops(), *folder, files::FolderSync::kSkip, 0700);
    if (!made)
      return fail(fmt::format(messages::kWebContextFailed, folder->string(), reason_of(made.error())));
    std::string data = data_path(*folder).string();
    std::string cache = (*folder / "cache").string();
    auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  for (const SchemeSecurity& scheme : schemes_) {
    server_.register_on(context.get(), scheme.scheme);
    if (scheme.secure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.scheme.c_str());
    if (scheme.cors_enabled)
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.scheme.c_str());
  }
  return context;
}

Result<GRef<WebKitWebContext>> WebContexts::for_window(
    const std::optional<std::filesystem::path>& data_folder, bool incognito) {
  if (incognito) return make(std::nullopt);
  std::filesystem::path folder = data_folder ? data_folder->lexically_normal() : default_folder_;
  auto found = by_folder_.find(folder);
  if (found != by_folder_.end()) return found->second;
  auto made = make(folder);
  if (!made) return made;
  by_folder_.emplace(folder, *made);
  return made;
}

}  // namespace zdz::desktop::gtk
