#pragma once
// TLS settings of the chat-socket connection: verification against the
// public roots built into the program, or none at all for self-signed test
// services, and an optional key log of the session secrets for debugging.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vq_server::websocket {

// The context of one connection attempt. Verifying contexts trust only the
// built-in roots; `verify_host` is then checked against the certificate.
// Whoever holds the settings keeps the key-log file open.
struct TlsSettings {
  std::shared_ptr<void> key_log;  // outlives the context, which points at it
  std::shared_ptr<boost::asio::ssl::context> context;
  bool verifies = true;
};

// Built anew on every attempt: `ssl_verify` false accepts any certificate
// (with a warning), and SSLKEYLOGFILE, when set, receives the secrets.
TlsSettings tls_connector(bool ssl_verify);

// The signature schemes offered and accepted, in order of preference.
inline constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

}  // namespace vq_server::websocket
