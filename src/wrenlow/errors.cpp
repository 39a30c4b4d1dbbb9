/*
 * Builds SdkError values through named factories and renders them in two text forms. Each factory
 * fixes a Kind and fills the shared slots by position: text_ takes the first string argument,
 * detail_ the second, and number_ the timeout seconds or the exit code. display() gives the
 * sentence callers see, and debug() gives the kind's name with its quoted fields. Both switches
 * read back the slots that the matching factory wrote, so changing a factory's slot use means
 * changing both renderers.
 */
#include "wrenlow/errors.h"

#include <fmt/format.h>

namespace wrenlow {

using K = SdkError::Kind;

SdkError SdkError::cli_not_found(std::string p) { return {K::CliNotFound, std::move(p)}; }
SdkError SdkError::connection_error(std::string t) { return {K::ConnectionError, std::move(t)}; }
SdkError SdkError::process_error(std::string e) { return {K::ProcessError, std::move(e)}; }
SdkError SdkError::message_parse_error(std::string error, std::string raw) {
  return {K::MessageParseError, std::move(error), std::move(raw)};
}
SdkError SdkError::json_error(std::string e) { return {K::JsonError, std::move(e)}; }
SdkError SdkError::cli_json_decode_error(std::string line, std::string original) {
  return {K::CliJsonDecodeError, std::move(line), std::move(original)};
}
SdkError SdkError::transport_error(std::string t) { return {K::TransportError, std::move(t)}; }
SdkError SdkError::timeout(std::uint64_t seconds) {
  // The seconds are stored as int64 in number_, the only slot Timeout uses; display and debug fall
  // back to 0 if it is empty.
  return {K::Timeout, {}, {}, static_cast<std::int64_t>(seconds)};
}
SdkError SdkError::session_not_found(std::string t) { return {K::SessionNotFound, std::move(t)}; }
SdkError SdkError::config_error(std::string t) { return {K::ConfigError, std::move(t)}; }
SdkError SdkError::control_request_error(std::string t) {
  return {K::ControlRequestError, std::move(t)};
}
SdkError SdkError::unexpected_response(std::string expected, std::string actual) {
  return {K::UnexpectedResponse, std::move(expected), std::move(actual)};
}
SdkError SdkError::cli_error(std::string message, std::optional<std::string> code) {
  // This is read before `code` is consumed below. value_or("") stores an empty string when the
  // code is absent, so has_detail_ is the only thing that separates a missing code from an empty
  // one.
  bool has = code.has_value();
  return {K::CliError, std::move(message), code.value_or(""), std::nullopt, has};
}
SdkError SdkError::channel_send_error() { return {K::ChannelSendError}; }
SdkError SdkError::channel_closed() { return {K::ChannelClosed}; }
SdkError SdkError::invalid_state(std::string m) { return {K::InvalidState, std::move(m)}; }
SdkError SdkError::process_exited(std::optional<std::int32_t> code) {
  // The exit code is widened to int64. An absent code stays nullopt, which display and debug
  // render as None.
  return {K::ProcessExited, {}, {},
          code ? std::optional<std::int64_t>(*code) : std::nullopt};
}
SdkError SdkError::unexpected_stream_end() { return {K::UnexpectedStreamEnd}; }
SdkError SdkError::not_supported(std::string f) { return {K::NotSupported, std::move(f)}; }

// Switches over every Kind; the trailing empty return is reached only if kind_ holds a value
// outside the enum.
std::string SdkError::display() const {
  switch (kind_) {
    case K::CliNotFound:
      // For this kind text_ carries the searched paths, which are appended after a blank line.
      return "Claude CLI not found. Install with: npm install -g @anthropic-ai/claude-code"
             "\n\nSearched in:\n" + text_;
    case K::ConnectionError: return "Failed to connect to Claude CLI: " + text_;
    case K::ProcessError: return "Process error: " + text_;
    case K::MessageParseError:
      return "Failed to parse message: " + text_ + "\nRaw message: " + detail_;
    case K::JsonError: return "JSON error: " + text_;
    case K::CliJsonDecodeError: return "Failed to decode JSON from CLI output: " + text_;
    case K::TransportError: return "Transport error: " + text_;
    case K::Timeout:
      return fmt::format("Timeout waiting for response after {} seconds", number_.value_or(0));
    case K::SessionNotFound: return "Session not found: " + text_;
    case K::ConfigError: return "Invalid configuration: " + text_;
    case K::ControlRequestError: return "Control request failed: " + text_;
    case K::UnexpectedResponse:
      return "Unexpected response type: expected " + text_ + ", got " + detail_;
    case K::CliError: return "Claude CLI error: " + text_;
    case K::ChannelSendError: return "Failed to send message through channel";
    case K::ChannelClosed: return "Channel closed unexpectedly";
    case K::InvalidState: return "Invalid state: " + text_;
    case K::ProcessExited:
      // Example: process_exited(1) renders "...with code Some(1)", and
      // process_exited(std::nullopt) renders "...with code None".
      return number_ ? fmt::format("Claude process exited unexpectedly with code Some({})", *number_)
                     : std::string("Claude process exited unexpectedly with code None");
    case K::UnexpectedStreamEnd: return "Stream ended unexpectedly";
    case K::NotSupported: return "Feature not supported: " + text_;
  }
  return {};
}

std::string SdkError::debug() const {
  // fmt's debug specifier quotes the string and escapes special characters, so a value a"b prints
  // as "a\"b".
  auto q = [](const std::string& s) { return fmt::format("{:?}", s); };
  switch (kind_) {
    case K::CliNotFound: return "CliNotFound { searched_paths: " + q(text_) + " }";
    case K::ConnectionError: return "ConnectionError(" + q(text_) + ")";
    case K::ProcessError: return "ProcessError(" + q(text_) + ")";
    case K::MessageParseError:
      return "MessageParseError { error: " + q(text_) + ", raw: " + q(detail_) + " }";
    case K::JsonError: return "JsonError(" + q(text_) + ")";
    case K::CliJsonDecodeError:
      return "CliJsonDecodeError { line: " + q(text_) + ", original_error: " + q(detail_) + " }";
    case K::TransportError: return "TransportError(" + q(text_) + ")";
    // The doubled braces are fmt escapes for literal braces, giving "Timeout { seconds: 30 }" for
    // 30.
    case K::Timeout: return fmt::format("Timeout {{ seconds: {} }}", number_.value_or(0));
    case K::SessionNotFound: return "SessionNotFound(" + q(text_) + ")";
    case K::ConfigError: return "ConfigError(" + q(text_) + ")";
    case K::ControlRequestError: return "ControlRequestError(" + q(text_) + ")";
    case K::UnexpectedResponse:
      return "UnexpectedResponse { expected: " + q(text_) + ", actual: " + q(detail_) + " }";
    case K::CliError:
      return "CliError { message: " + q(text_) +
             ", code: " + (has_detail_ ? "Some(" + q(detail_) + ")" : std::string("None")) + " }";
    case K::ChannelSendError: return "ChannelSendError";
    case K::ChannelClosed: return "ChannelClosed";
    case K::InvalidState: return "InvalidState { message: " + q(text_) + " }";
    case K::ProcessExited:
      return number_ ? fmt::format("ProcessExited {{ code: Some({}) }}", *number_)
                     : std::string("ProcessExited { code: None }");
    case K::UnexpectedStreamEnd: return "UnexpectedStreamEnd";
    case K::NotSupported: return "NotSupported { feature: " + q(text_) + " }";
  }
  return {};
}

}  // namespace wrenlow
