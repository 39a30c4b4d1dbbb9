#pragma once
// The user's home folder and the expansion of a leading "~" in configured
// paths. Settings differ in where the home folder comes from, so the rule is
// named at every call.
#include <optional>
#include <string>
#include <string_view>

namespace vq_infra::fs {

enum class HomeRule {
  System,    // the home folder of the user database; HOME is not consulted
  Variable,  // the HOME variable (else USERPROFILE); none when neither is set (or valid UTF-8)
};

std::optional<std::string> home_folder(HomeRule rule);

// `path` with a leading "~" (the whole path, or followed by "/" or "\")
// replaced by the home folder. Any other text, "~name" included, and a path
// when there is no home folder stay as they are.
std::string expand_tilde(std::string_view path, HomeRule rule);

}  // namespace vq_infra::fs
