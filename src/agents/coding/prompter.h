#pragma once
// The coding agent's prompter: its system prompt is assembled on every
// planning cycle from the project's agent profile files, built-in guides,
// the project's skills and a description of the user's machine and dates.
#include "agents/coding/profile_downloads.h"
#include "agents/coding/prompt_files.h"
#include "core/planners/prompter.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_agent_coding::prompter {

struct CodingPrompterSettings {
  // Where missing agent profile files come from ("…/velquin/prompts/coding_agent/";
  // empty: nowhere), and the server's downloads (none: nothing is fetched).
  std::string template_base_url;
  std::shared_ptr<ProfileDownloads> downloads;
  // The product's public web domain and two of its subdomains, named in the
  // share-link guidance of the prompt.
  std::string share_domain = "velquin.ai";
  std::string share_subdomain_a = "www.velquin.ai";
  std::string share_subdomain_b = "app.velquin.ai";
};

class CodingAgentPrompter final : public vq_core::planners::Prompter {
 public:
  // `os` and `os_version`: VELQUIN_USER_OS when set and not empty, else the
  // running system's.
  CodingAgentPrompter(std::string workspace, CodingPrompterSettings settings,
                      std::shared_ptr<const vq_core::planners::AgentClientConfig> context,
                      vq_core::tools::ToolRegistry tool_registry,
                      std::shared_ptr<const vq_core::llm::LLMRegistry> llm_registry);

  const vq_core::planners::AgentClientConfig& context() const override { return *context_; }
  const vq_core::tools::ToolRegistry& tool_registry() const override { return tool_registry_; }
  const vq_core::llm::LLMRegistry& llm_registry() const override { return *llm_registry_; }
  std::string_view type_name() const override { return "vq_agent_coding::prompter::CodingAgentPrompter"; }

  boost::asio::awaitable<std::string> build_system_prompt(std::vector<std::string> tools,
                                                          std::string strategy) const override;
  std::optional<std::string> suggested_model() const override;

  // The whole system prompt from what the project holds now (nothing is
  // downloaded); never fails. Blocks on file reads.
  std::string generate_system_prompt() const;
  // Every "{agent_dir}" replaced by the agent folder's path.
  std::string substitute_agent_dir(std::string_view text) const;

  const std::filesystem::path& agent_dir() const { return agent_dir_; }
  const std::string& os() const { return os_; }
  const std::string& os_version() const { return os_version_; }

 protected:
  std::string budget_model(const std::optional<vq_core::planners::Json>& request_context) const override;

 private:
  std::string environment_block(bool ask_mode) const;
  std::string execution_environment_block() const;
  // The workspace opened as the root every project file is reached beneath
  // (none when it cannot be opened), its agent folder made, and the profile
  // files missing from it.
  struct PreparedFolder {
    std::shared_ptr<const vq_infra::fs::Beneath> project;
    std::vector<std::string> missing;
    std::optional<std::string> prompt;
  };
  PreparedFolder open_agent_folder() const;
  std::string assemble(const vq_infra::fs::Beneath* project) const;
  std::string skills_section(const vq_infra::fs::Beneath& project) const;

  std::string workspace_;
  std::filesystem::path agent_dir_;
  std::string os_;
  std::string os_version_;
  CodingPrompterSettings settings_;
  std::shared_ptr<const vq_core::planners::AgentClientConfig> context_;
  vq_core::tools::ToolRegistry tool_registry_;
  std::shared_ptr<const vq_core::llm::LLMRegistry> llm_registry_;
};

// "Some(N)" or "None", as the prompt's log lines show an optional length.
std::string optional_length(const std::optional<std::string>& text);

}  // namespace vq_agent_coding::prompter
