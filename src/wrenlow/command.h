#pragma once
// Finding the Claude Code program and turning an options record into its
// command line and environment.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wrenlow/errors.h"
#include "wrenlow/options.h"

namespace wrenlow {

// The identifier by which Claude Code tells which kind of client started it.
inline constexpr const char* kEntrypoint = "sdk-cpp";
inline constexpr const char* kSdkVersion = "0.6.0";

// A process to start: program, arguments, working folder and the variables
// added to (or, when empty, removed from) the inherited environment, applied
// in order so a later entry wins.
struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;

  // The value the child gets for `name` from `env`, or nullopt when not set here.
  std::optional<std::string> env_value(const std::string& name) const;
  // The argument list in debug form with secrets (MCP headers and env, the
  // settings' env, key-like extra flags) replaced.
  std::string redacted_args() const;
};

namespace transport::subprocess {

// PATH first, then the fixed install locations under the home folder and the
// system folders. Never a cached download: nothing here can verify one.
std::expected<std::filesystem::path, SdkError> find_claude_cli();

// Never fails: a bad setting is logged and dropped.
ProcessCommand build_command(const ClaudeCodeOptions& options, const std::filesystem::path& cli_path);

// An executable regular file named `name` in a folder of PATH.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

}  // namespace transport::subprocess
}  // namespace wrenlow
