#pragma once
// The embedded trigger system's shared object: the trigger database's pool
// and store, the event publisher, the optional read-only message database
// and the resolved settings. Built once at start-up in local mode.
#include "infra/sqlite/pool.h"
#include "trigger/config.h"
#include "trigger/event_publisher.h"
#include "trigger/storage.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vq_trigger {

struct TriggerManager {
  TriggerSettings settings;
  std::shared_ptr<storage::TriggerStorage> storage;
  std::shared_ptr<EventPublisher> publisher;
  std::optional<vq_infra::sqlite::Pool> message_db;  // read-only, at most 2 connections

  // Opens the database (creating its folder), creates the tables, opens the
  // message database when configured, fails the executions a restart
  // interrupted. The error text is what start-up reports.
  static std::expected<std::shared_ptr<TriggerManager>, std::string> create(TriggerSettings settings);
};

// The base address of this server for the engine's agent runs:
// TRIGGER_BASE_URL, else "http://localhost:{port}".
std::string trigger_base_url(std::uint16_t port);

}  // namespace vq_trigger
