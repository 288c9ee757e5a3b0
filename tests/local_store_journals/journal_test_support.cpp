/*
 * Builds the journal's file environment for the tests from the store's own, and reads and writes
 * whole files directly. A test may pass a check that runs ahead of the durable replace and can
 * stop it with an error of its choosing. The other operations in the environment stay as the store
 * gave them.
 */
#include "local_store_journals/journal_test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/store.hpp"

namespace zdz::journal_test {

local_store::JournalFileEnv journal_env(files::FileOps& ops, EnvOptions options) {
  store::StoreEnv store_env;
  store_env.files = &ops;
  local_store::JournalFileEnv env = local_store::journal_file_env(store_env);
  if (options.before_write) {
    // Keeps the store's write in a capture taken before the member is replaced; calling through
    // env here instead would make the wrapper call itself.
    env.write_staged_verified = [write = env.write_staged_verified, before = options.before_write](
                                    const fs::path& target, std::string_view bytes) -> Result<void> {
      if (auto allowed = before(target); !allowed) return allowed;
      return write(target, bytes);
    };
  }
  return env;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zdz::journal_test
