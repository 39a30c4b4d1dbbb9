#pragma once
// Where the coding agent's prompt texts come from: the project's agent
// folder, agent templates downloaded from object storage when a profile file
// is missing, and the built-in guides (overridable with PROMPT_RECORDS_DIR).
#include <expected>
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

// How templates are fetched: HTTPS only (redirects too), at most
// `max_bytes`, within `timeout`; `ca_file` adds trusted authorities.
struct TemplateSource {
  std::string base_url;  // ends in "/velquin/prompts/coding_agent/"; empty: no downloads
  std::optional<std::string> ca_file;
  std::size_t max_bytes = 1024 * 1024;
  std::chrono::milliseconds timeout{10000};
};

// The template base URL for an object-storage origin ("https://host"): the
// content-delivery origin when VELQUIN_LOCAL_MODE is "true".
std::string agent_template_base_url(std::string_view storage_origin, std::string_view cdn_origin);

// Fetches one template into the file `dest` beneath `root` (written through
// a temporary file and renamed); success at once when `dest` already is a
// file. Errors: "HTTP {status reason}: {url}", the transport's text, or the
// file error.
std::expected<void, std::string> download_agent_template(const TemplateSource& source, const std::string& url,
                                                         const vq_infra::fs::Beneath& root,
                                                         const std::filesystem::path& dest);

// Fetches every agent file missing from the folder `agent_dir` beneath
// `root`, in parallel; a failed download leaves the file missing for the next
// prompt build.
void download_missing_agent_files(const TemplateSource& source, const vq_infra::fs::Beneath& root,
                                  const std::filesystem::path& agent_dir);

}  // namespace vq_agent_coding::prompter
