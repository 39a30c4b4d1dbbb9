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
  // The server's home folder: the HOME variable (else USERPROFILE) when set
  // to valid UTF-8, else the user database's. Everything the server keeps
  // "in the home folder" uses this one, so servers started with different
  // HOME values keep apart.
  Variable,
};

std::optional<std::string> home_folder(HomeRule rule);

// `path` with a leading "~" (the whole path, or followed by "/" or "\")
// replaced by the home folder. Any other text, "~name" included, and a path
// when there is no home folder stay as they are.
std::string expand_tilde(std::string_view path, HomeRule rule);

}  // namespace vq_infra::fs
