#pragma once
// Copying or moving a file or folder between projects. Both paths must lie
// inside the projects base; sources are measured first (500 MiB at most) and
// build, cache and environment folders below the source are left out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/json/json.h"

namespace vq_server::services::projects {

struct CrossProjectFailure {
  unsigned status;
  std::string message;
};

struct CrossProjectOrder {
  std::filesystem::path base;
  std::string source;
  std::string target;
  bool overwrite = false;
  bool move = false;
  std::string user_id;
};

inline constexpr std::uint64_t kCrossProjectSizeLimit = 524'288'000;

// Whether a name below the source is one of the 27 skipped folder names.
bool is_skipped_name(std::string_view name);

// The answer object (CrossProjectResponse) or the failure to answer with.
std::expected<vq_infra::json::Json, CrossProjectFailure> copy_or_move(const CrossProjectOrder& order);

}  // namespace vq_server::services::projects
