// Process entry.
#include "context/context.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  return zdz::shell::process_main(argc, argv, zdz::context::embedded_frontend_tables);
}
