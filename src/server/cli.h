#pragma once
// The command line: --host, --port and --reload, each also from an
// environment variable (SERVER_HOST, SERVER_PORT, SERVER_RELOAD), else its
// default. The command line wins over the environment.
#include <cstdint>
#include <expected>
#include <string>

namespace vq_server {

struct Args {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8000;
  bool reload = false;  // accepted and kept; changes nothing

  bool operator==(const Args&) const = default;
};

// Why parsing ends the process instead of giving `Args`: the help text (status
// 0, standard output) or a usage error (status 2, standard error).
struct CommandLineExit {
  int status;
  std::string text;
  bool to_stdout;
};

// Parses argv (argv[0], the program name, is skipped) and the environment.
std::expected<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv);

// The same, but prints the help or the usage error and ends the process.
Args parse_command_line_or_exit(int argc, const char* const* argv);

}  // namespace vq_server
