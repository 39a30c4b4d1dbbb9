/*
 * Parses level directives into a list sorted with the longest target first. enabled can then stop
 * at the first directive whose target is a prefix of the event's target. A bare level has an empty
 * target, which is a prefix of every target and sorts last. max_level_ is the largest level of any
 * directive.
 */
#include "infra/log/filter.h"

#include "infra/process/secret_settings.h"

#include <algorithm>
#include <cstdlib>

namespace vq_infra::log {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Levels map to their enum values, from error 1 to trace 5, and "off" maps to 0, so a higher
// number means more verbose.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return 0;
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (lower == level_name(level)) return static_cast<int>(level);
  }
  return std::nullopt;
}

// Targets may contain letters, digits, '_', ':', '-' and '.'.
bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view part = trim(directives.substr(0, comma));
    if (!part.empty()) {
      Directive directive;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        // One bad directive rejects the whole string: "info,foo=loud" gives nullopt.
        if (!level) return std::nullopt;
        directive = {"", *level};
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || target.empty() || !std::ranges::all_of(target, is_target_char)) {
          return std::nullopt;
        }
        directive = {std::string(target), *level};
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_,
                    [&](const Directive& d) { return d.target == directive.target; });
      filter.directives_.push_back(std::move(directive));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // A string of only commas and blanks, such as " , ", has no directive and is rejected.
  if (!any) return std::nullopt;
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

Filter Filter::fallback(Level level) {
  // This literal always parses, so the dereference holds.
  return *parse(std::string(level_name(level)) + ",wrenlow::transport=warn");
}

Filter Filter::from_env(Level fallback_level) {
  if (const char* value = vq_infra::process::env_setting(kFilterEnvVar)) {
    if (auto filter = parse(value)) return *std::move(filter);
  }
  return fallback(fallback_level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The match is a plain string prefix, so "a::b" also covers "a::bc". An "off" directive (0)
    // rejects every level, since every Level is at least 1.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.level;
  }
  return false;
}

}  // namespace vq_infra::log
