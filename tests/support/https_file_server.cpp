#include "support/https_file_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace vq_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A self-signed certificate for the address 127.0.0.1 and its key, in PEM.
std::pair<std::string, std::string> make_certificate() {
  // The one 2048-bit RSA key is both the certificate's public key and the key that signs it, which
  // makes the certificate self-signed.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // Masking with 0x7fffffff keeps the random serial within 31 bits, so it stays non-negative as a
  // long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Validity starts a minute in the past and ends a day ahead, so a check made right after
  // start-up is never before the start time.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the same name as the subject, so the certificate is its own issuer.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are this certificate, so the extensions built below refer to the
  // certificate itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because any later change would not be
  // covered by the signature.
  X509_sign(cert, key, EVP_sha256());
  // Writes through a memory BIO, copies the buffered bytes into a string and frees the BIO, so the
  // returned text outlives it.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  };
  std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

}  // namespace

struct HttpsFileServer::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::map<std::string, HttpsAnswer> answers;
  std::filesystem::path ca_path;
  mutable std::mutex mutex;
  std::vector<std::string> requested;  // guarded by mutex
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  // Each connection carries one request, since the answer sets keep-alive off. A failed handshake
  // or read drops the connection without an answer.
  void serve_one(tcp::socket socket) {
    beast::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    // The target is the raw request-target, so a query string is part of it, and a table key must
    // match it exactly (for example "/a?x=1").
    std::string target(request.target());
    {
      // Locked because `requested()` copies this list from the test thread.
      std::lock_guard lock(mutex);
      requested.push_back(target);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    auto it = answers.find(target);
    if (it == answers.end()) {
      response.result(http::status::not_found);
      response.body() = "not found";
    } else {
      // Waiting here blocks the only server thread, so later connections sit in the listen backlog
      // until the gate is released.
      if (it->second.gate.valid()) it->second.gate.wait();
      response.result(static_cast<unsigned>(it->second.status));
      response.body() = it->second.body;
      if (!it->second.location.empty()) response.set(http::field::location, it->second.location);
    }
    // Every answer gets this content type, including 404s and redirects.
    response.set(http::field::content_type, "text/markdown; charset=utf-8");
    // Sets Content-Length from the body size.
    response.prepare_payload();
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }

  // Returns on an accept error or once `stopping` is set. The destructor's wake-up connection is
  // then never served.
  void run() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      serve_one(std::move(socket));
    }
  }
};

// The order matters: the TLS context holds the certificate and the CA file exists before the
// thread starts and before a client can learn the port.
HttpsFileServer::HttpsFileServer(std::map<std::string, HttpsAnswer> answers) : state_(std::make_shared<State>()) {
  auto [cert, key] = make_certificate();
  state_->tls.use_certificate_chain(asio::buffer(cert));
  state_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  state_->answers = std::move(answers);
  state_->ca_path = std::filesystem::temp_directory_path() /
                    ("vq-test-ca-" + std::to_string(std::random_device{}()) + ".pem");
  {
    std::FILE* f = std::fopen(state_->ca_path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write the test CA file");
    std::fwrite(cert.data(), 1, cert.size(), f);
    std::fclose(f);
  }
  // Port 0 lets the system pick a free port, which is read back after `listen`.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The thread holds its own reference to `State`.
  state_->thread = std::thread([state = state_] { state->run(); });
}

HttpsFileServer::~HttpsFileServer() {
  // Wake the blocked accept with one connection of our own, then join.
  state_->stopping = true;
  {
    beast::error_code ec;
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  }
  // The join waits for any request in progress, including one held by a gate that has not been
  // released.
  if (state_->thread.joinable()) state_->thread.join();
  std::error_code ignored;
  // Removal errors are ignored, so the destructor never throws over the file.
  std::filesystem::remove(state_->ca_path, ignored);
}

std::string HttpsFileServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::string HttpsFileServer::ca_file() const { return state_->ca_path.string(); }

std::vector<std::string> HttpsFileServer::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

}  // namespace vq_test
