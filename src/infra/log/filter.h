#pragma once
// The level filter: comma-separated directives, each either a bare level (the
// default for every target) or `target=level`. A directive applies to its
// target and to every target that starts with it; the longest matching
// directive wins. A target that no directive matches and no bare level covers
// is silenced. Levels: trace, debug, info, warn, error, off (any case).
#include "infra/log/log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::log {

class Filter {
 public:
  // nullopt when any directive does not parse (the caller then falls back).
  static std::optional<Filter> parse(std::string_view directives);
  // The filter used when the variable is unset or invalid: `level` everywhere,
  // warnings and errors only for the Claude Code client's transport.
  static Filter fallback(Level level);
  // The variable's filter when it parses, otherwise the fallback.
  static Filter from_env(Level fallback_level);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (0 when all are off).
  int max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty for the bare level
    int level;           // 0 = off, else a Level value
  };
  std::vector<Directive> directives_;  // longest target first
  int max_level_ = 0;
};

}  // namespace vq_infra::log
