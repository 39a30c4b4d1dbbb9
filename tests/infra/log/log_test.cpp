/*
 * Checks the logging layer end to end: the glog-style layout of one line, shortening of source
 * paths, parsing of filter directives and their fallback from the environment, the UTC-dated daily
 * file sink, one-time set-up, event capture and URL redaction. The helpers build a message at a
 * fixed instant with a fixed thread id and run it through GlogFormatter, so expected lines can be
 * spelled out in full. LocalZone pins TZ for the tests whose lines show local time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "infra/log/capture.h"
#include "infra/log/daily_file_sink.h"
#include "infra/log/filter.h"
#include "infra/log/glog_format.h"
#include "infra/log/log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_infra::log {
namespace {

using namespace std::chrono;
using Clock = spdlog::log_clock;

// 2026-04-17 14:03:07 UTC plus `micros`.
Clock::time_point april_17_140307(long micros) {
  // sys_days counts from the UTC epoch, so the instant does not depend on the local zone; `micros`
  // only reaches the six-digit fractional field.
  return Clock::time_point(sys_days{year{2026} / 4 / 17}.time_since_epoch() + 14h + 3min + 7s +
                           microseconds(micros));
}

spdlog::details::log_msg message_at(Clock::time_point time, spdlog::level::level_enum level,
                                    const char* file, int line, std::string_view text) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{file, line, ""}, "vq", level,
                               spdlog::string_view_t(text.data(), text.size()));
  // Fixed so every expected line can contain 1234 in the thread field.
  msg.thread_id = 1234;
  return msg;
}

// The default of three path components matches the short paths in the expected lines below.
std::string format(const spdlog::details::log_msg& msg, std::size_t components = 3) {
  GlogFormatter formatter(components);
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings exactly as the sink wrote them.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Pins the local time zone so local times in lines are predictable.
class LocalZone {
 public:
  // tzset is called after changing TZ so the C library's local-time conversion uses the new zone.
  explicit LocalZone(const char* tz) { env_.set("TZ", tz); tzset(); }
  ~LocalZone() { tzset(); }

 private:
  vq_test::ScopedEnv env_;
};

TEST(LogLine, LayoutOfLevelTimeThreadSourceAndMessage) {
  // UTC0 makes local time equal UTC, so 14:03:07 appears unchanged in every line.
  LocalZone zone("UTC0");
  struct Case {
    spdlog::level::level_enum level;
    long micros;
    const char* file;
    int line;
    const char* expected;
  } cases[] = {
      {spdlog::level::info, 123, "crates\\core\\src\\config\\loader.cpp", 81,
       "I0417 14:03:07.000123 1234 src/config/loader.cpp:81] hello\n"},
      {spdlog::level::trace, 999999, "/a/b/c/d.cpp", 1, "T0417 14:03:07.999999 1234 b/c/d.cpp:1] hello\n"},
      {spdlog::level::debug, 0, "b\\c.cpp", 0, "D0417 14:03:07.000000 1234 b/c.cpp:0] hello\n"},
      {spdlog::level::warn, 5, nullptr, 9, "W0417 14:03:07.000005 1234] hello\n"},
      {spdlog::level::err, 5, "", 9, "E0417 14:03:07.000005 1234] hello\n"},
  };
  // Each line is level letter, month and day, time with microseconds, thread id, then the last
  // three path components with backslashes turned into slashes; a null or empty file drops the
  // whole file:line part, leaving only "] ".
  for (const auto& c : cases) {
    EXPECT_EQ(format(message_at(april_17_140307(c.micros), c.level, c.file, c.line, "hello")),
              c.expected);
  }
}

TEST(LogLine, UsesLocalTimeAndPadsEveryField) {
  LocalZone zone("EST5");  // UTC-5 all year
  const auto time = Clock::time_point(sys_days{year{2026} / 1 / 2}.time_since_epoch() + 6h +
                                      4min + 3s + 123us);
  // 06:04:03 UTC minus five hours gives 01:04:03 local. The braces in the text come out as given,
  // so message text is not treated as a format string.
  EXPECT_EQ(format(message_at(time, spdlog::level::info, "x.cpp", 7, "m {} {}")),
            "I0102 01:04:03.000123 1234 x.cpp:7] m {} {}\n");
}

TEST(LogLine, ShortSourcePath) {
  struct Case {
    const char* path;
    std::size_t count;
    const char* expected;
  } cases[] = {
      {"src/core/config/loader.cpp", 3, "core/config/loader.cpp"},
      {"a\\b\\c\\d.cpp", 3, "b/c/d.cpp"},
      {"c\\d.cpp", 3, "c/d.cpp"},
      {"/x/y.cpp", 3, "/x/y.cpp"},   // three components, the first empty
      {"//x/y.cpp", 3, "/x/y.cpp"},  // empty components count
      {"a/b/", 1, ""},
      {"d.cpp", 1, "d.cpp"},
  };
  // Components are counted from the end, and empty ones count too: "/x/y.cpp" splits into "", "x"
  // and "y.cpp", so the leading slash survives, and "a/b/" with a count of one keeps only the
  // empty last part.
  for (const auto& c : cases) EXPECT_EQ(short_source_path(c.path, c.count), c.expected) << c.path;
}

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool expected;
  } cases[] = {
      {"info,wrenlow::transport=warn", Level::Info, "vq_server::main", true},
      {"info,wrenlow::transport=warn", Level::Debug, "vq_server::main", false},
      {"info,wrenlow::transport=warn", Level::Info, "wrenlow::transport", false},
      {"info,wrenlow::transport=warn", Level::Warn, "wrenlow::transport::stdio", true},
      {"info,wrenlow::transport=warn", Level::Info, "wrenlow::client", true},
      {"debug", Level::Debug, "wrenlow::transport", true},
      {"debug", Level::Trace, "vq_core", false},
      {"vq_core=trace", Level::Trace, "vq_core::config", true},
      {"vq_core=trace", Level::Error, "vq_server", false},  // no default: silenced
      {"warn,vq_core=off", Level::Error, "vq_core::llm", false},
      {"WARN, vq_core = Debug", Level::Debug, "vq_core::llm", true},
      {"trace,vq_core=error,vq_core::config=debug", Level::Debug, "vq_core::config::loader", true},
      {"trace,vq_core=error,vq_core::config=debug", Level::Debug, "vq_core::llm", false},
      {"error,vq_core=info,vq_core=debug", Level::Debug, "vq_core", true},  // last one wins
  };
  // The longest matching target wins, a bare level is the default for all other targets, no
  // default silences unmatched targets, "off" silences even errors, names and spaces are lenient,
  // and a repeated target takes its last value.
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    // ASSERT stops the case before the optional is dereferenced.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.expected) << c.directives << " " << c.target;
  }
}

TEST(LogFilter, InvalidSpecificationsFallBack) {
  for (const char* text : {"", " , ", "verbose", "vq_core=loud", "=info", "info,vq core=warn",
                           "vq_core[span]=info"}) {
    // Each text is rejected as a whole rather than partly applied.
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  vq_test::ScopedEnv env;
  env.set(kFilterEnvVar, "nonsense");
  const Filter filter = Filter::from_env(Level::Info);
  EXPECT_TRUE(filter.enabled(Level::Info, "vq_server"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "vq_server"));
  // The fallback is more than the Info default: the transport target is still held at warn, as
  // with the first directive string above.
  EXPECT_FALSE(filter.enabled(Level::Info, "wrenlow::transport"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "wrenlow::transport"));

  env.set(kFilterEnvVar, "debug");
  // A valid environment value replaces the fallback entirely, including the transport limit.
  EXPECT_TRUE(Filter::from_env(Level::Info).enabled(Level::Debug, "wrenlow::transport"));
}

TEST(LogFile, DailyFilesAreNamedByTheUtcDate) {
  vq_test::TempDir dir;
  // The nested folders do not exist yet; logging into them shows the sink creates them.
  UtcDailyFileSink sink(dir.path() / "nested" / "logs" / "server.log");
  sink.set_formatter(std::make_unique<GlogFormatter>(3));
  // One second before and one after a UTC midnight, so the two messages must land in files with
  // different date suffixes.
  const auto before_midnight = Clock::time_point(sys_days{year{2030} / 1 / 1}.time_since_epoch()) - 1s;
  const auto after_midnight = before_midnight + 2s;
  sink.log(message_at(before_midnight, spdlog::level::info, "a.cpp", 1, "late"));
  sink.log(message_at(after_midnight, spdlog::level::info, "a.cpp", 2, "early"));
  sink.flush();

  const auto old_day = dir.path() / "nested/logs/server.log.2029-12-31";
  const auto new_day = dir.path() / "nested/logs/server.log.2030-01-01";
  // file_for only maps a time to its path; the reads below check what was actually written.
  EXPECT_EQ(sink.file_for(before_midnight), old_day);
  EXPECT_NE(read_file(old_day).find("a.cpp:1] late\n"), std::string::npos);
  EXPECT_EQ(read_file(old_day).find("early"), std::string::npos);
  EXPECT_NE(read_file(new_day).find("a.cpp:2] early\n"), std::string::npos);
}

TEST(LogFile, PrefixAndFolderDefaults) {
  vq_test::TempDir dir;
  const auto now = Clock::now();
  // A path ending in a slash gives only a folder, so the file prefix falls back to "app.log.".
  EXPECT_EQ(UtcDailyFileSink(dir.path() / "only_folder/").file_for(now).filename().string().substr(0, 8),
            "app.log.");
  // A folder that cannot be made (a file is in the way) fails the set-up.
  const auto blocker = dir.write("blocker", "x");
  EXPECT_THROW(UtcDailyFileSink(blocker / "logs" / "server.log"), spdlog::spdlog_ex);
}

TEST(LogInit, WritesFilteredLinesToTheDailyFile) {
  vq_test::ScopedEnv env;
  env.unset(kFilterEnvVar);
  vq_test::TempDir dir;
  LogConfig config;
  config.file_path = (dir.path() / "logs" / "server.log").string();
  config.console = false;
  // A later init also reports success but changes nothing, which the missing "other" folder
  // confirms.
  ASSERT_TRUE(init(config));
  // Only the first set-up counts.
  LogConfig other = config;
  other.file_path = (dir.path() / "other" / "server.log").string();
  EXPECT_TRUE(init(other));

  VQ_INFO("vq_server::main", "Starting {}", "up");
  // Debug is below the default Info level and the transport target needs at least Warn, so neither
  // line may appear.
  VQ_DEBUG("vq_server::main", "hidden");
  VQ_INFO("wrenlow::transport", "hidden too");

  // Used only to compute today's file name for the configured path.
  UtcDailyFileSink probe(*config.file_path);
  const std::string content = read_file(probe.file_for(Clock::now()));
  // The macro records the caller's source file, shortened to its last components.
  EXPECT_NE(content.find("infra/log/log_test.cpp:"), std::string::npos);
  EXPECT_NE(content.find("] Starting up\n"), std::string::npos);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other"));
}

TEST(LogCapture, RecordsEventsBelowTheFilterLevel) {
  LogCapture capture;
  // Trace would not pass the default filter, yet the capture must still record it.
  VQ_TRACE("vq_core::config", "a {}", 1);
  VQ_WARN("vq_core::config", "b");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Trace);
  EXPECT_EQ(events[0].target, "vq_core::config");
  EXPECT_EQ(events[0].message, "a 1");
  // messages filters by level and returns only the formatted texts.
  EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{"b"});
}

TEST(RedactUrl, HidesPasswordsAndLoneTokens) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"mysql://root:s3cret@db:3306/chat", "mysql://root:***@db:3306/chat"},
      {"mysql://root:p@ss/w?rd@db:3306/chat", "mysql://root:***@db:3306/chat"},
      {"https://ghp_token@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"redis://:pw@127.0.0.1:6379", "redis://:***@127.0.0.1:6379"},
      {"https://example.com/@scope/pkg", "https://example.com/@scope/pkg"},
      {"sqlite:///home/u/x.db", "sqlite:///home/u/x.db"},
      {"not a url", "not a url"},
  };
  // Everything between the user's colon and the last '@' before the host is hidden, even when it
  // contains '@' or '/'; a lone user token is hidden too, while an '@' in the path, a URL without
  // user info and plain text stay untouched.
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected);
}

}  // namespace
}  // namespace vq_infra::log
