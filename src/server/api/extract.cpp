/*
 * Backs the request readers declared next to it. It refuses a body that is not JSON or was not
 * fully buffered, turns a JSON read failure into 400 for bad syntax or 422 for a record mismatch,
 * and wraps a finished record as a 200 JSON answer.
 */
#include "server/api/extract.h"

#include <cctype>

namespace vq_server::api {
namespace {

// Keeps only the media type before any ';' parameters, trims spaces and lowercases it, so "
// Application/Vnd.api+JSON; charset=utf-8" becomes "application/vnd.api+json" and is accepted.
// With no ';', find gives npos and the whole value is kept.
bool is_json_content_type(std::string_view value) {
  std::string media(value.substr(0, value.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(0, 1);
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

}  // namespace

// The media type is checked before the buffering state, so an oversized body sent as text/plain
// gets 415, not 413.
std::optional<http::Response> refuse_non_json_body(const http::Request& req) {
  auto type = req.header("content-type");
  if (!type || !is_json_content_type(*type))
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  if (req.body_status == http::BodyStatus::TooLarge)
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
  if (req.body_status == http::BodyStatus::ReadFailed)
    return http::Response::text(400, "Failed to buffer the request body");
  return std::nullopt;
}

http::Response json_body_error(const vq_infra::json::JsonError& error) {
  // Only syntax errors get 400; every other error kind is reported as 422.
  if (error.kind == vq_infra::json::JsonError::Kind::Syntax)
    return http::Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", error.message));
  return http::Response::text(422,
                              fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message));
}

http::Response json_answer(const vq_infra::json::Json& record) {
  return http::Response::json(200, vq_infra::json::to_string(record));
}

}  // namespace vq_server::api
