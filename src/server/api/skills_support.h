#pragma once
// What the skills endpoints share: the {"detail"} error answer, the
// local-mode switch, the project named by `X-Project-Path`, the client of
// the remote skill service, and the one check of every name that the
// endpoints join to a folder path.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json/json.h"
#include "server/http/message.h"
#include "server/services/shared.h"

namespace vq_server::api::skills {

// Status with the JSON body {"detail": message}.
http::Response error_response(unsigned status, std::string_view message);

// `VELQUIN_LOCAL_MODE` is "true" in any letter case; read at every call.
bool is_local_mode();

// The project folder named by `X-Project-Path` (percent-decoded). Outside
// the projects base only when `use_direct_project_path` is set (else 403).
std::expected<std::filesystem::path, http::Response> project_path_from_header(const http::Headers& headers,
                                                                              const ProjectPathState& state);
// `X-Project-Name`, percent-decoded; nothing when missing or not visible ASCII.
std::optional<std::string> project_name_from_header(const http::Headers& headers);

// `REMOTE_AGENT_URL` as set, else the gateway's base address without "/v1".
std::optional<std::string> remote_base_url();

using RemoteResult = std::expected<vq_infra::json::Json, http::Response>;
// One call of the remote skill service's `action` with a client of its own;
// the service's JSON answer, or the error answer to pass on.
boost::asio::awaitable<RemoteResult> remote_post(std::string action, vq_infra::json::Json body);
boost::asio::awaitable<RemoteResult> remote_get(std::string action,
                                                std::vector<std::pair<std::string, std::string>> query);

// ---- names joined to folder paths ----

// How a name is joined: which values it may not take.
enum class NameRule {
  Plain,         // one folder name: not empty, ".", ".."; no "/", "\" or NUL
  ProjectSkill,  // Plain, and not "global" (a project's `.skills/global` holds its global skills)
  UserId,        // Plain, and not "global" or "market" (folders of the skills root)
  EntryPath,     // a relative file path ("/" and "\" both separate), no ".." and no root
};

// Nothing when `value` may be joined; else the 400 {"detail"} refusal naming `field`.
std::optional<http::Response> refuse_name(std::string_view field, std::string_view value, NameRule rule);

// `root` joined with `parts` (each already checked), refused with 400 unless
// the path, symlinks resolved, still lies inside `root`. The joined path is
// given as written, so a link at its end is acted on as the link.
std::expected<std::filesystem::path, http::Response> join_inside(const std::filesystem::path& root,
                                                                 std::initializer_list<std::string_view> parts);

}  // namespace vq_server::api::skills
