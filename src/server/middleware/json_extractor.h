#pragma once
// The agent request's own body extractor: it ignores Content-Type, logs every
// body that fails to deserialise, and echoes the whole body in its 422 answer.
#include "infra/json/reader.h"
#include "server/http/message.h"

#include <expected>

namespace vq_server::middleware::json_extractor {

struct JsonBodyRejection {
  std::string message;
  std::optional<std::string> body;  // present when the body was read whole
  http::Response to_response() const;
};

// Logs the failure and makes the rejection (the body text made lossily UTF-8).
JsonBodyRejection reject(const http::Request& req, const vq_infra::json::JsonError& error);

template <class T>
std::expected<T, JsonBodyRejection> extract(const http::Request& req) {
  if (req.body_status != http::BodyStatus::Complete)
    return std::unexpected(JsonBodyRejection{"Failed to buffer the request body", std::nullopt});
  auto value = vq_infra::json::read<T>(req.body);
  if (!value) return std::unexpected(reject(req, value.error()));
  return std::move(*value);
}

}  // namespace vq_server::middleware::json_extractor
