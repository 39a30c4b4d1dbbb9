/*
 * Turns a failed JSON body read into a logged 422 answer.
 */
#include "server/middleware/json_extractor.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"

namespace vq_server::middleware::json_extractor {

http::Response JsonBodyRejection::to_response() const {
  // When the body was read, the answer echoes it after the deserialisation error; otherwise only
  // the read failure is reported.
  if (body) {
    return http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + message + "\nRequest body: " + *body);
  }
  return http::Response::text(422, "Failed to read request body: " + message);
}

namespace {

// Bodies can carry secrets (keys in agent data): the log keeps only a prefix.
constexpr std::size_t kLoggedBodyBytes = 512;

std::string log_prefix(const std::string& text) {
  if (text.size() <= kLoggedBodyBytes) return text;
  std::size_t cut = kLoggedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

JsonBodyRejection reject(const http::Request& req, const vq_infra::json::JsonError& error) {
  // The lossy text is made once and used both for the log line and for the body kept in the
  // rejection.
  std::string body_text = vq_infra::text::utf8_lossy(req.body);
  VQ_ERROR("vq_server::middleware::json_extractor", "JSON deserialization failed:\n  Error: {}\n  Request body: {}",
           error.message, log_prefix(body_text));
  return JsonBodyRejection{error.message, std::move(body_text)};
}

}  // namespace vq_server::middleware::json_extractor
