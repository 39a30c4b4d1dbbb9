#include "trigger/manager.h"

#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/debug_form.h"
#include "trigger/db.h"

#include <cstdlib>
#include <filesystem>

namespace vq_trigger {

namespace {

constexpr const char* kTarget = "vq_trigger::manager";

std::expected<vq_infra::sqlite::Pool, std::string> open_trigger_db(const std::string& path) {
  if (path != ":memory:") {
    const auto parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("failed to create " + parent.string() + ": " + ec.message());
  }
  // The path reaches SQLite as a file name, never spliced into a URL, so no
  // character of it can add connection options.
  // WAL commits without an fsync each: the engine commits on every burst of
  // file changes, and a crash of the process still loses nothing committed.
  // Checkpoints run beside the engine's writers, not inside one of their
  // commits.
  auto pool = vq_infra::sqlite::Pool::open(path, {.max_connections = 5,
                                                  .foreign_keys = false,
                                                  .sync_on_checkpoint_only = true,
                                                  .checkpoint_in_background = true});
  if (!pool) return std::unexpected(pool.error().message);
  auto created = pool->with([](SQLite::Database& db) { db::create_schema(db); });
  if (!created) return std::unexpected(created.error().message);
  return std::move(*pool);
}

}  // namespace

std::expected<std::shared_ptr<TriggerManager>, std::string> TriggerManager::create(TriggerSettings settings) {
  auto pool = open_trigger_db(settings.db_path);
  if (!pool) return std::unexpected(pool.error());

  auto manager = std::make_shared<TriggerManager>();
  if (settings.message_db_path) {
    auto message = vq_infra::sqlite::Pool::open(
        *settings.message_db_path,
        {.max_connections = 2, .read_only = true, .create_if_missing = false, .foreign_keys = false});
    if (message) {
      manager->message_db = std::move(*message);
    } else {
      VQ_WARN(kTarget, "TriggerManager: failed to open message_db '{}': {}",
              settings.message_db_configured_path.value_or(*settings.message_db_path), message.error().message);
    }
  }

  auto reset = pool->with([](SQLite::Database& db) { return db::reset_stale_executions(db); });
  if (!reset) {
    VQ_WARN(kTarget, "TriggerManager: failed to reset stale executions: {}", reset.error().message);
  } else if (*reset > 0) {
    VQ_INFO(kTarget, "Reset {} stale execution(s) to 'failed' on startup", *reset);
  }

  manager->storage = std::make_shared<storage::TriggerStorage>(std::move(*pool));
  manager->publisher = std::make_shared<EventPublisher>(manager->storage);
  VQ_INFO(kTarget, "TriggerManager initialized (db={}, workspace_base={}, message_db={}, callback_url={})",
          settings.db_path, vq_infra::text::debug_opt(settings.workspace_base), manager->message_db.has_value(),
          vq_infra::text::debug_opt(settings.callback_url));
  manager->settings = std::move(settings);
  return manager;
}

std::string trigger_base_url(std::uint16_t port) {
  if (const char* v = vq_infra::process::env_setting("TRIGGER_BASE_URL")) return v;
  return "http://localhost:" + std::to_string(port);
}

}  // namespace vq_trigger
