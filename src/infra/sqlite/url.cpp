/*
 * Turns a SQLite connection URL into a database path and open options. parse_url strips the
 * scheme, splits off the query, percent-decodes the path and applies each `mode` pair over the
 * caller's defaults; open_url hands that result to Pool::open. Failures are InvalidUrl errors
 * whose text shows the redacted URL.
 */
#include "infra/sqlite/url.h"

#include "infra/log/log.h"

#include <fmt/format.h>

namespace vq_infra::sqlite {
namespace {

// Each %XY becomes the byte 16*X+Y, so "%2F" gives "/"; a '%' without two hex digits after it, as
// in a trailing "%4", is an error.
std::expected<std::string, Error> percent_decode(std::string_view text, std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return std::unexpected(Error{Error::Kind::InvalidUrl,
                                   fmt::format("bad percent escape in {}", log::redact_url(url)), 0});
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Error invalid(std::string_view what, std::string_view url) {
  return {Error::Kind::InvalidUrl, fmt::format("{} in SQLite URL {}", what, log::redact_url(url)), 0};
}

}  // namespace

std::expected<UrlTarget, Error> parse_url(std::string_view url, Options defaults) {
  std::string_view rest = url;
  if (rest.starts_with("sqlite://")) rest.remove_prefix(9);
  else if (rest.starts_with("sqlite:")) rest.remove_prefix(7);

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto path = percent_decode(rest, url);
  if (!path) return std::unexpected(path.error());
  UrlTarget target{std::move(*path), defaults};

  // Pairs apply left to right, so a later mode wins; "ro" leaves create_if_missing at its default.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A pair without '=' has an empty value and so fails below as an unknown mode.
    if (key != "mode") return std::unexpected(invalid(fmt::format("unknown parameter `{}`", key), url));
    if (value == "ro") {
      target.options.read_only = true;
    } else if (value == "rw") {
      target.options.read_only = false;
      target.options.create_if_missing = false;
    } else if (value == "rwc") {
      target.options.read_only = false;
      target.options.create_if_missing = true;
    } else if (value == "memory") {
      target.path = ":memory:";
    } else {
      return std::unexpected(invalid(fmt::format("unknown mode `{}`", value), url));
    }
  }
  // Checked after the query, so "sqlite:?mode=memory" still gets ":memory:".
  if (target.path.empty()) return std::unexpected(invalid("no database path", url));
  return target;
}

std::expected<Pool, Error> open_url(std::string_view url, Options defaults) {
  auto target = parse_url(url, defaults);
  if (!target) return std::unexpected(target.error());
  return Pool::open(target->path, target->options);
}

}  // namespace vq_infra::sqlite
