/*
 * Turns the conversation.* settings into a ConversationRepoConfig and the connection URL the
 * conversation store opens. load_repository_config reads each key over the struct's defaults and
 * lower-cases the type. repository_config keeps that first load for the rest of the process.
 */
#include "core/config/domains/conversation.h"

#include <algorithm>
#include <optional>

#include "core/config/domains/read.h"
#include "infra/fs/home.h"
#include "infra/log/log.h"

namespace vq_core::config::domains::conversation {

std::string ConversationRepoConfig::sqlite_url(std::string_view path) {
  std::string expanded = vq_infra::fs::expand_tilde(path, vq_infra::fs::HomeRule::Variable);
  std::ranges::replace(expanded, '\\', '/');
  return "sqlite:///" + expanded;
}

std::string ConversationRepoConfig::database_url() const {
  // Type matches are exact. Because load_repository_config lower-cases the type, a configured
  // "MySQL" still matches here.
  if (repository_type == "mysql") {
    return "mysql://" + mysql_username + ":" + mysql_password + "@" + mysql_host + ":" +
           std::to_string(mysql_port) + "/" + mysql_database;
  }
  if (repository_type == "memory") return "";
  // Any other type, including an empty one, logs a warning and falls back to the SQLite URL.
  if (repository_type != "sqlite") {
    VQ_WARN("vq_core::config::domains::conversation", "Unknown repository type: {}, using SQLite",
            repository_type);
  }
  return sqlite_url(sqlite_database_path);
}

ConversationRepoConfig load_repository_config() {
  ConversationRepoConfig config;
  read_text("conversation.repository.type", config.repository_type);
  std::ranges::transform(config.repository_type, config.repository_type.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  read_text("conversation.repository.sqlite.database_path", config.sqlite_database_path);
  read_text("conversation.repository.mysql.host", config.mysql_host);
  read_uint("conversation.repository.mysql.port", config.mysql_port);
  read_text("conversation.repository.mysql.database", config.mysql_database);
  read_text("conversation.repository.mysql.username", config.mysql_username);
  read_text("conversation.repository.mysql.password", config.mysql_password);
  // ttl is the only cache setting read, so max_messages and kind always keep their defaults.
  read_uint("conversation.cache.ttl", config.cache.ttl_secs);
  return config;
}

const ConversationRepoConfig& repository_config() { return computed_once<load_repository_config>(); }

}  // namespace vq_core::config::domains::conversation
