#pragma once
// A temporary game folder with files, links and odd names, and small helpers for the
// local game tests. Loopback only.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::local_games::testing {

namespace fs = std::filesystem;

// A temporary folder by its canonical path (the game folder and descriptor rules
// compare canonical paths), with a writer that makes the folders above a file.
class TempFolder {
 public:
  TempFolder() : path_(fs::canonical(dir_.path())) {}
  const fs::path& path() const { return path_; }

  fs::path write(const fs::path& relative, std::string_view bytes) const {
    const fs::path target = path_ / relative;
    test_support::put_making_folders(target, bytes);
    return target;
  }

 private:
  test_support::TempDir dir_{"zdz-games"};
  fs::path path_;
};

// A port that was free a moment ago (the system picked it for a listener just closed).
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace zdz::local_games::testing
