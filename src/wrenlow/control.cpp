/*
 * Turns the control protocol's records into JSON. Each request variant becomes one object tagged
 * by "type". Request ids join a caller's prefix and counter to a random suffix. The two answer
 * builders wrap a payload or an error text together with the id of the request they reply to.
 */
#include "wrenlow/control.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

namespace wrenlow {

// Each alternative sets its "type" tag first. The permission and hook-callback records then copy
// in every member of their own to_value(), while the others write their members by hand.
Json control_request_to_value(const SDKControlRequest& request) {
  Json out = Json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SDKControlInterruptRequest>) {
          out["type"] = "interrupt";
          out["subtype"] = r.subtype;
        } else if constexpr (std::is_same_v<T, SDKControlPermissionRequest>) {
          out["type"] = "can_use_tool";
          for (auto& [k, v] : r.to_value().items()) out[k] = v;
        } else if constexpr (std::is_same_v<T, SDKControlInitializeRequest>) {
          out["type"] = "initialize";
          out["subtype"] = r.subtype;
          // Optional members are written only when set, so an absent hooks or model leaves the key
          // out instead of sending null.
          if (r.hooks) out["hooks"] = *r.hooks;
        } else if constexpr (std::is_same_v<T, SDKControlSetPermissionModeRequest>) {
          out["type"] = "set_permission_mode";
          out["subtype"] = r.subtype;
          out["mode"] = r.mode;
        } else if constexpr (std::is_same_v<T, SDKControlSetModelRequest>) {
          out["type"] = "set_model";
          out["subtype"] = r.subtype;
          if (r.model) out["model"] = *r.model;
        } else if constexpr (std::is_same_v<T, SDKHookCallbackRequest>) {
          out["type"] = "hook_callback";
          for (auto& [k, v] : r.to_value().items()) out[k] = v;
        } else if constexpr (std::is_same_v<T, SDKControlMcpMessageRequest>) {
          out["type"] = "mcp_message";
          out["subtype"] = r.subtype;
          out["server_name"] = r.server_name;
          out["message"] = r.message;
        } else {
          out["type"] = "rewind_files";
          out["subtype"] = r.subtype;
          out["user_message_id"] = r.user_message_id;
        }
      },
      request);
  return out;
}

std::string make_request_id(std::string_view prefix, std::uint64_t counter) {
  // There is one generator per thread, so concurrent callers never share its state and need no
  // lock.
  thread_local boost::uuids::random_generator generate;
  std::string uuid = boost::uuids::to_string(generate());
  // The 36-character UUID text loses its four hyphens, leaving 32 hex digits; prefix "req_" with
  // counter 7 gives "req_7_" followed by them.
  std::erase(uuid, '-');
  return fmt::format("{}{}_{}", prefix, counter, uuid);
}

Json success_answer(const Json& request_id, Json payload) {
  Json out = Json::object();
  out["subtype"] = "success";
  // The id is echoed as the JSON value it arrived as, whatever its type.
  out["request_id"] = request_id;
  out["response"] = std::move(payload);
  return out;
}

Json error_answer(const Json& request_id, const std::string& error) {
  Json out = Json::object();
  out["subtype"] = "error";
  out["request_id"] = request_id;
  out["error"] = error;
  return out;
}

}  // namespace wrenlow
