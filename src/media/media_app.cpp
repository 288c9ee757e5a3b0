// The media library's view of the application over the system's folders and files.

#include "core/folders.hpp"
#include "desktop/app.hpp"
#include "media/media.hpp"
#include "media/media_states.hpp"

namespace zdz::media {

// Builds the MediaApp through which media code reaches the real file operations, the folder
// lookups and the shared states. Null states are replaced by a fresh MediaStates, which is what
// the shorter overload asks for. To share one instance instead, manage_media_states hands it to
// the builder and also returns it.
MediaApp system_media_app(std::string identifier, std::optional<std::string> product_name,
                          std::shared_ptr<MediaStates> states) {
  MediaApp app;
  app.file_ops = &files::real_file_ops();
  app.identifier = std::move(identifier);
  app.product_name = std::move(product_name);
  app.documents_dir = [] { return folders::documents_dir(); };
  // Captures from app.identifier because the parameter has already been moved from.
  app.local_data_dir = [id = app.identifier] { return folders::local_data_dir(id); };
  app.states = states ? std::move(states) : std::make_shared<MediaStates>();
  return app;
}

MediaApp system_media_app(std::string identifier, std::optional<std::string> product_name) {
  return system_media_app(std::move(identifier), std::move(product_name), nullptr);
}

std::shared_ptr<MediaStates> manage_media_states(desktop::AppBuilder& builder) {
  auto states = std::make_shared<MediaStates>();
  builder.manage(states);
  return states;
}

}  // namespace zdz::media
