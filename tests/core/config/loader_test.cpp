/*
 * Tests the configuration loader: where it looks for server.yaml, how it reads and substitutes the
 * file, and how YAML values are typed and looked up. ConfigLookup builds a folder tree with a file
 * at every place the search can stop. It runs locate_config_file or load_global_config from a
 * working folder deep inside that tree, varying CONFIG_FILE, SERVER_CONFIG_PATH and HOME per case.
 * The substitution tests call substitute_env_vars on single values through sub, and the reading
 * tests parse YAML fragments and walk the installed document with get_value.
 */
#include "core/config/loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/config_document.h"
#include "support/scoped_cwd.h"
#include "core/config/yaml.h"
#include "core/llm/config/llm_config.h"
#include "infra/log/capture.h"
#include "infra/process/secret_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_core::config {
namespace {

using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// A tree with a config file at every place the search looks:
//   root/work/deep        the working folder
//   root/chat_ai/config/server.yaml   two levels up
//   root/home/.velquin/server.yaml
//   root/explicit.yaml, root/other.yaml
class ConfigLookup : public ::testing::Test {
 protected:
  // HOME points at a folder that does not exist, so the home file is found only when a case sets
  // HOME to root/home.
  ConfigLookup() {
    std::filesystem::create_directories(root() / "work" / "deep");
    upward_ = dir_.write("chat_ai/config/server.yaml", "source: upward\n");
    home_file_ = dir_.write("home/.velquin/server.yaml", "source: home\n");
    explicit_ = dir_.write("explicit.yaml", "source: explicit\n");
    other_ = dir_.write("other.yaml", "source: other\n");
    env_.unset("CONFIG_FILE").unset("SERVER_CONFIG_PATH").set("HOME", (root() / "nohome").string());
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  vq_test::TempDir dir_;
  vq_test::ScopedEnv env_;
  std::filesystem::path upward_, home_file_, explicit_, other_;
};

// Expected order: CONFIG_FILE, then SERVER_CONFIG_PATH, then the home file, then the upward
// search. A missing file, or for CONFIG_FILE a folder, passes to the next step.
TEST_F(ConfigLookup, PriorityOrder) {
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  struct Case {
    const char* config_file;
    const char* server_config_path;
    bool home;
    std::filesystem::path expected;
  } cases[] = {
      {"explicit.yaml", "other.yaml", true, explicit_},
      {"missing.yaml", "other.yaml", true, other_},
      {"work", "other.yaml", true, other_},  // a folder counts as missing
      {nullptr, "missing.yaml", true, home_file_},
      {nullptr, nullptr, true, home_file_},
      {nullptr, nullptr, false, upward_},
  };
  for (const auto& c : cases) {
    // Declared per case, so its settings are undone before the next case starts from the fixture's
    // environment.
    vq_test::ScopedEnv env;
    if (c.config_file) env.set("CONFIG_FILE", (root() / c.config_file).string());
    if (c.server_config_path) env.set("SERVER_CONFIG_PATH", (root() / c.server_config_path).string());
    if (c.home) env.set("HOME", (root() / "home").string());
    auto found = loader::locate_config_file();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(ConfigLookup, FallingBackLogsEachStep) {
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  env_.set("CONFIG_FILE", (root() / "missing.yaml").string());
  LogCapture capture;
  auto found = loader::locate_config_file();
  ASSERT_TRUE(found);
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"CONFIG_FILE points to non-existent file: " +
                                     (root() / "missing.yaml").string() +
                                     ", falling back to next priority"});
  const auto cwd_path = root() / "work" / "deep";
  // Levels count from the working folder: 0 is work/deep, 1 is work, and 2 is root, where
  // chat_ai/config/server.yaml exists.
  EXPECT_EQ(capture.messages(Level::Debug),
            (std::vector<std::string>{
                "Level 0: Searched " + (cwd_path / "chat_ai/config/server.yaml").string() + " - not found",
                "Level 1: Searched " + (root() / "work/chat_ai/config/server.yaml").string() +
                    " - not found"}));
  EXPECT_EQ(capture.messages(Level::Info),
            std::vector<std::string>{"Found config file at level 2: " + upward_.string()});
}

// Only chat_ai/config/server.yaml is looked for at each level, so a server.yaml lying in the
// working folder itself is ignored.
TEST_F(ConfigLookup, UpwardSearchOnlyLooksInChatAiConfig) {
  std::filesystem::remove(upward_);
  dir_.write("work/deep/server.yaml", "x: 1\n");
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  auto found = loader::locate_config_file();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "Configuration file 'server.yaml' not found");
}

TEST_F(ConfigLookup, StopsAtTheTenthLevel) {
  std::filesystem::path deep = root();
  for (int i = 0; i < 10; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  // root is ten levels above `deep`: one too far.
  vq_test::ScopedCwd cwd(deep);
  // Levels 0 to 9 are searched. From deep, root is level 10 and out of reach; from deep's parent,
  // root is level 9 and found.
  EXPECT_FALSE(loader::locate_config_file());
  // closer is destroyed before cwd, so the working folder is restored in the right order.
  vq_test::ScopedCwd closer(deep.parent_path());
  EXPECT_EQ(loader::locate_config_file().value(), upward_);
}

TEST_F(ConfigLookup, ReadAndParseFailuresAreFinal) {
  // A found file that cannot be read or parsed is an error, not a reason to search on. The cases
  // are an unclosed sequence, a duplicate key, invalid UTF-8 (which fails as a read with the path)
  // and a second document.
  struct Case {
    std::string content;
    std::string expected_prefix;
  } cases[] = {
      {"a: [1, 2\n", "Failed to parse YAML configuration: "},
      {"a: 1\na: 2\n", "Failed to parse YAML configuration: duplicate entry with key \"a\""},
      {"a: \xff\xfe\n", "Failed to read config file: " + upward_.string() + ": "},
      {"a: 1\n---\nb: 2\n", "Failed to parse YAML configuration: "},
  };
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  for (const auto& c : cases) {
    dir_.write("chat_ai/config/server.yaml", c.content);
    auto loaded = loader::load_global_config();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_TRUE(loaded.error().text().starts_with(c.expected_prefix)) << loaded.error().text();
  }
  // A folder named server.yaml is found by the search, then fails the read.
  std::filesystem::remove(upward_);
  // A folder named by CONFIG_FILE counts as missing, but the upward search accepts this folder,
  // and the read then fails.
  std::filesystem::create_directories(upward_);
  auto loaded = loader::load_global_config();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("Failed to read config file: " + upward_.string()));
}

TEST_F(ConfigLookup, LoadsAndSubstitutesTheFoundFile) {
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  env_.set("VQ_TEST_PORT", "9001");
  dir_.write("chat_ai/config/server.yaml", "server:\n  port: ${VQ_TEST_PORT:8000}\n");
  // With VQ_TEST_PORT at 9001, the whole reference becomes the unsigned integer 9001, equal to
  // what parsing 9001 gives.
  EXPECT_EQ(loader::load_global_config().value(), parse_yaml("server:\n  port: 9001\n").value());
  // The process-wide document also keeps what the file wrote.
  env_.set("CONFIG_FILE", dir_.write("chat_ai/config/server.yaml", "server:\n  port: ${VQ_TEST_PORT:8000}\n").string());
  // Resetting makes the next get_value load the process-wide document anew, this time from the
  // file CONFIG_FILE names.
  testing::reset();
  EXPECT_EQ(get_value("server.port"), Value(std::uint64_t{9001}));
  // get_written_value returns the scalar as the file wrote it, before substitution.
  EXPECT_EQ(get_written_value("server.port"), Value("${VQ_TEST_PORT:8000}"));
  EXPECT_EQ(get_written_value("server.absent"), std::nullopt);
  testing::reset();
}

TEST_F(ConfigLookup, FirstAccessWithoutAFileEndsTheProcess) {
  // The threadsafe style runs the child as a fresh run of the test program rather than a fork of
  // this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::remove(upward_);
  vq_test::ScopedCwd cwd(root() / "work" / "deep");
  // After a reset the first get_value has to load the configuration; with no file to find, the
  // process exits with code 1 and this message.
  testing::reset();
  EXPECT_EXIT(get_value("a"), ::testing::ExitedWithCode(1),
              "Failed to initialize configuration loader: Configuration file 'server.yaml' not found");
}

// Substitution ------------------------------------------------------------

Value sub(const std::string& text) { return loader::substitute_env_vars(Value(text)); }

// When the whole scalar is one reference, its result is typed. 1, 0, on, enabled and disabled in
// any case are booleans, negative integers are signed and others unsigned, and
// 9223372036854775808, one past the int64 maximum, is a double. An empty value or an unset
// variable without a default gives null, and hex and padded numbers stay text. A default runs from
// the first colon to the closing brace, and :- is one separator that also covers an empty
// variable.
TEST(ConfigSubstitution, WholeReferenceTakesTheTypeOfItsResult) {
  vq_test::ScopedEnv env;
  env.unset("VQ_UNSET");
  struct Case {
    const char* env_value;  // value of VQ_V, nullptr = unset
    const char* text;
    Value expected;
  } cases[] = {
      {nullptr, "${VQ_V:8080}", Value(std::uint64_t{8080})},
      {"1", "${VQ_V:8080}", Value(true)},
      {"", "${VQ_V:8080}", Value()},
      {nullptr, "${VQ_V}", Value()},
      {"On", "${VQ_V}", Value(true)},
      {"ENABLED", "${VQ_V}", Value(true)},
      {"Disabled", "${VQ_V}", Value(false)},
      {"0", "${VQ_V}", Value(false)},
      {"-12", "${VQ_V}", Value(std::int64_t{-12})},
      {"+12", "${VQ_V}", Value(std::uint64_t{12})},
      {"9223372036854775808", "${VQ_V}", Value(9223372036854775808.0)},
      {"2.5", "${VQ_V}", Value(2.5)},
      {"1e3", "${VQ_V}", Value(1000.0)},
      {"-Infinity", "${VQ_V}", Value(-std::numeric_limits<double>::infinity())},
      {"0x10", "${VQ_V}", Value("0x10")},
      {" 5", "${VQ_V}", Value(" 5")},  // the variable's value is not trimmed
      {"hello", "${VQ_V}", Value("hello")},
      {nullptr, "${VQ_V:a:b:c}", Value("a:b:c")},
      {nullptr, "${ VQ_V : spaced }", Value("spaced")},
      {"x", "${ VQ_V }", Value("x")},
      {nullptr, "${VQ_V:\"x\"}", Value("\"x\"")},
      {nullptr, "${VQ_V:}", Value()},
      // the shell's separator ":-" is one separator, not ":" and a "-" default
      {nullptr, "${VQ_V:-8080}", Value(std::uint64_t{8080})},
      {"x", "${VQ_V:-8080}", Value("x")},
      {nullptr, "${VQ_V:--5}", Value(std::int64_t{-5})},
      {nullptr, "${VQ_V:- a:-b }", Value("a:-b")},
      {nullptr, "${VQ_V:-}", Value()},
      // as in a shell, ":-" gives the default for an empty variable too
      {"", "${VQ_V:-8080}", Value(std::uint64_t{8080})},
      {"", "${VQ_V:-}", Value()},
  };
  for (const auto& c : cases) {
    vq_test::ScopedEnv scoped;
    if (c.env_value) scoped.set("VQ_V", c.env_value); else scoped.unset("VQ_V");
    EXPECT_EQ(sub(c.text), c.expected) << c.text << " with " << (c.env_value ? c.env_value : "unset");
  }
  // NaN is checked apart because it never compares equal, even to itself.
  vq_test::ScopedEnv nan;
  nan.set("VQ_V", "NaN");
  const Value nan_value = sub("${VQ_V}");
  const auto* value = std::get_if<double>(&nan_value.data());
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(std::isnan(*value));
}

TEST(ConfigSubstitution, EmbeddedReferencesStayText) {
  vq_test::ScopedEnv env;
  env.unset("VQ_HOST").unset("VQ_PORT").set("VQ_ONE", "1").set("VQ_EMPTY", "");
  // Inside longer text, results stay text. An unset variable without a default becomes empty, and
  // : uses its default only when the variable is unset, so VQ_EMPTY:/x gives nothing. Malformed or
  // unclosed references are copied as written; for example, $${VQ_ONE}} becomes $, 1, }.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"${VQ_HOST:localhost}:${VQ_PORT:80}", "localhost:80"},
      {"${VQ_HOST:-localhost}:${VQ_PORT:-80}", "localhost:80"},
      {"${VQ_HOST:-.}/data", "./data"},
      {"${VQ_EMPTY:-/x}/t.db", "/x/t.db"},
      {"${VQ_EMPTY:/x}/t.db", "/t.db"},
      {"n=${VQ_ONE}", "n=1"},
      {"${VQ_ONE}${VQ_ONE}", "11"},
      {"a${VQ_HOST}b", "ab"},
      {"${}", "${}"},
      {"$${VQ_ONE}}", "$1}"},
      {"${VQ_ONE", "${VQ_ONE"},
      {"${}${VQ_ONE}", "${}1"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub(c.text), Value(c.expected)) << c.text;
}

// A variable the configuration files take a value from is kept from child
// processes from then on, whichever way a file names it; one the system reads
// itself is not.
TEST(ConfigSubstitution, ReferencedVariablesBecomeSecrets) {
  using vq_infra::process::is_secret_setting;
  // None of these is secret before it is referenced.
  const char* names[] = {"VQ_REF_WHOLE", "VQ_REF_SHELL", "VQ_REF_DEFAULT", "VQ_REF_MODELS"};
  for (const char* name : names) EXPECT_FALSE(is_secret_setting(name)) << name;
  sub("${VQ_REF_WHOLE}");
  sub("x${VQ_REF_SHELL:-d}");
  sub("${ VQ_REF_DEFAULT : d }");
  // A reference through the LLM config's own substitution counts too.
  vq_core::llm::config::substitute_env_references("api_key: ${VQ_REF_MODELS:\"\"}\n");
  sub("${HOME}/data");
  for (const char* name : names) EXPECT_TRUE(is_secret_setting(name)) << name;
  // HOME was referenced above, yet it is not made secret.
  EXPECT_FALSE(is_secret_setting("HOME"));
}

TEST(ConfigSubstitution, UnsetVariablesAreLoggedByPlace) {
  vq_test::ScopedEnv env;
  env.unset("VQ_NOPE");
  LogCapture capture;
  // An unset whole-value reference logs at debug and an embedded one at warn, each quoting the
  // reference as written.
  sub("${ VQ_NOPE }");
  sub("x${VQ_NOPE}");
  EXPECT_EQ(capture.messages(Level::Debug),
            std::vector<std::string>{"Environment variable ${ VQ_NOPE } not found"});
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>{"Environment variable ${VQ_NOPE} not found"});
}

TEST(ConfigSubstitution, KeysAndTaggedValuesAreLeftAlone) {
  vq_test::ScopedEnv env;
  env.set("VQ_K", "v");
  const Value document = parse_yaml(
                             "${VQ_K}: ${VQ_K}\n"
                             "tagged: !secret ${VQ_K}\n"
                             "list: ['${VQ_K}', 1, ~]\n")
                             .value();
  const Value expected = parse_yaml(
                             "${VQ_K}: v\n"
                             "tagged: !secret ${VQ_K}\n"
                             "list: [v, 1, ~]\n")
                             .value();
  // Mapping keys and tagged values keep the reference; plain strings in sequences are substituted,
  // and other scalars are left as they are.
  EXPECT_EQ(loader::substitute_env_vars(document), expected);
}

// Reading -----------------------------------------------------------------

TEST(ConfigYaml, PlainScalarsAreTypedByYaml12) {
  // Plain scalars follow YAML 1.2: yes and off stay text, and the forms True, FALSE and NULL are
  // recognised. Hex, octal and binary are integers, and a too-large integer becomes a double.
  // !!str forces text, and any other tag wraps its value in Tagged.
  struct Case {
    const char* yaml;
    Value expected;
  } cases[] = {
      {"yes", Value("yes")},
      {"off", Value("off")},
      {"True", Value(true)},
      {"FALSE", Value(false)},
      {"~", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"'5'", Value("5")},
      {"\"true\"", Value("true")},
      {"42", Value(std::uint64_t{42})},
      {"-42", Value(std::int64_t{-42})},
      {"0x1F", Value(std::uint64_t{31})},
      {"0o17", Value(std::uint64_t{15})},
      {"0b101", Value(std::uint64_t{5})},
      {"99999999999999999999", Value(1e20)},
      {"1.5", Value(1.5)},
      {"-1e3", Value(-1000.0)},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"1.2.3", Value("1.2.3")},
      {"!!str 5", Value("5")},
      {"!secret x", Value(Tagged{"!secret", std::make_shared<const Value>("x")})},
  };
  for (const auto& c : cases) {
    // Each fragment is the value of key v so it parses as a whole document.
    auto parsed = parse_yaml(std::string("v: ") + c.yaml);
    ASSERT_TRUE(parsed) << c.yaml << ": " << parsed.error();
    EXPECT_EQ(*parsed->get("v"), c.expected) << c.yaml;
  }
}

TEST(ConfigYaml, ValueAccessorsAreStrictAboutKinds) {
  // Accessors answer only for their own kind: quoted true is not a bool, a bool is not text, and
  // -1 and 1.0 are not unsigned, though as_number widens -1.
  const Value doc = parse_yaml("t: 'true'\nb: true\nn: -1\nu: 7\nf: 1.0\ntag: !x 5\n").value();
  EXPECT_FALSE(doc.get("t")->as_bool());
  EXPECT_EQ(doc.get("b")->as_bool(), true);
  EXPECT_FALSE(doc.get("b")->as_text());
  EXPECT_FALSE(doc.get("n")->as_uint());
  EXPECT_EQ(doc.get("n")->as_number(), -1.0);
  EXPECT_EQ(doc.get("u")->as_uint(), 7u);
  EXPECT_FALSE(doc.get("f")->as_uint());
  EXPECT_FALSE(doc.get("u")->as_text());
  EXPECT_EQ(doc.get("tag")->as_uint(), 5u);  // tags are looked through
}

TEST(ConfigGetValue, WalksMappingsByDottedKeys) {
  vq_test::ScopedConfigDocument document(
      "a:\n  b: 1\n  c: {d: x}\n"
      "s:\n  - b: 1\n"
      "'': root-empty\n"
      "'0': zero\n"
      "t: !wrap\n  b: 2\n"
      "n: {1: one}\n");
  // Keys split at dots, and each part names a text key of a mapping. Sequences are not indexed, an
  // empty key reaches the root's '' entry, and empty parts from a trailing or doubled dot find
  // nothing. Tags are looked through, and integer keys never match.
  struct Case {
    const char* key;
    std::optional<Value> expected;
  } cases[] = {
      {"a.b", Value(std::uint64_t{1})},
      {"a.c.d", Value("x")},
      {"a.c", parse_yaml("d: x").value()},
      {"s.0.b", std::nullopt},  // sequences cannot be indexed
      {"s.b", std::nullopt},
      {"", Value("root-empty")},
      {"0", Value("zero")},
      {"a.", std::nullopt},
      {"a..b", std::nullopt},
      {"a.b.c", std::nullopt},
      {"t.b", Value(std::uint64_t{2})},
      {"n.1", std::nullopt},  // the key is the integer 1, not text
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_value(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace vq_core::config
