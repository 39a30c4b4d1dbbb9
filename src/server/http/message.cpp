/*
 * Implements the header list, request parameter lookup, response constructors and percent
 * decoding. Headers keeps its fields in a vector in arrival order and matches names without regard
 * to case, while request parameters match exactly.
 */
#include "server/http/message.h"

#include <algorithm>
#include <strings.h>

namespace vq_server::http {

namespace {
// Lengths are compared first, so strncasecmp only sees equal-length names: "Host" matches "host"
// but not "Hosts".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
// A value of -1 marks a character that is not a hex digit, which makes percent_decode copy the "%"
// unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing every match before appending leaves exactly one field of that name, and it moves to
  // the end of the order.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return same_name(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  // A missing name yields an empty view, which cannot be told apart from a parameter whose value
  // is empty.
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // For "a%2Fb" at i=1: hi=2 and lo=15 give 47, which is "/". Then i becomes 3, so the loop
    // resumes at "b" and the result is "a/b".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace vq_server::http
