/*
 * Checks the configuration domain loaders against YAML documents. Each test installs a document as
 * the process-wide configuration with ScopedConfigDocument, calls the domain load functions and
 * compares the fields they fill. The cases cover the defaults of an empty document, values of the
 * wrong kind, how the conversation database URL is built, which server providers are accepted, and
 * whether the committed default file says the same as the built-in defaults. ScopedEnv sets and
 * restores environment variables for the cases that depend on them.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/config_document.h"
#include "core/config/domains/conversation.h"
#include "core/config/domains/server_llm.h"
#include "core/config/domains/services.h"
#include "infra/log/capture.h"
#include "support/scoped_env.h"

#include <tuple>
#include "test_paths.h"

namespace vq_core::config::domains {
namespace {

// Home folder from the password database, independent of HOME, which is what the URL falls back to
// once HOME is unset.
std::string home() { return ::getpwuid(::getuid())->pw_dir; }

TEST(ConfigDomains, EmptyDocumentGivesEveryDefault) {
  vq_test::ScopedConfigDocument document("");
  vq_test::ScopedEnv env;
  // A fixed HOME makes the expanded default SQLite path comparable as a literal.
  env.set("HOME", "/home/of-this-server");
  const auto conversation = conversation::load_repository_config();
  EXPECT_EQ(conversation.repository_type, "sqlite");
  EXPECT_EQ(conversation.mysql_port, 3306);
  EXPECT_EQ(conversation.mysql_database, "chat_conversations");
  EXPECT_EQ(conversation.cache.ttl_secs, 600u);
  EXPECT_EQ(conversation.cache.max_messages, 75u);
  EXPECT_EQ(conversation.cache.kind, conversation::CacheKind::Memory);
  EXPECT_EQ(conversation.database_url(),
            "sqlite:////home/of-this-server/.velquin/conversations/chat_conversations.db");
  // The same loaded config now gives a different URL, so database_url reads HOME each time it is
  // called.
  env.unset("HOME");
  EXPECT_EQ(conversation.database_url(),
            "sqlite:///" + home() + "/.velquin/conversations/chat_conversations.db");

  EXPECT_EQ(trigger_system::load().api_base_url, "http://localhost:8091");
  EXPECT_EQ(agent_delegator::load().api_base_url, "");
  EXPECT_TRUE(server_llm::load().empty());

  const auto ws = websocket::load();
  EXPECT_FALSE(ws.enabled);
  EXPECT_TRUE(ws.server_url.starts_with("wss://"));
  EXPECT_TRUE(ws.server_url.ends_with("/agent-ws"));
  EXPECT_EQ(ws.client_id_env_var, "VQBOT_DEVICE_ID");
  EXPECT_EQ(ws.heartbeat_interval_secs, 30u);
  EXPECT_EQ(ws.max_reconnect_delay_secs, 300u);
  EXPECT_TRUE(ws.ssl_verify && ws.enable_application_ping);

  const auto requests = llm_request_logging::load();
  EXPECT_TRUE(requests.enabled);
  EXPECT_EQ(requests.backend, "sqlite");
  EXPECT_EQ(requests.sqlite_database_path, "~/.velquin/llm_logs.db");
  EXPECT_EQ(requests.mysql_database, "llm_logs");
  EXPECT_EQ(requests.mysql_max_connections, 10u);
}

// Values of the wrong kind fall back: the quoted port, the integer host, a negative ttl and the
// quoted enabled all keep their defaults.
TEST(ConfigDomains, IllTypedValuesKeepDefaultsAndWideIntegersKeepLowBits) {
  vq_test::ScopedConfigDocument document(
      "conversation:\n"
      "  repository:\n"
      "    mysql: {port: '3307', host: 5}\n"
      "  cache: {ttl: -1}\n"
      "websocket: {enabled: 'true', ssl_verify: no, heartbeat_interval_secs: 7}\n"
      "llm_request_logging:\n"
      "  enabled: false\n"
      "  mysql: {port: 70000, max_connections: 4294967297}\n");
  const auto conversation = conversation::load_repository_config();
  EXPECT_EQ(conversation.mysql_port, 3306);
  EXPECT_EQ(conversation.mysql_host, "localhost");
  EXPECT_EQ(conversation.cache.ttl_secs, 600u);
  const auto ws = websocket::load();
  EXPECT_FALSE(ws.enabled);
  EXPECT_TRUE(ws.ssl_verify);  // the word no is text in YAML 1.2
  EXPECT_EQ(ws.heartbeat_interval_secs, 7u);
  const auto requests = llm_request_logging::load();
  EXPECT_FALSE(requests.enabled);
  // Wide integers keep their low bits: 70000 - 65536 = 4464 for the port, and 4294967297 -
  // 4294967296 = 1 for max_connections.
  EXPECT_EQ(requests.mysql_port, 4464);
  EXPECT_EQ(requests.mysql_max_connections, 1u);
}

// The type is matched without regard to case, and the MySQL password goes into the URL as written.
// memory has no URL, and an unknown type falls back to SQLite with one warning. ~bob is not
// expanded, backslashes after ~ become slashes, and ~ alone is the home folder.
TEST(ConfigDomains, ConversationDatabaseUrl) {
  struct Case {
    const char* yaml;
    std::string expected;
    bool warns;
  } cases[] = {
      {"conversation: {repository: {type: MySQL, mysql: {host: db, port: 3307, database: c, "
       "username: u, password: 'p@ss:/w'}}}",
       "mysql://u:p@ss:/w@db:3307/c", false},
      {"conversation: {repository: {type: memory}}", "", false},
      {"conversation: {repository: {type: postgres, sqlite: {database_path: data/x.db}}}",
       "sqlite:///data/x.db", true},
      {"conversation: {repository: {sqlite: {database_path: '~bob/x.db'}}}", "sqlite:///~bob/x.db",
       false},
      {"conversation: {repository: {sqlite: {database_path: '~\\a\\b.db'}}}",
       "sqlite:///" + home() + "/a/b.db", false},
      {"conversation: {repository: {sqlite: {database_path: '~'}}}", "sqlite:///" + home(), false},
  };
  for (const auto& c : cases) {
    vq_test::ScopedConfigDocument document(c.yaml);
    vq_infra::log::LogCapture capture;
    EXPECT_EQ(conversation::load_repository_config().database_url(), c.expected) << c.yaml;
    EXPECT_EQ(capture.messages(vq_infra::log::Level::Warn).size(), c.warns ? 1u : 0u) << c.yaml;
  }
  // The fallback warning's exact text is checked on its own.
  vq_test::ScopedConfigDocument document("conversation: {repository: {type: postgres}}");
  vq_infra::log::LogCapture capture;
  conversation::load_repository_config().database_url();
  EXPECT_EQ(capture.messages(vq_infra::log::Level::Warn),
            std::vector<std::string>{"Unknown repository type: postgres, using SQLite"});
}

// Only providers whose key is text, whose enabled is the boolean true and whose model has a
// non-empty name are kept: full, minimal and negative_temp.
TEST(ConfigDomains, ServerProvidersNeedEnabledAndAModelName) {
  vq_test::ScopedConfigDocument document(
      "llm_providers:\n"
      "  full:\n"
      "    enabled: true\n"
      "    is_default: true\n"
      "    auth: {api_key: k, access_key: a, secret_key: s, api_base: 'http://x'}\n"
      "    model:\n"
      "      name: m1\n"
      "      capabilities: {streaming: true}\n"
      "      parameters: {temperature: 1, max_tokens: 8192}\n"
      "  minimal: {enabled: true, model: {name: m2}}\n"
      "  negative_temp: {enabled: true, model: {name: m3, parameters: {temperature: -2}}}\n"
      "  no_model: {enabled: true}\n"
      "  empty_name: {enabled: true, model: {name: ''}}\n"
      "  disabled: {enabled: false, model: {name: m}}\n"
      "  text_enabled: {enabled: 'true', model: {name: m}}\n"
      "  missing_enabled: {model: {name: m}}\n"
      "  not_a_mapping: 5\n"
      "  7: {enabled: true, model: {name: numeric-key}}\n");
  const auto providers = server_llm::load();
  ASSERT_EQ(providers.size(), 3u);
  const auto& full = providers.at("full");
  EXPECT_TRUE(full.is_default);
  EXPECT_EQ(full.api_key, "k");
  EXPECT_EQ(full.access_key, "a");
  EXPECT_EQ(full.secret_key, "s");
  EXPECT_EQ(full.api_base, "http://x");
  EXPECT_EQ(full.model_name, "m1");
  EXPECT_TRUE(full.streaming);
  EXPECT_DOUBLE_EQ(full.temperature, 1.0);
  EXPECT_EQ(full.max_tokens, 8192u);
  const auto& minimal = providers.at("minimal");
  EXPECT_FALSE(minimal.is_default || minimal.streaming);
  // Unset parameters default to temperature 0.7 and 4000 max tokens, and a negative temperature is
  // kept as written.
  EXPECT_DOUBLE_EQ(minimal.temperature, 0.7);
  EXPECT_EQ(minimal.max_tokens, 4000u);
  EXPECT_DOUBLE_EQ(providers.at("negative_temp").temperature, -2.0);
}

}  // namespace
}  // namespace vq_core::config::domains

namespace vq_core::config::domains {
namespace {

// The committed default configuration must say what the built-in defaults say.
TEST(ConfigDomains, CommittedDefaultFileMatchesTheBuiltInDefaults) {
  // CONFIG_FILE points the loader at the committed file, which is loaded as a document without
  // being installed.
  vq_test::ScopedEnv env;
  env.set("CONFIG_FILE", VQ_SOURCE_DIR "/chat_ai/config/server.yaml");
  auto committed = loader::load_global_config();
  ASSERT_TRUE(committed) << committed.error().text();

  vq_test::ScopedConfigDocument empty("");
  const auto defaults = std::make_tuple(conversation::load_repository_config(), trigger_system::load(),
                                        agent_delegator::load(), websocket::load(),
                                        llm_request_logging::load(), server_llm::load());
  // The committed document replaces the empty one for the second read; the empty document's scope
  // still resets the configuration when the test ends.
  testing::set_document(*committed);
  EXPECT_EQ(std::make_tuple(conversation::load_repository_config(), trigger_system::load(),
                            agent_delegator::load(), websocket::load(), llm_request_logging::load(),
                            server_llm::load()),
            defaults);
}

}  // namespace
}  // namespace vq_core::config::domains
