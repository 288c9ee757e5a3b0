/*
 * Exercises fetch against loopback servers: a plain one from the fixture and a TLS one built here
 * with its own certificate. Any HTTP status must come back as a response, while timeouts, refused
 * connections, unsupported URLs and untrusted certificates must come back as errors with a common
 * prefix. Malformed header fields get their own message. Each server picks a free port, so a test
 * starts its server first and then builds the URL from the port.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/ssl.hpp>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "http_fixture.hpp"

namespace {

using namespace zdz::http;
using namespace zdz::http::testing;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(HttpClient, AnyStatusIsAResponseAndFailuresAreSentences) {
  auto server = Server::start({}, [](const Request& request) {
    // Sleeps 400 ms against the 100 ms timeout set below, so the client gives up well before the
    // answer.
    if (request.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Response{404, {{"X-Reason", "gone"}}, "nothing here"};
  });
  ASSERT_TRUE(server) << server.error();

  FetchRequest missing;
  missing.url = url_of(*server, "/missing");
  const auto not_found = fetch(missing);
  ASSERT_TRUE(not_found) << not_found.error();
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->body, "nothing here");
  // The server sent X-Reason; looking it up in lower case shows that names match regardless of
  // case.
  EXPECT_EQ(find_header(not_found->headers, "x-reason"), "gone");

  FetchRequest slow;
  slow.url = url_of(*server, "/slow");
  slow.timeout = std::chrono::milliseconds(100);
  const auto timed_out = fetch(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(starts_with(timed_out.error(), "The request failed: ")) << timed_out.error();

  // Read before the stop, so the last request goes to a port whose listener has just closed.
  const std::uint16_t port = server->port();
  server->stop();
  FetchRequest nobody;
  nobody.url = fmt::format("http://127.0.0.1:{}/", port);
  const auto refused = fetch(nobody);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error(), "The request failed: ")) << refused.error();
}

TEST(HttpClient, RefusesWhatIsNotPlainHttp) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "dict://127.0.0.1/", "not a url"}) {
    SCOPED_TRACE(url);
    FetchRequest request;
    request.url = url;
    const auto response = fetch(request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(starts_with(response.error(), "The request failed: ")) << response.error();
  }
  // A field may not smuggle a second field (or a second request) onto the wire.
  for (const auto& field : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nX-Injected: 1"}, {"X-A\nB", "1"}, {"X-A: B", "1"}, {"", "1"}}) {
    FetchRequest request;
    // The exact error text expected below shows that the field is rejected as such, not that a
    // connection to this port failed.
    request.url = "http://127.0.0.1:9/";
    request.headers = {field};
    const auto response = fetch(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), fmt::format("The request header {} is not valid.", field.first));
  }
}

// A one-shot HTTPS server on loopback with a certificate it made itself, which no
// system authority vouches for.
class SelfSignedServer {
 public:
  // Order matters: the identity must exist before the TLS context loads it, and the socket must
  // listen before the thread accepts on it. Binding to port 0 lets the system choose a free port,
  // which port() then reports.
  SelfSignedServer() {
    make_identity();
    tls_.use_certificate_chain(asio::buffer(certificate_pem_));
    tls_.use_private_key(asio::buffer(key_pem_), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the wake-up connection, so when accept returns the loop sees it and
  // ends. The join must finish before the members that the thread uses are destroyed.
  ~SelfSignedServer() {
    done_ = true;
    // Wakes the blocking accept.
    beast::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Kept apart from the constructor because ASSERT macros return from the function, which a
  // constructor doesn't allow. Fills both PEM strings.
  void make_identity() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    ASSERT_TRUE(key && cert);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Valid from now for 3600 seconds, so expiry isn't what makes the client refuse it.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject and the key signs itself, so no chain leads to a system authority.
    X509_set_issuer_name(cert.get(), name);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    certificate_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    key_pem_ = to_pem([&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  template <class Write>
  static std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the bytes are copied into the string before
    // the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  // Handles one connection at a time on the server's thread. A failed handshake or read only moves
  // on to the next accept, which lets the same server take the second request after the first was
  // refused.
  void serve() {
    while (!done_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || done_) continue;
      // The stream only refers to the socket, so the socket is declared first and outlives it.
      asio::ssl::stream<tcp::socket&> stream(socket, tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused our certificate
      std::string request;
      asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (ec) continue;
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
      asio::write(stream, asio::buffer(answer.data(), answer.size()), ec);
      stream.shutdown(ec);
    }
  }

  // Declared before the acceptor, which is constructed from it.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::string certificate_pem_;
  std::string key_pem_;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(HttpClient, ChecksCertificatesUnlessToldNotTo) {
  SelfSignedServer server;
  FetchRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/", server.port());
  request.timeout = std::chrono::seconds(20);

  const auto checked = fetch(request);
  // The body is printed only if the fetch wrongly succeeds.
  ASSERT_FALSE(checked) << checked->body;
  EXPECT_TRUE(starts_with(checked.error(), "The request failed: ")) << checked.error();

  // The only change between the two requests, so certificate checking alone accounts for the
  // different result.
  request.verify_tls = false;
  const auto unchecked = fetch(request);
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->status, 200);
  EXPECT_EQ(unchecked->body, "secret");
}

}  // namespace
