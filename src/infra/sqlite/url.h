#pragma once
// Reads the SQLite connection URLs the configuration uses:
//   "sqlite:///abs/path.db", "sqlite://relative.db?mode=rwc", "sqlite:path.db",
//   "sqlite::memory:", or a bare path.
// The query may give `mode` = "ro" | "rw" | "rwc" | "memory"; any other
// parameter is refused rather than ignored.
#include "infra/sqlite/error.h"
#include "infra/sqlite/pool.h"

#include <expected>
#include <string>
#include <string_view>

namespace vq_infra::sqlite {

struct UrlTarget {
  std::string path;  // ":memory:" for an in-memory database
  Options options;   // `defaults` with what the URL says applied
};

std::expected<UrlTarget, Error> parse_url(std::string_view url, Options defaults = {});

// parse_url, then Pool::open.
std::expected<Pool, Error> open_url(std::string_view url, Options defaults = {});

}  // namespace vq_infra::sqlite
