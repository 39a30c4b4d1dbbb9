#include "server/services/search/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstring>

namespace vq_server::services::search {
namespace {

// Enough for any sensible pattern on one line; catastrophic backtracking
// stops here instead of holding a worker.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

// Patterns follow the usual syntax of Unicode-aware regular expressions,
// which has neither look-around nor back-references; PCRE2 has both, so
// they are refused here. The first look-around group outside a character
// class, by its offset.
std::optional<std::size_t> look_around_at(std::string_view p) {
  constexpr std::string_view kOpeners[] = {"(?=", "(?!", "(?<=", "(?<!", "(*pla:", "(*plb:", "(*nla:",
                                           "(*nlb:", "(*napla:", "(*naplb:", "(*positive_look",
                                           "(*negative_look", "(*non_atomic_positive_look"};
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (p.substr(i, 2) == "\\Q") {  // quoted text runs to \E
        const auto end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 1;
      } else {
        ++i;
      }
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading ']' is a member
    } else if (c == '(') {
      for (auto opener : kOpeners) {
        if (p.substr(i).starts_with(opener)) return i;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_shared<Impl>();
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return std::unexpected(std::string(reinterpret_cast<const char*>(text)) + " at offset " + std::to_string(offset));
  }
  if (auto at = look_around_at(pattern)) {
    return std::unexpected("look-around, including look-ahead and look-behind, is not supported at offset " +
                           std::to_string(*at));
  }
  std::uint32_t backrefs = 0;
  pcre2_pattern_info(impl->code, PCRE2_INFO_BACKREFMAX, &backrefs);
  if (backrefs > 0) return std::unexpected(std::string("backreferences are not supported"));
  impl->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  return Regex(std::move(impl));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  // Match data per call: one compiled pattern may be used by several threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                             PCRE2_NO_UTF_CHECK, data.get(), impl_->context);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  RegexMatch m{ov[0], ov[1], std::nullopt};
  if (rc >= 2 && ov[2] != PCRE2_UNSET) m.group1 = std::pair{ov[2], ov[3]};
  return m;
}

std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0' && std::strchr("\\.+*?()|[]{}^$#&-~", c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vq_server::services::search
