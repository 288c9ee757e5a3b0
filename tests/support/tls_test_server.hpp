#pragma once
// An HTTPS server on loopback whose certificate is signed by a test authority made for
// the run, for clients that are told to trust that authority's file (and to send a host
// name to 127.0.0.1). It takes one request per connection, reads its head and its body
// of the declared length, and then answers, resets or stays silent as the test asks.
// Header-only: the test folders that use it link OpenSSL and Asio through the core.

// Asio's handler fences are invisible to ThreadSanitizer, which g++ 12 warns about in
// the tsan build; the scheduler's mutexes already order what the fences order.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support/temp_dir.hpp"

namespace zdz::test_support {

class TlsTestServer {
 public:
  enum class Mode {
    kAnswer,  // the status below, with an empty body
    kReset,   // the connection is reset once the head has arrived
    kSilent,  // the whole body is read and then nothing is sent until the server ends
  };

  struct Received {
    std::string head;  // request line and fields, up to and with the blank line
    std::string body;
    std::uint64_t length = 0;  // body bytes received
  };

  explicit TlsTestServer(std::string host = "bucket.acct.r2.test") : host_(std::move(host)) {
    make_identities();
    tls_.use_certificate_chain(boost::asio::buffer(leaf_pem_));
    tls_.use_private_key(boost::asio::buffer(key_pem_), boost::asio::ssl::context::pem);
    std::ofstream(ca_file()) << ca_pem_;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsTestServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()), ignored);
    thread_.join();
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& host() const { return host_; }
  // The authority's certificate, PEM.
  std::string ca_file() const { return (folder_.path() / "test-ca.pem").string(); }
  // The client's resolve entry that sends the host to this server.
  std::string resolve_entry() const { return host_ + ":" + std::to_string(port()) + ":127.0.0.1"; }
  std::string url(const std::string& target) const {
    return "https://" + host_ + ":" + std::to_string(port()) + target;
  }

  void set_mode(Mode mode, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    status_ = status;
  }

  // Off: bodies are counted (`Received::length`) but not kept, for large uploads.
  void keep_bodies(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_bodies_ = keep;
  }

  // Waits (bounded) until `count` requests have arrived whole (or their head, for a
  // reset); their copies.
  std::vector<Received> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  static std::string to_pem(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) <= 0) throw std::runtime_error("PEM writing failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static void set_name(X509* cert, const char* common_name) {
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
  }

  void make_identities() {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
    Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Cert ca(X509_new(), X509_free);
    Cert leaf(X509_new(), X509_free);
    if (!ca_key || !leaf_key || !ca || !leaf) throw std::runtime_error("test identity failed");

    X509_set_version(ca.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(ca.get()), 3600);
    X509_set_pubkey(ca.get(), ca_key.get());
    set_name(ca.get(), "Zideruduzu Test Authority");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) throw std::runtime_error("CA signing failed");

    X509_set_version(leaf.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 2);
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
    X509_set_pubkey(leaf.get(), leaf_key.get());
    set_name(leaf.get(), host_.c_str());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), ca.get(), NID_subject_alt_name, ("DNS:" + host_).c_str());
    add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) <= 0)
      throw std::runtime_error("leaf signing failed");

    ca_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    leaf_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, leaf.get()); });
    key_pem_ = to_pem([&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  static std::uint64_t declared_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
      }
      if (ec) continue;
      handle(socket);
    }
  }

  void handle(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::ssl::stream<tcp::socket&> stream(socket, tls_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;  // the client refused the certificate
    std::string data;
    const std::size_t head_end =
        boost::asio::read_until(stream, boost::asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return;
    Received got;
    got.head = data.substr(0, head_end);
    got.body = data.substr(head_end);
    Mode mode;
    int status;
    bool keep;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode = mode_;
      status = status_;
      keep = keep_bodies_;
    }
    got.length = got.body.size();
    if (mode == Mode::kReset) {
      record(std::move(got));
      const ::linger hard{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      socket.close(ec);
      return;
    }
    const std::uint64_t length = declared_length(got.head);
    std::vector<char> buffer(256 * 1024);
    while (got.length < length) {
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return;
      got.length += n;
      if (keep) got.body.append(buffer.data(), n);
    }
    record(std::move(got));
    if (mode == Mode::kSilent) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; });
      return;
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                               " Test\r\nContent-Length: 0\r\nLocation: https://elsewhere.test/\r\n"
                               "Connection: close\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(answer), ec);
    stream.shutdown(ec);
  }

  void record(Received got) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(std::move(got));
    }
    changed_.notify_all();
  }

  std::string host_;
  TempDir folder_{"zdz-tls"};
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::string ca_pem_;
  std::string leaf_pem_;
  std::string key_pem_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  Mode mode_ = Mode::kAnswer;
  int status_ = 200;
  bool keep_bodies_ = true;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace zdz::test_support
