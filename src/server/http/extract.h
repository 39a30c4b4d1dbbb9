#pragma once
// Reading a request's query string and JSON body into wire records, with the
// standard rejections: each gives either the record or the answer to send.
#include "infra/json/reader.h"
#include "server/http/message.h"

#include <fmt/format.h>

#include <expected>

namespace vq_server::http {

// 400 "Failed to deserialize query string: " + the error, as plain text.
Response query_rejection(const vq_infra::json::JsonError& error);

// The answer for a body that standard JSON extraction cannot take before
// parsing: 415 for a missing or non-JSON content type, 413 above the route's
// limit, 400 when reading failed; nothing when the body may be parsed.
std::optional<Response> json_body_precondition(const Request& req);

// 400 "Failed to parse the request body as JSON: " for syntax errors, 422
// "Failed to deserialize the JSON body into the target type: " otherwise.
Response json_body_rejection(const vq_infra::json::JsonError& error);

template <class T>
std::expected<T, Response> read_query(const Request& req) {
  auto record = vq_infra::json::read_query<T>(req.query);
  if (!record) return std::unexpected(query_rejection(record.error()));
  return std::move(*record);
}

// `build`: Build::Whole for a record that reads nearly all of its body.
template <class T>
std::expected<T, Response> read_json_body(const Request& req,
                                          vq_infra::json::Build build = vq_infra::json::Build::OnDemand) {
  if (auto refused = json_body_precondition(req)) return std::unexpected(std::move(*refused));
  // Errors name the path to the failing value ("updates[0].endColumn: ...").
  auto record = vq_infra::json::read<T>(req.body, vq_infra::json::Style::WithPath,
                                        vq_infra::json::kMaxNesting, build);
  if (!record) return std::unexpected(json_body_rejection(record.error()));
  return std::move(*record);
}

}  // namespace vq_server::http
