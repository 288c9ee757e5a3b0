#pragma once
// A web site of another origin for the tests: an HTTP server on 127.0.0.1 (a port the
// system picks), answering from a table of paths on the GTK loop.

#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

namespace zdz::desktop::gtk::testing {

class LoopbackSite {
 public:
  LoopbackSite();
  ~LoopbackSite();
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  void add(const std::string& path, const std::string& body, const std::string& type = "text/html");
  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  // The query texts of the requests made to /report, decoded, in order.
  const std::vector<std::string>& reports() const { return reports_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);
  SoupServer* server_ = nullptr;
  std::string origin_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::vector<std::string> reports_;
};

}  // namespace zdz::desktop::gtk::testing
