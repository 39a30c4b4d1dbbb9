#pragma once
// Reading an endpoint's request record before its handler works: the query
// string and the JSON body, with the answers clients get when they do not fit.
#include <fmt/format.h>

#include <expected>

#include "infra/json/reader.h"
#include "server/http/message.h"

namespace vq_server::api {

// 400 "Failed to deserialize query string: {}" when the query does not fit.
template <class T>
std::expected<T, http::Response> read_query(const http::Request& req) {
  auto record = vq_infra::json::read_query<T>(req.query);
  if (!record)
    return std::unexpected(
        http::Response::text(400, fmt::format("Failed to deserialize query string: {}", record.error().message)));
  return std::move(*record);
}

// The refusal of a body that is not JSON of the right media type, or nothing.
std::optional<http::Response> refuse_non_json_body(const http::Request& req);
http::Response json_body_error(const vq_infra::json::JsonError& error);

// 415 without an application/json content type, 413 past the body limit,
// 400 for text that is not JSON, 422 for JSON that does not fit the record.
template <class T>
std::expected<T, http::Response> read_json_body(const http::Request& req) {
  if (auto refused = refuse_non_json_body(req)) return std::unexpected(std::move(*refused));
  auto record = vq_infra::json::read<T>(req.body);
  if (!record) return std::unexpected(json_body_error(record.error()));
  return std::move(*record);
}

// 200 with the record as compact JSON.
http::Response json_answer(const vq_infra::json::Json& record);

}  // namespace vq_server::api
