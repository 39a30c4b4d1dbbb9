#pragma once
// Conversation items: the entries of a chat's history (user messages, tool
// result batches, planning decisions). Each renders itself as chat messages
// for the model and as JSON text for storage; history loading rebuilds them
// from that text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/result.h"
#include "infra/json/reader.h"

namespace vq_core::conversation {

using Json = nlohmann::ordered_json;
using Timestamp = tools::Timestamp;
using tools::ToolResult;

Timestamp now_utc();

// "%Y-%m-%dT%H:%M:%S.ffffff+00:00" (microseconds, cut, not rounded).
std::string timestamp_text(Timestamp t);
// Any RFC 3339 date-time, converted to UTC.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// A text of at most 1000 bytes, else its first and last 475 bytes around
// "...(N chars omitted)..."; cuts fall on character boundaries.
std::string middle_cut(std::string_view text);

struct ToolCall {
  std::string tool_name;
  Json parameters = Json::object();  // key order not significant
  std::string call_id;
  Timestamp timestamp = now_utc();

  Json to_json_value() const;
  // Missing keys take defaults; a repeated key, a non-string timestamp or a
  // value that is not an object is an error. A parsed Json has already lost
  // repeated keys: read stored text through the record reader to see them.
  static std::expected<ToolCall, std::string> from_json_value(const Json& value);

  static constexpr std::string_view json_name = "ToolCall";
  static ToolCall read_json(vq_infra::json::RecordReader& r);
};

// The full stored form of a tool result, read back.
std::expected<ToolResult, std::string> tool_result_from_json(const Json& value);

class ConversationItem {
 public:
  virtual ~ConversationItem() = default;
  // The item as model message(s): an object, or an array of objects.
  virtual Json to_chat_message() const = 0;
  // Compact JSON text with "type" last.
  virtual std::expected<std::string, std::string> to_json() const = 0;
  virtual std::string_view item_type() const = 0;
  virtual std::unique_ptr<ConversationItem> clone_item() const = 0;

  // Access to the concrete kind (the item's "as_any").
  template <typename T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }

  // to_chat_message() and its token count; items never change, so both are
  // worked out once and remembered (the message window asks on every call).
  const Json& rendered() const;
  std::uint32_t token_count() const;

 protected:
  ConversationItem() = default;
  ConversationItem(const ConversationItem&) {}
  ConversationItem& operator=(const ConversationItem&) { return *this; }

 private:
  mutable std::once_flag render_once_;
  mutable Json rendered_;
  mutable std::atomic<std::uint64_t> token_memo_{0};  // count + 1; 0 = not counted yet
};

class UserMessage final : public ConversationItem {
 public:
  std::string content;
  Timestamp timestamp = now_utc();
  bool starts_new_round = true;

  UserMessage() = default;
  UserMessage(std::string content, Timestamp timestamp, bool starts_new_round)
      : content(std::move(content)), timestamp(timestamp), starts_new_round(starts_new_round) {}

  Json to_chat_message() const override;
  std::expected<std::string, std::string> to_json() const override;
  std::string_view item_type() const override { return "UserMessage"; }
  std::unique_ptr<ConversationItem> clone_item() const override { return std::make_unique<UserMessage>(*this); }
};

class ToolExeResults final : public ConversationItem {
 public:
  std::vector<ToolResult> results;
  std::vector<ToolCall> tool_calls;
  std::optional<Json> execution_summary;
  Timestamp timestamp = now_utc();
  bool use_native_tool_calls = false;

  Json to_chat_message() const override;
  std::expected<std::string, std::string> to_json() const override;
  std::string_view item_type() const override { return "ToolExeResults"; }
  std::unique_ptr<ConversationItem> clone_item() const override { return std::make_unique<ToolExeResults>(*this); }
};

class PlanningDecision final : public ConversationItem {
 public:
  std::string reasoning;
  double confidence = 0.5;
  std::string status;
  std::string display_to_user;
  Json structure_to_user = Json::object();
  std::vector<Json> todo_list;
  std::optional<std::string> raw_response;
  std::string strategy;
  std::string approach_description;
  std::vector<ToolCall> tool_calls;
  bool enable_parallel = false;
  double risk_level = 0;
  double estimated_cost = 0;
  std::optional<Json> task_summary;
  std::optional<Json> parse_error_details;
  std::string plan_id = new_plan_id();
  std::string task_description;
  Timestamp timestamp = now_utc();
  bool use_native_tool_calls = false;

  // A random version 4 UUID in lower-case hyphenated form.
  static std::string new_plan_id();

  Json to_chat_message() const override;
  std::expected<std::string, std::string> to_json() const override;
  std::string_view item_type() const override { return "PlanningDecision"; }
  std::unique_ptr<ConversationItem> clone_item() const override {
    return std::make_unique<PlanningDecision>(*this);
  }
};

}  // namespace vq_core::conversation
