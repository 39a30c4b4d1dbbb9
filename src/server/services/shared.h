#pragma once
// Finding a project's folder from the request headers.
#include "server/http/message.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace vq_server {

// State of the routers that work inside one project (files, git, search, comments).
struct ProjectPathState {
  std::filesystem::path base_path;
  std::uint64_t max_upload_mib = 100;
  std::uint64_t max_upload_bytes = 100ull * 1024 * 1024;
  bool use_direct_project_path = false;
};

}  // namespace vq_server

namespace vq_server::services::shared {

struct ResolveError {
  unsigned status;
  std::string message;
  http::Response to_response() const { return http::Response::text(status, message); }
};

using ResolveResult = std::expected<std::filesystem::path, ResolveError>;

// A header's first value when it is visible ASCII, blanks and tabs only.
std::optional<std::string> readable_header(const http::Headers& headers, std::string_view name);

ResolveResult resolve_project_dir(const http::Headers& headers, const ProjectPathState& state);
// With a project path from the request body, that path is used as given.
ResolveResult resolve_project_dir_with_path(const std::optional<std::string>& project_path,
                                            const http::Headers& headers,
                                            const ProjectPathState& state);

}  // namespace vq_server::services::shared
