// Workshop output: the registry of staged documents, the three commands and the scheme
// that serves a staged document to its output window.

#include "windows/workshop.hpp"

#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace {

using desktop::Window;

std::string unavailable() { return std::string(kWorkshopStorageUnavailable); }

// The window label is derived from the id alone, so opening and releasing find the same window
// without the registry keeping a handle to it: id "abc" always gives "workshop-output-abc".
std::string output_label(const std::string& id) { return std::string(kWorkshopOutputPrefix) + id; }

// The caller keeps the focus: the output window is never given it.
Result<void> open_output(desktop::App& app, Window& caller, const std::string& id) {
  const std::string label = output_label(id);
  // An output that is already open is brought back from the minimized state instead of being built
  // again. Both paths end by giving the focus back to the caller.
  if (auto open = app.get_window(label)) {
    ZDZ_WINDOW_CALL(open->unminimize());
    return caller.set_focus();
  }
  desktop::WindowBuilder builder(app, label, desktop::WebviewUrl::app(std::string(kWorkshopOutputPage)));
  builder.title(std::string(kWorkshopOutputTitle));
  builder.inner_size(1280, 720);
  builder.always_on_top(false).focused(false);
  // The id goes into the script unescaped. This relies on workshop_open_output having matched it
  // to a registry key first: stage makes those keys from UUIDs, so they hold no quote. The test
  // against window.top keeps the channel out of nested frames.
  builder.initialization_script("if(window===window.top)window.__workshopChannel='" + id + "';");
  auto gated = gate_window(app, std::move(builder));
  if (!gated) return fail(std::move(gated).error());
  auto built = gated->build();
  if (!built) return fail(std::move(built).error());
  return caller.set_focus();
}

// The entry goes first, then the window, and the registry's lock is already free when destroy
// runs. An id that is unknown or staged by another window counts as success and leaves any window
// alone.
Result<void> release_output(desktop::App& app, WorkshopRegistry& registry, const std::string& caller,
                            const std::string& id) {
  auto released = registry.release(id, caller);
  if (!released) return fail(std::move(released).error());
  if (!*released) return {};
  if (auto open = app.get_window(output_label(id))) return open->destroy();
  return {};
}

}  // namespace

Result<std::string> WorkshopRegistry::stage(std::string owner, std::string html) {
  std::string id = Uuid::new_v4().to_string();
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(unavailable());
  entries_.insert_or_assign(id, Entry{std::move(owner), std::move(html)});
  return id;
}

// False covers both an unknown id and one staged by another window, so the caller cannot tell them
// apart.
Result<bool> WorkshopRegistry::owned_by(const std::string& id, const std::string& owner) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(unavailable());
  auto found = entries_.find(id);
  return found != entries_.end() && found->second.owner == owner;
}

// The owner check and the erase share one lock, so of two concurrent releases of the same id only
// one gets true and goes on to destroy the window.
Result<bool> WorkshopRegistry::release(const std::string& id, const std::string& owner) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(unavailable());
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.owner != owner) return false;
  entries_.erase(found);
  return true;
}

// A poisoned lock looks like an unknown id here, so the scheme answers 404 where the commands
// would report the storage error.
std::optional<std::string> WorkshopRegistry::document(const std::string& id) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return std::nullopt;
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  // The copy is made while the guard still holds the lock, so a release right afterwards cannot
  // pull the text away from a response being built.
  return found->second.html;
}

std::string workshop_output_id(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    // The form without an authority, "cvworkshop:abc", keeps everything after the colon.
    rest.remove_prefix(colon + 1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

desktop::SchemeResponse workshop_scheme_response(WorkshopRegistry& registry,
                                                 const desktop::SchemeRequest& request) {
  desktop::SchemeResponse response;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Content-Security-Policy", std::string(kWorkshopContentSecurityPolicy)}};
  if (auto document = registry.document(workshop_output_id(request.uri))) {
    response.status = 200;
    response.body = *std::move(document);
  } else {
    response.status = 404;
  }
  return response;
}

desktop::SchemeHandler workshop_scheme_handler(std::shared_ptr<WorkshopRegistry> registry) {
  // The handler shares ownership, so the registry lives at least as long as the handler that reads
  // it.
  return [registry = std::move(registry)](const desktop::SchemeRequest& request) {
    return workshop_scheme_response(*registry, request);
  };
}

void manage_workshop(desktop::AppBuilder& builder, std::shared_ptr<WorkshopRegistry> registry) {
  // The registry is handed over as a copy before the next line moves it away. In the reverse order
  // the service state would receive an empty pointer.
  builder.manage(registry);
  builder.register_scheme("cvworkshop", workshop_scheme_handler(std::move(registry)));
}

desktop::Reply workshop_stage(desktop::CommandCall& call) {
  auto caller = call.window_label();
  if (!caller) return call.fail(caller.error());
  auto html = call.arg<std::string>("html");
  if (!html) return call.fail(html.error());
  auto registry = call.state<WorkshopRegistry>();
  if (!registry) return call.fail(registry.error());
  // The owner is the calling window's label as the dispatcher reports it, not an argument the page
  // could choose.
  return call.reply((*registry)->stage(*std::move(caller), *std::move(html)));
}

desktop::Reply workshop_open_output(desktop::CommandCall& call) {
  auto caller = call.window();
  if (!caller) return call.fail(caller.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto registry = call.state<WorkshopRegistry>();
  if (!registry) return call.fail(registry.error());
  // Ownership is settled before any window call, so a page that did not stage the id can neither
  // build its output window nor restore it.
  auto owned = (*registry)->owned_by(*id, caller->label());
  if (!owned) return call.fail(owned.error());
  if (!*owned) return call.fail(std::string(kReopenGameCard));
  return call.reply(open_output(call.app(), *caller, *id));
}

desktop::Reply workshop_release(desktop::CommandCall& call) {
  auto caller = call.window_label();
  if (!caller) return call.fail(caller.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto registry = call.state<WorkshopRegistry>();
  if (!registry) return call.fail(registry.error());
  return call.reply(release_output(call.app(), **registry, *caller, *id));
}

}  // namespace zdz::windows
