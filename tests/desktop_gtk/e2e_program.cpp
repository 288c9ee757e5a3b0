// The program with the bridge-check front end in place of the stand-in one: the same
// process entry, built with another front-end folder, as ZDZ_FRONTEND_DIR allows.
#include "context/embedded_tables.hpp"
#include "shell/entry.hpp"

namespace zdz::context {
EmbeddedTables e2e_frontend_tables();
}

int main(int argc, char** argv) {
  return zdz::shell::process_main(argc, argv, zdz::context::e2e_frontend_tables);
}
