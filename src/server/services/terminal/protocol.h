#pragma once
// The messages of the terminal WebSocket: one JSON text per frame, an object
// {"type": tag, "data": ...}. Clients send init, input and resize; the server
// sends output, status, error and session_exit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "infra/json/reader.h"

namespace vq_server::services::terminal {

struct InitData {
  static constexpr std::string_view json_name = "InitData";
  std::string workspace_path;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> human_user_id;
  static InitData read_json(vq_infra::json::RecordReader& r);
  bool operator==(const InitData&) const = default;
};

struct ResizeData {
  static constexpr std::string_view json_name = "ResizeData";
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static ResizeData read_json(vq_infra::json::RecordReader& r);
  bool operator==(const ResizeData&) const = default;
};

struct StatusData {
  static constexpr std::string_view json_name = "StatusData";
  std::string session_id;
  std::string workspace_path;
  std::uint32_t pid = 0;
  std::string status;
  static StatusData read_json(vq_infra::json::RecordReader& r);
  bool operator==(const StatusData&) const = default;
};

struct ErrorData {
  static constexpr std::string_view json_name = "ErrorData";
  std::string error_code;
  std::string message;
  static ErrorData read_json(vq_infra::json::RecordReader& r);
  bool operator==(const ErrorData&) const = default;
};

struct ExitData {
  static constexpr std::string_view json_name = "ExitData";
  std::string session_id;
  std::int32_t exit_code = 0;
  std::string message;
  static ExitData read_json(vq_infra::json::RecordReader& r);
  bool operator==(const ExitData&) const = default;
};

// The text-carrying kinds, kept apart by type.
struct InputText {
  std::string text;
  bool operator==(const InputText&) const = default;
};
struct OutputText {
  std::string text;
  bool operator==(const OutputText&) const = default;
};

// In declared order: init, input, resize, output, status, error, session_exit.
using TerminalMessage = std::variant<InitData, InputText, ResizeData, OutputText, StatusData, ErrorData, ExitData>;

// One frame's text as a message, or a one-line description of why not
// (naming the failure and where in the text it was noticed).
std::expected<TerminalMessage, std::string> parse_message(std::string_view text);
// The compact JSON text of a message.
std::string serialize_message(const TerminalMessage& message);

}  // namespace vq_server::services::terminal
