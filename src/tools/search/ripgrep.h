#pragma once
// Runs ripgrep in a folder and hands its output to the caller line by line.
// Standard error is drained at the same time (so rg can never block on it)
// and kept, capped, for reporting rg's own failures.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_tools::search {

struct RipgrepExit {
  std::optional<int> code;
  std::string stderr_text;  // the first few KiB
};

// Errors: "Failed to spawn ripgrep process", "Failed to take stdout", or the
// failed wait's message.
boost::asio::awaitable<std::expected<RipgrepExit, std::string>> run_ripgrep(
    std::vector<std::string> args, std::filesystem::path cwd, std::function<void(std::string_view)> on_line);

// "rg" and the arguments joined by single spaces, for the log.
std::string ripgrep_command_text(const std::vector<std::string>& args);

// The folders both search tools leave out, as "-g" globs.
void add_folder_exclusions(std::vector<std::string>& args, std::initializer_list<const char*> folders);

}  // namespace vq_tools::search
