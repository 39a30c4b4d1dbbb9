#pragma once
// Where the coding agent's prompt texts come from: the project's agent
// folder (its missing profile files are downloaded by profile_downloads.h),
// and the built-in guides (overridable with PROMPT_RECORDS_DIR).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/fs/beneath.h"

namespace vq_agent_coding::prompter {

// The agent profile files fetched when missing, in this order.
const std::vector<std::string>& agent_file_names();

// The file's UTF-8 text, trimmed; none when unreadable, not UTF-8 or blank.
std::optional<std::string> read_text_or_log(const std::filesystem::path& path);
// The same for the file `rel` beneath `root`; a link that leads out of the
// root reads as unreadable.
std::optional<std::string> read_text_or_log(const vq_infra::fs::Beneath& root, const std::filesystem::path& rel);

// PROMPT_RECORDS_DIR's file of that name, else the built-in guide, else
// `fallback` (with a warning); none when nothing is found.
std::optional<std::string> load_prompt_file(std::string_view name,
                                            std::optional<std::string_view> fallback = std::nullopt);

// The template base URL for an object-storage origin ("https://host"): the
// content-delivery origin when VELQUIN_LOCAL_MODE is "true".
std::string agent_template_base_url(std::string_view storage_origin, std::string_view cdn_origin);

}  // namespace vq_agent_coding::prompter
