#pragma once
// The headless desktop: the quiet window system of the fake backend, driven by JSON
// lines on an input descriptor and reporting on an output stream, so the whole
// program can be driven from outside. The protocol is described in
// docs/headless-protocol.md.
//
// Use: make one, build the application on `take_backend()`, run it, call `stop()`
// when `run` has returned (before the application goes), destroy the application
// (its tasks answer), then `print_exit(code)`, which writes the last line.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/backend.hpp"
#include "desktop/fake/fake_backend.hpp"

namespace zdz::desktop::headless {

// The monitor layout: ZIDERUDUZU_HEADLESS_MONITORS, a JSON array of
// {"name","x","y","width","height","scale","work_area":{"x","y","width","height"}}
// (scale and work_area optional), else one 1920x1080 monitor at scale 1. Fails with a
// sentence naming what is wrong with the setting.
Result<fake::FakeSettings> settings_from_environment();

class HeadlessDesktop {
 public:
  // Reads from `input_fd` (not owned), writes to `output` (not owned; flushed after
  // every line). Diagnostics go to `diagnostics`.
  HeadlessDesktop(int input_fd, std::FILE* output, std::FILE* diagnostics, fake::FakeSettings settings);
  ~HeadlessDesktop();

  // The backend for the application; once. Starts reading input.
  std::unique_ptr<Backend> take_backend();
  // Stops reading input; call once the application's loop has ended.
  void stop();
  // Writes {"exit":code}, the last line.
  void print_exit(int code);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zdz::desktop::headless
