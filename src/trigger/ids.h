#pragma once
// Identifiers and timestamps of the trigger database's rows.
#include <chrono>
#include <string>
#include <string_view>

namespace vq_trigger {

// 32 lower-case hexadecimal digits of a random version-4 UUID (no hyphens).
std::string uuid_hex();

// prefix + "_" + the first 16 digits of uuid_hex(): "bt_", "task_", "trig_",
// "rule_", "evt_", "exec_".
std::string generate_id(std::string_view prefix);

// "rule_manual_" + 12 digits: the run-now rule added when a task lacks one.
std::string manual_rule_id();

// "whk_" + 48 digits: one UUID's 32 digits followed by its first 16 again.
std::string webhook_token();

// Current UTC time as "%Y-%m-%dT%H:%M:%S.ffffff+00:00"; every created_at and
// updated_at of the trigger database has this form, so the texts sort in time order.
std::string now_timestamp();

// The same form for a given moment (change watermarks compare in it).
std::string timestamp_at(std::chrono::system_clock::time_point t);

// Current UTC time as "%Y-%m-%dT%H:%M:%S.mmmZ" (webhook event payloads).
std::string now_millis_z();

// A moment to the whole second as "%Y-%m-%dT%H:%M:%S.000Z" (schedule and
// file-watch event payloads).
std::string whole_seconds_z(std::chrono::system_clock::time_point t);

}  // namespace vq_trigger
