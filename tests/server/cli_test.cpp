/*
 * Tests parse_command_line through the parse helper, which sets argv[0] to the program name and
 * builds a controlled environment for each case. Table-driven cases check three things: a setting
 * is taken from the command line first, then the environment, then a default. Usage errors come
 * back with status 2 for standard error, starting with "error: " and carrying the usage line. Both
 * help flags come back with status 0 for standard output. Success and every exit, help included,
 * arrive through one std::expected, with exits on its error side.
 */
#include "server/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/scoped_env.h"

namespace vq_server {
namespace {

struct Invocation {
  std::vector<const char*> args;
  std::map<std::string, std::string> env;
};

// Clears all three SERVER_ variables before applying the case's own, so a value set on the host
// cannot change what a case sees.
std::expected<Args, CommandLineExit> parse(const Invocation& run) {
  vq_test::ScopedEnv env;
  env.unset("SERVER_HOST").unset("SERVER_PORT").unset("SERVER_RELOAD");
  for (const auto& [name, value] : run.env) env.set(name, value);
  // The parser is given a real argv: index 0 is the program name and the case's arguments start at
  // index 1.
  std::vector<const char*> argv{"vq-server"};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ValuesComeFromTheLineThenTheEnvironmentThenDefaults) {
  struct Case {
    Invocation run;
    Args expected;
  } cases[] = {
      {{{}, {}}, {"0.0.0.0", 8000, false}},
      {{{"--port", "9100"}, {{"SERVER_PORT", "9000"}}}, {"0.0.0.0", 9100, false}},
      {{{}, {{"SERVER_PORT", "9000"}}}, {"0.0.0.0", 9000, false}},
      {{{}, {{"SERVER_HOST", "127.0.0.1"}}}, {"127.0.0.1", 8000, false}},
      {{{"--host=::1"}, {{"SERVER_HOST", "127.0.0.1"}}}, {"::1", 8000, false}},
      {{{}, {{"SERVER_HOST", ""}}}, {"", 8000, false}},  // set but empty still counts
      {{{"--port", "0"}, {}}, {"0.0.0.0", 0, false}},
      {{{"--port=65535"}, {}}, {"0.0.0.0", 65535, false}},
      {{{"--reload"}, {}}, {"0.0.0.0", 8000, true}},
      {{{}, {{"SERVER_RELOAD", "true"}}}, {"0.0.0.0", 8000, true}},
      {{{}, {{"SERVER_RELOAD", "false"}}}, {"0.0.0.0", 8000, false}},
      {{{"--reload"}, {{"SERVER_RELOAD", "bogus"}}}, {"0.0.0.0", 8000, true}},  // env not read
  };
  // ASSERT_TRUE stops a case at the first refusal and prints its error text. On a mismatch the
  // first argument is printed, to tell cases apart. For example, "--port 9100" with
  // SERVER_PORT=9000 gives port 9100 because the line wins, and "--reload" with
  // SERVER_RELOAD=bogus passes because the variable is never read.
  for (const auto& c : cases) {
    auto args = parse(c.run);
    ASSERT_TRUE(args) << args.error().text;
    EXPECT_EQ(*args, c.expected) << (c.run.args.empty() ? "" : c.run.args[0]);
  }
}

// The refusals cover a port out of range, negative, non-numeric or empty, and a SERVER_RELOAD
// other than exactly "true" or "false" ("TRUE" and "1" fail). They also cover a value attached to
// --reload, an unknown option, a stray positional word, --port with no value, and -V.
TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
  struct Case {
    Invocation run;
    const char* message;
  } cases[] = {
      {{{"--port", "70000"}, {}}, "invalid value '70000' for '--port <PORT>'"},
      {{{"--port", "-1"}, {}}, "invalid value '-1' for '--port <PORT>'"},
      {{{}, {{"SERVER_PORT", "abc"}}}, "invalid value 'abc' for '--port <PORT>'"},
      {{{}, {{"SERVER_PORT", ""}}}, "invalid value '' for '--port <PORT>'"},
      {{{}, {{"SERVER_RELOAD", "1"}}}, "invalid value '1' for '--reload'"},
      {{{}, {{"SERVER_RELOAD", "TRUE"}}}, "invalid value 'TRUE' for '--reload'"},
      {{{"--reload=true"}, {}}, "unexpected value 'true' for '--reload'"},
      {{{"--reload=false"}, {}}, "unexpected value 'false' for '--reload'"},
      {{{"--verbose"}, {}}, "--verbose"},
      {{{"extra"}, {}}, "extra"},
      {{{"--port"}, {}}, "--port"},
      {{{"-V"}, {}}, "-V"},  // no version option
  };
  for (const auto& c : cases) {
    auto args = parse(c.run);
    ASSERT_FALSE(args) << c.message;
    // Each refusal must have status 2, go to standard error, start with "error: ", and contain
    // both the case's message and the usage line somewhere in its text.
    EXPECT_EQ(args.error().status, 2);
    EXPECT_FALSE(args.error().to_stdout);
    EXPECT_TRUE(args.error().text.starts_with("error: ")) << args.error().text;
    EXPECT_NE(args.error().text.find(c.message), std::string::npos) << args.error().text;
    EXPECT_NE(args.error().text.find("Usage: vq-server [OPTIONS]"), std::string::npos);
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // The long and short help flags must give the same result: an exit with status 0 aimed at
  // standard output, not parsed Args.
  for (const char* flag : {"--help", "-h"}) {
    auto args = parse({{flag}, {}});
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().status, 0);
    EXPECT_TRUE(args.error().to_stdout);
    const std::string& help = args.error().text;
    // Only presence is checked: each fragment must appear somewhere in the help text, in any
    // order.
    for (const char* expected :
         {"Velquin Agent Server", "--host HOST", "SERVER_HOST", "0.0.0.0", "Server host address",
          "--port PORT", "SERVER_PORT", "8000", "Server HTTP port", "--reload", "SERVER_RELOAD",
          "Enable reload mode for development"}) {
      EXPECT_NE(help.find(expected), std::string::npos) << expected;
    }
  }
}

}  // namespace
}  // namespace vq_server
