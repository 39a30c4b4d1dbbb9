#include "server/websocket/tls.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"

namespace vq_server::websocket {

namespace {

constexpr const char* kTarget = "vq_server::websocket::tls";

constexpr std::string_view kBuiltInRoots =
#include "ca_roots.inc"
    ;

// Appends NSS key-log lines; the file is readable by its owner alone, since
// anyone holding it can read the recorded sessions.
class KeyLogFile {
 public:
  explicit KeyLogFile(int fd) : fd_(fd) {}
  ~KeyLogFile() { ::close(fd_); }
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;

  void write_line(const char* line) {
    std::string text = std::string(line) + "\n";
    std::lock_guard lock(mutex_);
    // A failed write loses one line and nothing else.
    [[maybe_unused]] const auto written = ::write(fd_, text.data(), text.size());
  }

 private:
  std::mutex mutex_;
  int fd_;
};

int key_log_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void on_key_log(const SSL* ssl, const char* line) {
  auto* file = static_cast<KeyLogFile*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), key_log_index()));
  if (file) file->write_line(line);
}

void add_built_in_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(kBuiltInRoots.data(), static_cast<int>(kBuiltInRoots.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  BIO_free(bio);
}

int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// Opened for appending, created when missing, never truncated; folders on the
// way are not created.
std::shared_ptr<KeyLogFile> open_key_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    VQ_WARN(kTarget, "Failed to open SSLKEYLOGFILE {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  // A file made earlier with wider rights is narrowed; not ours: left alone.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  VQ_INFO(kTarget, "SSLKEYLOGFILE enabled: {}", path);
  return std::make_shared<KeyLogFile>(fd);
}

}  // namespace

TlsSettings tls_connector(bool ssl_verify) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes);
  if (ssl_verify) {
    add_built_in_roots(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    VQ_WARN(kTarget,
            "SSL certificate verification is DISABLED. Expected only for self-signed certificate environments "
            "(e.g. SIT).");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &accept_any_certificate);
  }
  std::shared_ptr<KeyLogFile> key_log;
  // A value that is not UTF-8 text counts as unset: it names no file anyone meant.
  if (const char* path = vq_infra::process::env_setting("SSLKEYLOGFILE"); path && vq_infra::text::is_valid_utf8(path)) {
    key_log = open_key_log(path);
    if (key_log) {
      SSL_CTX_set_ex_data(ctx, key_log_index(), key_log.get());
      SSL_CTX_set_keylog_callback(ctx, &on_key_log);
    }
  }
  return TlsSettings{std::move(key_log), std::move(context), ssl_verify};
}

}  // namespace vq_server::websocket
