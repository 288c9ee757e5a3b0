// Process entry.
#include <cstdio>

#include "core/version.hpp"

int main() {
  std::printf("Zideruduzu %.*s\n", static_cast<int>(zdz::program_version().size()),
              zdz::program_version().data());
  return 0;
}
