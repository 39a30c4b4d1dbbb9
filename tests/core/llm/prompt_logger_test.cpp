/*
 * Exercises PromptLogger and PromptLoggerSettings: reading settings from environment variables,
 * the text written at each log level, rotation by entry count and by size, owner-only permissions
 * on files and folders, and numbered dump files whose names have path characters cleaned out. Each
 * test points its settings into a fresh TempDir so runs never share logs, then reads back what the
 * logger wrote with slurp.
 */
#include "core/llm/prompt_logger.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace vq_core::llm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Reads in binary so multi-byte text comes back byte for byte; a file that cannot be opened yields
// an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dumps default to off, and logs go to a logs subfolder that the logger has to create itself.
PromptLoggerSettings settings_in(const vq_test::TempDir& dir, PromptLogLevel level, bool dumps = false) {
  PromptLoggerSettings s;
  s.level = level;
  s.dump_enabled = dumps;
  s.log_dir = dir.path() / "logs";
  return s;
}

// A short system prompt, a 600-character user text that exceeds the Basic truncation limit, and an
// assistant turn made of a text part and a tool_use part, so the formatters see both string and
// array content.
std::vector<Json> messages() {
  return {Json{{"role", "system"}, {"content", "sys"}},
          Json{{"role", "user"}, {"content", std::string(600, 'a')}},
          Json{{"role", "assistant"},
               {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}},
                                        Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "ls"}, {"input", {{"p", 1}}}}})}}};
}

TEST(PromptLogger, SettingsFromTheEnvironment) {
  vq_test::ScopedEnv env;
  struct Case {
    const char* level;
    PromptLogLevel expected;
  };
  // Level names match in any letter case and keep their underscore, so Prompt_Only maps to
  // PromptOnly; a word that is not a level, such as verbose, falls back to Basic.
  for (auto c : {Case{"full", PromptLogLevel::Full}, Case{"OFF", PromptLogLevel::Off},
                 Case{"verbose", PromptLogLevel::Basic}, Case{"Prompt_Only", PromptLogLevel::PromptOnly}}) {
    env.set("LLM_DEBUG_LEVEL", c.level);
    EXPECT_EQ(PromptLoggerSettings::from_env().level, c.expected) << c.level;
  }
  // With the level unset the default is Basic. The dump flag accepts TRUE but diff mode rejects
  // yes. A count with trailing letters, 12x, is rejected and leaves the default of 1000, while a
  // plain 2 is taken.
  env.unset("LLM_DEBUG_LEVEL").set("LLM_PROMPT_DUMP", "TRUE").set("LLM_PROMPT_DIFF_MODE", "yes");
  env.set("LLM_PROMPT_MAX_MESSAGES", "12x").set("LLM_PROMPT_BACKUP_COUNT", "2");
  auto s = PromptLoggerSettings::from_env();
  EXPECT_EQ(s.level, PromptLogLevel::Basic);
  EXPECT_TRUE(s.dump_enabled);
  EXPECT_FALSE(s.diff_mode);
  EXPECT_EQ(s.max_messages, 1000u);
  EXPECT_EQ(s.backup_count, 2u);
}

TEST(PromptLogger, BasicBlocksCutLongMessagesAndFullWritesThePayload) {
  vq_test::TempDir dir;
  PromptLogger basic(settings_in(dir, PromptLogLevel::Basic));
  basic.log_prompt("router", "m", messages(), Json{{"model", "m"}});
  basic.log_api_response("router", std::string(1500, 'r'), Json{{"prompt_tokens", 3}});
  auto text = slurp(basic.log_file());
  EXPECT_NE(text.find("🆕 NEW LLM PROMPT LOGGER INSTANCE"), std::string::npos);
  EXPECT_NE(text.find("Debug Level: Basic"), std::string::npos);
  // The block header puts the caller name in upper case with a per-logger call counter starting at
  // #1, then a rule of 60 dashes.
  EXPECT_NE(text.find(" ROUTER API IN ACTUAL CALL #1\n" + std::string(60, '-')), std::string::npos);
  // Basic keeps the first 500 characters and reports the original length, so 600 a's become 500
  // a's plus the truncated 600 chars note. Responses have a 1000-character limit, so 1500 r's are
  // cut to 1000.
  EXPECT_NE(text.find("[USER] " + std::string(500, 'a') + "... [truncated 600 chars]"), std::string::npos);
  EXPECT_NE(text.find("\nResponse: " + std::string(1000, 'r') + "... [truncated 1500 chars]"), std::string::npos);
  EXPECT_NE(text.find("USAGE:\n{\n  \"prompt_tokens\": 3\n}"), std::string::npos);

  vq_test::TempDir full_dir;
  PromptLogger full(settings_in(full_dir, PromptLogLevel::Full));
  full.log_prompt("router", "m", messages(), Json{{"model", "m"}, {"stream", true}});
  auto full_text = slurp(full.log_file());
  // Full writes the payload pretty-printed with a two-space indent and keys in insertion order.
  // The 600-character user text then appears uncut.
  EXPECT_NE(full_text.find("COMPLETE API PAYLOAD:\n{\n  \"model\": \"m\",\n  \"stream\": true\n}\n\nFORMATTED"),
            std::string::npos);
  EXPECT_NE(full_text.find("1. USER:\n" + std::string(600, 'a') + "\n"), std::string::npos);

  vq_test::TempDir off_dir;
  auto off_settings = settings_in(off_dir, PromptLogLevel::Off);
  off_settings.diff_mode = true;
  PromptLogger off(off_settings);
  off.log_prompt("router", "m", messages(), Json::object());
  // At Off no log file is created, yet diff mode still saves the system message text to its own
  // file.
  EXPECT_FALSE(fs::exists(off.log_file()));
  EXPECT_EQ(slurp(off.system_prompt_file()), "sys");
}

TEST(PromptLogger, RotatesByBlockCountAndKeepsTheBackups) {
  vq_test::TempDir dir;
  auto s = settings_in(dir, PromptLogLevel::PromptOnly);
  s.max_messages = 1;
  s.backup_count = 2;
  PromptLogger logger(s);
  // With one block per file and two backups, every prompt rotates: #4 stays in the base file, #3
  // and #2 move to .1 and .2, and #1 is discarded instead of becoming .3.
  for (int i = 0; i < 4; ++i) logger.log_prompt("p", "m", messages(), Json::object());
  auto base = logger.log_file().string();
  EXPECT_NE(slurp(base).find("#4"), std::string::npos);
  EXPECT_NE(slurp(base + ".1").find("#3"), std::string::npos);
  EXPECT_NE(slurp(base + ".2").find("#2"), std::string::npos);
  EXPECT_FALSE(fs::exists(base + ".3"));

  // A file that reached the size limit is rotated before the next entry.
  vq_test::TempDir sized_dir;
  auto sized = settings_in(sized_dir, PromptLogLevel::Basic);
  sized.max_bytes = 10;
  sized.backup_count = 1;
  PromptLogger small(sized);
  // first entry plus its newline is 12 bytes, past the 10-byte limit, so the second append moves
  // it to .1.
  small.append_entry("first entry");
  small.append_entry("second entry");
  EXPECT_EQ(slurp(small.log_file()), "second entry\n");
  EXPECT_EQ(slurp(small.log_file().string() + ".1"), "first entry\n");
}

// Returns only the permission bits; a failed stat is reported and gives 0, because st starts
// zeroed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The log holds whole prompts: its files and folders are the owner's alone,
// a log an older run left readable included.
TEST(PromptLogger, TheLogAndItsFoldersAreTheOwnersAlone) {
  vq_test::TempDir dir;
  auto s = settings_in(dir, PromptLogLevel::Basic, true);
  s.max_messages = 1;
  s.backup_count = 2;
  fs::create_directories(s.log_dir.parent_path());
  {
    PromptLogger logger(s);
    // The constructor has already created the log file, since this chmod succeeds; the 0644 set
    // here must be brought back to 0600.
    ASSERT_EQ(::chmod(logger.log_file().c_str(), 0644), 0);
    // Three prompts at one block per file fill the base file and both backups, so the rotated
    // files are checked as well.
    for (int i = 0; i < 3; ++i) logger.log_prompt("p", "m", messages(), Json::object());
  }
  const std::string log = (s.log_dir / "llm_prompts.log").string();
  for (const std::string& file : {log, log + ".1", log + ".2"}) EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_EQ(mode_of(s.log_dir), 0700u);
  // Dumps were enabled, so the dumps subfolder exists and must also be owner-only.
  EXPECT_EQ(mode_of(s.log_dir / "dumps"), 0700u);
}

TEST(PromptLogger, DumpFilesAreNumberedPrivateAndStayInTheirFolder) {
  vq_test::TempDir dir;
  PromptLogger logger(settings_in(dir, PromptLogLevel::Off, true));
  // Every '.' and '/' in the chat id becomes '_', so ../../etc/abc turns into six underscores
  // followed by etc_abc. The request and its response share the sequence number 001.
  logger.dump_request("../../etc/abc", "s", "m", messages(), 10, 20);
  logger.log_llm_response("m", "answer", "../../etc/abc", "s", Json{{"prompt_tokens", 5}}, Json::array(), "stop");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logger.dump_dir())) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  // Sorting puts raw_body before request before response, so names[1] is the request text and
  // names[2] is the response.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"______etc_abc_001_raw_body.json", "______etc_abc_001_request.txt",
                                             "______etc_abc_001_response.txt"}));
  auto request = slurp(logger.dump_dir() / names[1]);
  // The 10 system tokens and 20 conversation tokens passed in add up to 30; roles are counted from
  // messages(), which has no tool message.
  EXPECT_NE(request.find("total_tokens:        30 (system=10, conversation=20)\n"), std::string::npos);
  EXPECT_NE(request.find("roles:               system=1, user=1, assistant=1, tool=0\n"), std::string::npos);
  EXPECT_NE(request.find("--- MESSAGE[2] role=assistant chars="), std::string::npos);
  // Array content is written part by part: text as it is, and a tool_use as a bracketed id and
  // name line followed by its pretty-printed input.
  EXPECT_NE(request.find("hi\n[tool_use: id=t1, name=ls]\n{\n  \"p\": 1\n}"), std::string::npos);
  auto response = slurp(logger.dump_dir() / names[2]);
  // Usage that lacks completion_tokens is shown as 0. The answer itself is written as compact JSON
  // with content, tool_calls and finish_reason in that order.
  EXPECT_NE(response.find("prompt_tokens:       5\ncompletion_tokens:   0\n"), std::string::npos);
  EXPECT_NE(response.find(R"({"content":"answer","tool_calls":[],"finish_reason":"stop"})"), std::string::npos);
  // An empty stem becomes -, while letters, digits, - and _ pass through unchanged.
  EXPECT_EQ(safe_file_stem(""), "-");
  EXPECT_EQ(safe_file_stem("abc-_9"), "abc-_9");
}

}  // namespace
}  // namespace vq_core::llm
