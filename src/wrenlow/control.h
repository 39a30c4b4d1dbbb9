#pragma once
// The control protocol's envelope: request ids, the request objects the
// client sends, and the answers it gives to the program's requests.
#include <optional>
#include <string>
#include <variant>

#include "wrenlow/hooks.h"
#include "wrenlow/json.h"
#include "wrenlow/permissions.h"

namespace wrenlow {

struct SDKControlInterruptRequest {
  std::string subtype = "interrupt";
};
struct SDKControlInitializeRequest {
  std::string subtype = "initialize";
  std::optional<Json> hooks;
};
struct SDKControlSetPermissionModeRequest {
  std::string subtype = "set_permission_mode";
  std::string mode;
};
struct SDKControlSetModelRequest {
  std::string subtype = "set_model";
  std::optional<std::string> model;
};
struct SDKControlMcpMessageRequest {
  std::string subtype = "mcp_message";
  std::string server_name;
  Json message;
};
struct SDKControlRewindFilesRequest {
  std::string subtype = "rewind_files";
  std::string user_message_id;
};

using SDKControlRequest =
    std::variant<SDKControlInterruptRequest, SDKControlPermissionRequest, SDKControlInitializeRequest,
                 SDKControlSetPermissionModeRequest, SDKControlSetModelRequest, SDKHookCallbackRequest,
                 SDKControlMcpMessageRequest, SDKControlRewindFilesRequest>;

// {"type": tag, then the record's members}.
Json control_request_to_value(const SDKControlRequest& request);

// prefix + counter + "_" + 32 lower-case hex digits of a random v4 UUID.
std::string make_request_id(std::string_view prefix, std::uint64_t counter);

// The answers to the program's control requests.
Json success_answer(const Json& request_id, Json payload);
Json error_answer(const Json& request_id, const std::string& error);

}  // namespace wrenlow
