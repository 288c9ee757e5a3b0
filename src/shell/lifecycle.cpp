#include "shell/lifecycle.hpp"

namespace zdz::shell {

void on_window_event(desktop::Window&, desktop::WindowEvent&) {}

desktop::SchemeResponse workshop_scheme(const desktop::SchemeRequest&) {
  desktop::SchemeResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return response;
}

}  // namespace zdz::shell
