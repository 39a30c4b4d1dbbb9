/*
 * Parses a multipart/form-data body held in memory into parts whose data views point into that
 * body, so the body must outlive the parts. multipart_boundary pulls the boundary from the
 * request's content type; parse_multipart walks from delimiter to delimiter, handing each header
 * block to parse_headers, which reads Content-Disposition names and Content-Type through
 * header_params. Names and file names are forced to valid UTF-8, a filename* extended value
 * winning over filename, and text_in_declared_charset converts part data through ICU when a
 * charset other than UTF-8 is declared.
 */
#include "server/services/files/multipart.h"

#include <unicode/unistr.h>
#include <unicode/ucnv.h>

#include <cctype>

#include "infra/text/utf8.h"

namespace vq_server::services::files {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 127 inside tolower's domain.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value ("form-data; name=\"a\"; filename=b"), names lower-cased.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Everything before the first ';' is skipped; a value without ';' yields no parameters.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    // A parameter without '=' ends the scan, dropping it and any after it.
    if (eq == std::string_view::npos) break;
    std::string key = lower_ascii(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string v;
    // In a quoted value a backslash takes the next byte literally; an unterminated quote takes the
    // rest.
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i++];
      }
      // After a quoted value i moves to the next ';' or becomes npos, which ends the loop.
      i = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      // An unquoted value runs to the next ';' and is trimmed.
      v = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view key) {
  // The first match wins, so a repeated parameter keeps its first value; keys must already be
  // lower case.
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

// "UTF-8''na%C3%AFve.txt" -> "naïve.txt"
std::optional<std::string> extended_value(const std::string& value) {
  // Text before "''" is skipped, and the decoded bytes are read as UTF-8.
  const auto quote = value.find("''");
  if (quote == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = quote + 2; i < value.size(); ++i) {
    // %XX needs two hex digits after it; a short or lone % is kept literally. Example: "%41" adds
    // byte 0x41 and i moves past both digits.
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  // The decoded bytes may not be valid UTF-8; utf8_lossy replaces bad sequences.
  return vq_infra::text::utf8_lossy(out);
}

bool parse_headers(std::string_view block, MultipartPart& part) {
  std::size_t start = 0;
  while (start < block.size()) {
    // Lines end with CRLF; the last one may end at the end of the block.
    std::size_t end = block.find("\r\n", start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // A line without ':' makes the whole part malformed.
    if (colon == std::string_view::npos) return false;
    const std::string name = lower_ascii(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      const auto params = header_params(value);
      part.name = param(params, "name");
      // filename* is tried first; when absent or without "''", filename is used.
      if (auto ext = param(params, "filename*")) part.file_name = extended_value(*ext);
      if (!part.file_name) part.file_name = param(params, "filename");
      if (part.name) part.name = vq_infra::text::utf8_lossy(*part.name);
      if (part.file_name) part.file_name = vq_infra::text::utf8_lossy(*part.file_name);
    } else if (name == "content-type") {
      // Kept raw with its parameters, so text() can find the charset.
      part.content_type = std::string(value);
    }
  }
  return true;
}

}  // namespace

std::string MultipartPart::text() const { return text_in_declared_charset(content_type, data); }

std::string text_in_declared_charset(std::optional<std::string_view> content_type, std::string_view data) {
  std::optional<std::string> charset;
  if (content_type) charset = param(header_params(*content_type), "charset");
  // No charset, or either UTF-8 spelling in any letter case, goes straight to lossy UTF-8.
  if (!charset || lower_ascii(*charset) == "utf-8" || lower_ascii(*charset) == "utf8")
    return vq_infra::text::utf8_lossy(data);
  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened only to test that ICU knows the charset name; an unknown name falls
  // back to UTF-8.
  UConverter* converter = ucnv_open(charset->c_str(), &status);
  if (U_FAILURE(status)) return vq_infra::text::utf8_lossy(data);
  ucnv_close(converter);
  // ICU decodes with the named charset, and toUTF8String appends the UTF-8 form to out.
  icu::UnicodeString decoded(data.data(), static_cast<int32_t>(data.size()), charset->c_str());
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  // The media type before ';' must be multipart/form-data, in any letter case.
  if (lower_ascii(trim(content_type.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
  auto boundary = param(header_params(content_type), "boundary");
  // An empty boundary is refused, since every delimiter would then be just "--".
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body,
                                                                       std::string_view boundary) {
  // A preamble before the first delimiter is ignored.
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<MultipartPart> parts;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::unexpected(std::string("incomplete multipart stream"));
  for (;;) {
    pos += delimiter.size();
    // A delimiter followed by "--" closes the stream; a body holding only that yields an empty
    // list.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Spaces or tabs may follow a delimiter, then CRLF must.
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(std::string("incomplete multipart stream"));
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return std::unexpected(std::string("incomplete headers"));
    MultipartPart part;
    if (!parse_headers(body.substr(pos, headers_end - pos), part))
      return std::unexpected(std::string("malformed part headers"));
    const std::size_t data_start = headers_end + 4;
    // The CRLF before the next delimiter belongs to the delimiter. Example: "abc\r\n--B" with
    // boundary "B" gives data "abc".
    const std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return std::unexpected(std::string("incomplete field data"));
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // pos points at the next delimiter, so the loop resumes from its start.
    pos = next + 2;
  }
}

}  // namespace vq_server::services::files
