// Process entry.
#include "context/context.hpp"
#include "core/runtime.hpp"
#include "shell/entry.hpp"

// Limits allocator arenas, then runs the shell with the embedded frontend tables.
int main(int argc, char** argv) {
  zdz::runtime::limit_allocator_arenas();
  return zdz::shell::process_main(argc, argv, zdz::context::embedded_frontend_tables);
}
