// The media library's view of the application over the system's folders and files.

#include "core/folders.hpp"
#include "media/media.hpp"

namespace zdz::media {

MediaApp system_media_app(std::string identifier, std::optional<std::string> product_name) {
  MediaApp app;
  app.file_ops = &files::real_file_ops();
  app.identifier = std::move(identifier);
  app.product_name = std::move(product_name);
  app.documents_dir = [] { return folders::documents_dir(); };
  app.local_data_dir = [id = app.identifier] { return folders::local_data_dir(id); };
  return app;
}

}  // namespace zdz::media
