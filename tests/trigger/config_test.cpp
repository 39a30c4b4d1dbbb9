/*
 * Checks how trigger settings are resolved from the server configuration. It covers defaults when
 * the section is missing or incomplete, environment variables that override or disable values, and
 * how configured database paths are expanded. The resolve helper parses YAML text directly and
 * reads only its server_config section. The load helper goes through the real loader via
 * CONFIG_FILE and resets the loader's state before and after, so one test's file never leaks into
 * another.
 */
#include "trigger/config.h"

#include "core/config/loader.h"
#include "core/config/yaml.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using vq_trigger::TriggerServerConfig;
using vq_trigger::TriggerSettings;

namespace {

TriggerSettings resolve(const std::string& yaml) {
  auto value = vq_core::config::parse_yaml(yaml);
  EXPECT_TRUE(value.has_value());
  // With no server_config key the pointer is null, and the first test shows this resolves to the
  // defaults.
  const auto* section = value->get("server_config");
  return TriggerSettings::resolve(TriggerServerConfig::from_value(section));
}

// The settings as the server reads them: server.yaml found through
// CONFIG_FILE, loaded and substituted by the configuration loader.
TriggerSettings load(const std::string& yaml) {
  vq_test::TempDir dir;
  vq_test::ScopedEnv env;
  // TempDir and ScopedEnv end with this function, so the file and the variable exist only while
  // the settings are loaded and resolved.
  env.set("CONFIG_FILE", dir.write("server.yaml", yaml).string());
  vq_core::config::testing::reset();
  auto settings = TriggerSettings::resolve(TriggerServerConfig::load());
  vq_core::config::testing::reset();
  return settings;
}

}  // namespace

TEST(TriggerSettings, DefaultsFallbacksAndExpansion) {
  vq_test::ScopedEnv env;
  // Every variable the resolution reads is set or cleared explicitly so the host environment
  // cannot change the results.
  env.set("HOME", "/home/u").unset("TRIGGER_DB_PATH").unset("DEDIRUV_BASE_URL").unset("CODING_PROJECTS_BASE_PATH");
  env.unset("VQ_UNSET_VAR").set("VQ_DATA", "/data");

  auto none = resolve("other: 1\n");
  // Without the section or TRIGGER_DB_PATH, the database goes under the home folder taken from
  // HOME.
  EXPECT_EQ(none.db_path, "/home/u/.velquin/trigger.db");
  EXPECT_EQ(none.callback_url, std::nullopt);
  EXPECT_EQ(none.message_db_path, std::nullopt);

  // An api mapping without host falls the whole section back, sqlite path included.
  EXPECT_EQ(resolve("server_config:\n  api: {port: 1}\n  storage: {sqlite: {path: /x.db}}\n").db_path,
            "/home/u/.velquin/trigger.db");
  // A section without an api mapping also falls back whole, dropping agent_type; port 70000, above
  // the 65535 maximum, does the same.
  EXPECT_EQ(resolve("server_config:\n  storage: {sqlite: {}}\n  agent_config: {agent_type: a}\n").agent_type, std::nullopt);
  EXPECT_EQ(resolve("server_config:\n  api: {host: h, port: 70000, agent_url: u}\n  agent_config: {agent_type: a}\n").agent_type,
            std::nullopt);

  // The environment value takes precedence over the configured base URL, and its trailing slashes
  // are dropped before the hook path is appended.
  env.set("DEDIRUV_BASE_URL", "https://chat.example//");
  auto full = resolve(
      "server_config:\n  api: {host: h, port: 1, agent_url: u, dediruv_base_url: https://ignored}\n"
      "  agent_config: {workspace_base: /w, default_llm: m}\n  message_db: {path: /m.db}\n"
      "  trigger: {file_watch: {max_debounce_seconds: 2}}\n");
  EXPECT_EQ(full.callback_url, "https://chat.example/p1/scheduler/hook");
  EXPECT_EQ(full.workspace_base, "/w");
  EXPECT_EQ(full.default_model, "m");
  EXPECT_EQ(full.message_db_path, std::nullopt) << "message_db without enabled: true";
  // An empty variable does not fall back to the configured URL; it leaves no callback at all.
  env.set("DEDIRUV_BASE_URL", "");
  EXPECT_EQ(resolve("server_config:\n  api: {host: h, port: 1, agent_url: u, dediruv_base_url: https://x}\n").callback_url,
            std::nullopt);
  // TRIGGER_DB_PATH overrides the default path and is kept verbatim, so ":memory:" passes through
  // unchanged.
  env.set("TRIGGER_DB_PATH", ":memory:");
  EXPECT_EQ(resolve("other: 1\n").db_path, ":memory:");
}

TEST(TriggerSettings, DatabasePathsOfTheLoadedConfigurationKeepTheirMeaning) {
  vq_test::ScopedEnv env;
  env.set("HOME", "/home/u").unset("TRIGGER_DB_PATH").unset("VQ_UNSET_VAR").set("VQ_DATA", "/data").set("VQ_EMPTY", "");
  const struct {
    const char* path;
    const char* expected;
  } paths[] = {
      {"~/t.db", "/home/u/t.db"},
      {"$VQ_DATA/t.db", "/data/t.db"},
      {"${VQ_DATA}/t.db", "/data/t.db"},
      {"${VQ_DATA:-/other}/t.db", "/data/t.db"},
      {"${VQ_UNSET_VAR:-/var/lib/vq}/t.db", "/var/lib/vq/t.db"},
      {"${VQ_EMPTY:-/var/lib/vq}/t.db", "/var/lib/vq/t.db"},  // a shell's ":-" passes over an empty value too
      {"${VQ_UNSET_VAR:/var/lib/vq}/t.db", "/var/lib/vq/t.db"},
      {"${VQ_UNSET_VAR:-~/data}/t.db", "~/data/t.db"},  // only a "~" written first is home
      // An unset variable without default keeps the text as written.
      {"tdb/${VQ_UNSET_VAR}.db", "tdb/${VQ_UNSET_VAR}.db"},
      {"${VQ_UNSET_VAR}", "${VQ_UNSET_VAR}"},
      {"$VQ_UNSET_VAR/${VQ_DATA}/t.db", "$VQ_UNSET_VAR/${VQ_DATA}/t.db"},
  };
  for (const auto& p : paths) {
    // Each path is written as both the sqlite path and the enabled message database path. Both
    // must expand alike, while the configured message path keeps the raw text.
    const auto settings = load(std::string("trigger_system:\n  server_config:\n    storage: {sqlite: {path: '") +
                               p.path + "'}}\n    message_db: {enabled: true, path: '" + p.path + "'}\n");
    EXPECT_EQ(settings.db_path, p.expected) << p.path;
    EXPECT_EQ(settings.message_db_path, p.expected) << p.path;
    EXPECT_EQ(settings.message_db_configured_path, std::optional<std::string>(p.path));
  }
}
