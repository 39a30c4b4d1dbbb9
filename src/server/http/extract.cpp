/*
 * Builds the fixed plain-text rejections for query and JSON body extraction, and decides whether a
 * request's content type and body status allow its body to be parsed as JSON. The checks run in
 * the order content type, size, read failure, so a non-JSON request with an oversized body gets
 * 415, not 413.
 */
#include "server/http/extract.h"

#include <cctype>

namespace vq_server::http {

namespace {

// Only the media type before any ";" counts, trimmed of spaces and lowercased: "Application/JSON;
// charset=utf-8" and "application/ld+json" pass, "text/json" does not.
bool is_json_content_type(std::string_view value) {
  std::string media(value.substr(0, value.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(0, 1);
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

}  // namespace

Response query_rejection(const vq_infra::json::JsonError& error) {
  return Response::text(400, "Failed to deserialize query string: " + error.message);
}

std::optional<Response> json_body_precondition(const Request& req) {
  // A missing content-type header is refused with 415, the same as a non-JSON one.
  auto type = req.header("content-type");
  if (!type || !is_json_content_type(*type))
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  if (req.body_status == BodyStatus::TooLarge)
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  if (req.body_status == BodyStatus::ReadFailed)
    return Response::text(400, "Failed to buffer the request body");
  return std::nullopt;
}

Response json_body_rejection(const vq_infra::json::JsonError& error) {
  // A syntax error gives 400; any other error kind, such as a value of the wrong type, gives 422.
  if (error.kind == vq_infra::json::JsonError::Kind::Syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.message);
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace vq_server::http
