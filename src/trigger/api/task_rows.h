#pragma once
// Writing a scheduled task's rows: the action configuration of its task row
// and one trigger with its rule. Shared by task creation, the heartbeat task
// and the trigger endpoints; every function runs on a connection the caller
// holds, inside the caller's transaction.
#include "trigger/api/handlers.h"

#include <expected>

namespace vq_trigger::api {

// A request the handler refuses itself.
struct Refusal {
  unsigned status;
  std::string text;
};

// Adds "additionalParams"."preferred_llm_model" when a default model is set
// and the object has none.
void apply_default_model(Json& agent_config, const OptText& default_model);

// Writes one trigger and its rule (active when `task_status` is "active").
// Gives the trigger id, a refusal for a value the trigger cannot have, or
// throws on a database failure.
std::expected<std::string, Refusal> create_trigger(storage::Store& store, const TriggerSettings& settings,
                                                   const TriggerConfig& config, const std::string& orvik_task_id,
                                                   const std::string& task_id, const std::string& task_status,
                                                   const OptText& coding_project_id);

// The first `n` Unicode characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// At most `n` bytes of UTF-8 text, cut before a character that would not fit.
std::string first_bytes(std::string_view text, std::size_t n);

// The stored config of a schedule trigger.
Json schedule_config(const TriggerConfig& c, const Json& timezone);
// The stored config of a file-watch trigger; `task_id` (null: left out) only at creation.
Json file_watch_config(const TriggerConfig& c, const std::vector<std::string>& resolved, const Json& task_id);
// The stored config of an event trigger.
Json event_config(const TriggerConfig& c);

}  // namespace vq_trigger::api
