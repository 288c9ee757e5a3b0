// Process entry.
#include "shell/entry.hpp"

int main(int argc, char** argv) { return zdz::shell::process_main(argc, argv); }
