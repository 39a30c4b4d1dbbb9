#pragma once
// Settings of the conversation store: which repository, where it is, and the
// settings handed to the conversation cache.
#include <cstdint>
#include <string>
#include <string_view>

namespace vq_core::config::domains::conversation {

enum class CacheKind { Disabled, Memory, Redis };

struct CacheSettings {
  std::uint64_t ttl_secs = 600;
  std::uint64_t max_messages = 75;
  CacheKind kind = CacheKind::Memory;

  bool operator==(const CacheSettings&) const = default;
};

struct ConversationRepoConfig {
  std::string repository_type = "sqlite";  // lower-cased: sqlite, mysql or memory
  std::string sqlite_database_path = "~/.velquin/conversations/chat_conversations.db";
  std::string mysql_host = "localhost";
  std::uint16_t mysql_port = 3306;
  std::string mysql_database = "chat_conversations";
  std::string mysql_username;
  std::string mysql_password;
  CacheSettings cache;

  // The store's connection URL ("sqlite:///...", "mysql://...", or empty for
  // the in-memory store). The MySQL form holds the password: never log it as is.
  std::string database_url() const;
  // "sqlite:///" and the path, "~" expanded to the user's home folder.
  static std::string sqlite_url(std::string_view path);

  bool operator==(const ConversationRepoConfig&) const = default;
};

const ConversationRepoConfig& repository_config();
ConversationRepoConfig load_repository_config();

}  // namespace vq_core::config::domains::conversation
