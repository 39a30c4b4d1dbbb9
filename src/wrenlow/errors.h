#pragma once
// The one error type of the Claude Code client. Every fallible operation of
// the client fails with an SdkError; callers outside see its display text.
#include <cstdint>
#include <optional>
#include <string>

namespace wrenlow {

class SdkError {
 public:
  enum class Kind {
    CliNotFound,
    ConnectionError,
    ProcessError,
    MessageParseError,
    JsonError,
    CliJsonDecodeError,
    TransportError,
    Timeout,
    SessionNotFound,
    ConfigError,
    ControlRequestError,
    UnexpectedResponse,
    CliError,
    ChannelSendError,
    ChannelClosed,
    InvalidState,
    ProcessExited,
    UnexpectedStreamEnd,
    NotSupported,
  };

  static SdkError cli_not_found(std::string searched_paths);
  static SdkError connection_error(std::string text);
  static SdkError process_error(std::string io_error);
  static SdkError message_parse_error(std::string error, std::string raw);
  static SdkError json_error(std::string json_error);
  static SdkError cli_json_decode_error(std::string line, std::string original_error);
  static SdkError transport_error(std::string text);
  static SdkError timeout(std::uint64_t seconds);
  static SdkError session_not_found(std::string text);
  static SdkError config_error(std::string text);
  static SdkError control_request_error(std::string text);
  static SdkError unexpected_response(std::string expected, std::string actual);
  static SdkError cli_error(std::string message, std::optional<std::string> code);
  static SdkError channel_send_error();
  static SdkError channel_closed();
  static SdkError invalid_state(std::string message);
  static SdkError process_exited(std::optional<std::int32_t> code);
  static SdkError unexpected_stream_end();
  static SdkError not_supported(std::string feature);

  Kind kind() const { return kind_; }
  // The first text field of the kind (the message, the error, the line...).
  const std::string& text() const { return text_; }
  // The second text field: `raw`, `original_error`, `actual` or `code`.
  const std::string& detail() const { return detail_; }
  std::optional<std::int64_t> number() const { return number_; }

  // The fixed text callers see.
  std::string display() const;
  // The diagnostic form: the kind's name, then its fields.
  std::string debug() const;

 private:
  SdkError(Kind kind, std::string text = {}, std::string detail = {},
           std::optional<std::int64_t> number = std::nullopt, bool has_detail = false)
      : kind_(kind), text_(std::move(text)), detail_(std::move(detail)), number_(number),
        has_detail_(has_detail) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::optional<std::int64_t> number_;
  bool has_detail_ = false;  // CliError: whether `code` is present
};

}  // namespace wrenlow
