#pragma once
// Workshop output: a page hands over a self-contained HTML document (the player output
// of a workshop game card) and shows it in an output window of its own, served over the
// `cvworkshop` scheme under a sandboxing policy. Only the window that staged a document
// may open or release its output.
//
// The registry lives in memory for the whole process; entries go only by their owner's
// release. A test may register a registry of its own as a service state (the commands
// then use it) and serve it with `workshop_scheme_handler`; `manage_workshop` does both.
//
// Threads: any. The registry's lock is held only for the map operation (and the copy of
// a served document), never across a window call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "desktop/scheme.hpp"

namespace zdz::windows {

inline constexpr std::string_view kWorkshopScheme = "cvworkshop";
inline constexpr std::string_view kWorkshopOutputPrefix = "workshop-output-";
inline constexpr std::string_view kWorkshopOutputPage = "workshop-output.html";
inline constexpr std::string_view kWorkshopOutputTitle = "Zideruduzu \u00b7 Workshop player output";
inline constexpr std::string_view kWorkshopStorageUnavailable = "Workshop storage unavailable";
inline constexpr std::string_view kReopenGameCard = "Reopen the game card before opening its output.";
inline constexpr std::string_view kWorkshopContentSecurityPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'";

class WorkshopRegistry {
 public:
  struct Entry {
    std::string owner;
    std::string html;
  };

  // A new output id owned by `owner`; kWorkshopStorageUnavailable when poisoned.
  Result<std::string> stage(std::string owner, std::string html);
  // Whether `id` is staged by `owner`.
  Result<bool> owned_by(const std::string& id, const std::string& owner);
  // Removes `id` when `owner` staged it; true when it did.
  Result<bool> release(const std::string& id, const std::string& owner);
  // A copy of the document; none when unknown or the lock is poisoned.
  std::optional<std::string> document(const std::string& id);

  PoisonableMutex& mutex() { return mutex_; }

 private:
  PoisonableMutex mutex_;
  std::map<std::string, Entry> entries_ ZDZ_GUARDED_BY(mutex_);
};

// The id an address of the scheme names: its path without query or fragment, every
// leading "/" removed, nothing decoded.
std::string workshop_output_id(std::string_view uri);

// The scheme's answer from `registry`: 200 with the document or 404 with nothing, both
// with the same three headers.
desktop::SchemeResponse workshop_scheme_response(WorkshopRegistry& registry,
                                                 const desktop::SchemeRequest& request);
// Over the registry the application also holds as a service state, which the
// commands stage into.
desktop::SchemeHandler workshop_scheme_handler(std::shared_ptr<WorkshopRegistry> registry);
// Holds `registry` as the application's service state and serves it on the workshop's
// scheme, so the commands stage into what the output windows load.
void manage_workshop(desktop::AppBuilder& builder,
                     std::shared_ptr<WorkshopRegistry> registry = std::make_shared<WorkshopRegistry>());

desktop::Reply workshop_stage(desktop::CommandCall& call);
desktop::Reply workshop_open_output(desktop::CommandCall& call);
desktop::Reply workshop_release(desktop::CommandCall& call);

}  // namespace zdz::windows
