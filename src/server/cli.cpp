/*
 * Parses --host, --port and --reload with CLI11, then takes each value from the command line, else
 * from its environment variable, else keeps the Args default. Every failure becomes a
 * CommandLineExit with status 2 and the usage text, while a help request gives status 0 and goes
 * to standard output. parse_command_line_or_exit prints that text and ends the process.
 */
#include "server/cli.h"

#include "infra/process/secret_settings.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vq_server {
namespace {

constexpr const char* kUsage = "Usage: vq-server [OPTIONS]";

// to_stdout is false, so the text goes to standard error; it ends with a newline and points to
// --help.
CommandLineExit usage_error(const std::string& message) {
  return {2, "error: " + message + "\n\n" + kUsage + "\n\nFor more information, try '--help'.\n",
          false};
}

// The value of an option: the command line, else the variable (also when it
// is set but empty), else nothing.
std::optional<std::string> from_line_or_env(const CLI::Option* option, const std::string& line_value,
                                             const char* variable) {
  // An option given on the line wins even when its value is empty.
  if (option->count() > 0) return line_value;
  // A set but empty variable still gives "": the host becomes empty, and for the port it fails
  // parsing.
  if (const char* value = vq_infra::process::env_setting(variable)) return std::string(value);
  return std::nullopt;
}

std::expected<std::uint16_t, CommandLineExit> parse_port(const std::string& text) {
  std::string_view digits = text;
  // One leading "+" is dropped, so "+80" gives 80; "++80" leaves "+80", which from_chars refuses.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string what = "invalid value '" + text + "' for '--port <PORT>': ";
  // Empty text, a non-digit start or trailing characters such as "80x" give the invalid-digit
  // message.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return std::unexpected(usage_error(what + "invalid digit found in string"));
  }
  // "-1" and "70000" parse but fall outside 0..65535, and a number too large for 64 bits is out of
  // range; all give the range message. "0" is accepted.
  if (ec == std::errc::result_out_of_range || value < 0 || value > 65535) {
    return std::unexpected(usage_error(what + text + " is not in 0..=65535"));
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<bool, CommandLineExit> parse_reload_env(const std::string& text) {
  // Only these exact lowercase spellings are accepted: "TRUE" and "1" are refused.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(usage_error("invalid value '" + text +
                                     "' for '--reload': possible values are 'true' and 'false'"));
}

}  // namespace

std::expected<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app("Velquin Agent Server", "vq-server");
  std::string host_text, port_text;
  bool reload_flag = false;
  // The variables are read below rather than by the parser, so that a set but
  // empty variable still counts and SERVER_RELOAD takes only "true"/"false".
  auto* host = app.add_option("--host", host_text, "Server host address")
                   ->type_name("HOST")
                   ->option_text("HOST  [env: SERVER_HOST] [default: 0.0.0.0]")
                   ->group("Args");
  auto* port = app.add_option("--port", port_text, "Server HTTP port")
                   ->type_name("PORT")
                   ->option_text("PORT  [env: SERVER_PORT] [default: 8000]")
                   ->group("Args");
  auto* reload = app.add_flag("--reload", reload_flag, "Enable reload mode for development")
                     ->option_text("[env: SERVER_RELOAD] [default: false]")
                     ->disable_flag_override()
                     ->group("Args");

  // The flag takes no value; CLI11 would let "--reload=true" through as the
  // flag's own spelling of "given".
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // This runs before CLI11 parses, so "--reload=…" gives this message even when other arguments
    // are also wrong.
    if (word.starts_with("--reload=")) {
      return std::unexpected(usage_error("unexpected value '" + std::string(word.substr(9)) +
                                         "' for '--reload' found; no more were expected"));
    }
  }
  try {
    std::vector<std::string> words;
    for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);  // CLI11 takes them reversed
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // A help request exits with status 0 and prints the help text to standard output.
    return std::unexpected(CommandLineExit{0, app.help(), true});
  } catch (const CLI::ParseError& e) {
    // Any other CLI11 error, such as an unknown option, becomes status 2 with CLI11's message.
    return std::unexpected(usage_error(e.what()));
  }

  Args args;
  if (auto value = from_line_or_env(host, host_text, "SERVER_HOST")) args.host = *value;
  if (auto value = from_line_or_env(port, port_text, "SERVER_PORT")) {
    // An invalid SERVER_PORT gives the same error as the option, naming '--port <PORT>'.
    auto parsed = parse_port(*value);
    if (!parsed) return std::unexpected(parsed.error());
    args.port = *parsed;
  }
  // The flag, when given, sets true because value overrides are disabled; otherwise SERVER_RELOAD,
  // when set, must be exactly "true" or "false".
  if (reload->count() > 0) {
    args.reload = reload_flag;
  } else if (const char* value = vq_infra::process::env_setting("SERVER_RELOAD")) {
    auto parsed = parse_reload_env(value);
    if (!parsed) return std::unexpected(parsed.error());
    args.reload = *parsed;
  }
  return args;
}

Args parse_command_line_or_exit(int argc, const char* const* argv) {
  auto parsed = parse_command_line(argc, argv);
  if (parsed) return *parsed;
  const CommandLineExit& exit = parsed.error();
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fputs(exit.text.c_str(), stream);
  std::fflush(stream);
  // Status 0 for help, 2 for a usage error; this never returns.
  std::exit(exit.status);
}

}  // namespace vq_server
