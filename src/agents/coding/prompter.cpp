/*
 * Builds the coding agent's system prompt from the project's agent folder, the built-in guides,
 * the request's settings and the host environment. build_system_prompt runs all file work through
 * vq_infra::blocking. First, open_agent_folder makes sure the workspace and its agent folder exist
 * and lists the profile files that are not regular files. Then assemble reads the profile files
 * beneath the opened project root, loads the guides and joins every non-empty section with blank
 * lines. When files are missing and a downloader is configured, the prompt is assembled only after
 * fetch_missing has finished. The OS name is fixed at construction and selects the platform advice
 * in the execution block, which is included only in local mode.
 */
#include "agents/coding/prompter.h"

#include "agents/coding/skills.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/platform/system_info.h"
#include "infra/process/secret_settings.h"
#include "infra/process/which.h"

#include <date/tz.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

namespace vq_agent_coding::prompter {
namespace {

namespace fs = std::filesystem;
using vq_core::planners::Json;
// Log target used by every message in this file.
constexpr const char* kTarget = "vq_agent_coding::prompter";
// Path of the agent folder relative to the project root, used for Beneath reads and for downloads.
// agent_dir_ holds the same folder as a workspace path, for the text shown to the model.
constexpr const char* kAgentFolder = ".velquin/.agent";

// Last-resort AGENTS.md text, passed to load_prompt_file as the fallback when neither the project,
// the override directory nor the built-in table provides one.
constexpr std::string_view kDefaultAgents =
    "# Velquin\n\nYou are Velquin, an AI coding assistant. Be helpful, precise, and follow best practices.";

// An unset setting reads as an empty string, so callers check for emptiness rather than presence.
std::string env_text(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  return value ? value : "";
}

std::string lower(std::string text) {
  // Each byte is cast to unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The comparison ignores case, so "TRUE" and "True" also turn local mode on; any other value, or
// no value, leaves it off.
bool local_mode() { return lower(env_text("VELQUIN_LOCAL_MODE")) == "true"; }

// The separator goes only between parts. For example, {"a","","b"} joined with "\n" gives
// "a\n\nb", so an empty part produces a blank line; the blocks below rely on this for spacing.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// "2026-12-12 Saturday" in the zone; a name the time-zone database does not
// know gives the UTC date (the name itself is still shown as given).
std::pair<std::string, std::string> date_in_zone(const std::string& zone_name) {
  // The current time is floored to whole seconds; only its date and weekday are formatted.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  try {
    // locate_zone throws for a zone name the database does not know, and that case lands in the
    // catch below.
    auto zoned = date::make_zoned(date::locate_zone(zone_name), now);
    return {date::format("%Y-%m-%d", zoned), date::format("%A", zoned)};
  } catch (const std::exception&) {
    // Formatting the system_clock time directly gives the UTC date and weekday.
    return {date::format("%Y-%m-%d", now), date::format("%A", now)};
  }
}

// Tells the model which Python it will find. python3 is tried first and plain python second; when
// neither is on PATH, the result is a single bullet saying so.
std::string python_lines() {
  auto found = vq_infra::process::which("python3");
  if (!found) found = vq_infra::process::which("python");
  if (!found) return "- No Python detected in PATH";
  std::string path = found->string();
  // An interpreter path containing .velquin/provisions counts as the dedicated provisioned
  // interpreter and gets wording that tells the model to use pip3 directly. Any other path is
  // reported as a system Python.
  if (path.find(".velquin/provisions") != std::string::npos) {
    return fmt::format(
        "- Velquin dedicated Python is available at {} (already in PATH, highest priority)\n- Use `python3` and `pip3` "
        "directly — they resolve to the Velquin Python by default",
        path);
  }
  return fmt::format("- System Python available at {}", path);
}

// Usage notes for a skill list in which no skill is auto-loaded.
constexpr std::string_view kSkillsUsage =
    "USAGE:\n- When a task relates to any skill above, call the `skill_manager` tool to get detailed instructions\n- "
    "Skills contain project-specific guidelines, conventions, or workflows\n- Load skill BEFORE starting work on related "
    "tasks\n- You can load supplementary files within a skill using the `file` parameter";
// Variant used when at least one skill is auto-loaded; its single {} receives the comma-joined
// names of those skills. Because it is a string_view rather than a literal, it is formatted
// through fmt::runtime.
constexpr std::string_view kSkillsUsageAutoLoaded =
    "USAGE:\n- Skills marked *(auto-loaded)* are already loaded below — do NOT call `skill_manager` for them ({})\n- "
    "For other skills, call the `skill_manager` tool to get detailed instructions\n- Skills contain project-specific "
    "guidelines, conventions, or workflows\n- Load skill BEFORE starting work on related tasks\n- You can load "
    "supplementary files within a skill using the `file` parameter";

// Appended at the very end when the request came from a trigger. It tells the model to carry out
// the task and not to schedule new ones.
constexpr std::string_view kScheduledTask =
    "<SCHEDULED_TASK_EXECUTION>\nThis is a SCHEDULED TASK EXECUTION — not a new user request.\nA scheduled task has "
    "been triggered and you must EXECUTE it now.\nRules:\n- DO NOT create, schedule, or plan any new tasks.\n- DO NOT "
    "call schedule_task or any scheduling tool.\n- DIRECTLY perform the action described by user and respond with the "
    "result.\n- Your FINAL reply will be sent directly to the user as the task notification. Make sure it is complete, "
    "informative, and fulfills the task requirements (e.g., includes the requested data, summary, or actionable "
    "information). Do NOT end with vague statements — deliver the actual result the user expects.\n"
    "</SCHEDULED_TASK_EXECUTION>";

// Appended at the very end when the request came from a discussion mention. The final reply is
// posted to the thread.
constexpr std::string_view kDiscussion =
    "<FROM_DISCUSSION>\nThis request originated from a Discussion @-mention.\nYou were mentioned in a discussion "
    "thread and must respond to the topic.\n\n## Response Delivery\nYour final text response will be automatically "
    "delivered to the discussion thread.\nMake sure your last message is complete, informative, and directly addresses "
    "the discussion topic.\n\n## Workflow\n1. **Execute**: Perform the requested work.\n2. **Respond**: Provide your "
    "results or response as your final message.\n\n## Rules\n- DO NOT create, schedule, or plan any new tasks.\n- DO "
    "NOT call schedule_task or any scheduling tool.\n- Keep your response concise and actionable.\n</FROM_DISCUSSION>";

}  // namespace

// Logs a section's size without its content: "Some(1234)" for a 1234-byte text, "None" when the
// section is absent.
std::string optional_length(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", text->size()) : std::string("None");
}

// agent_dir_ is built from workspace_ after workspace_ has been moved in. This relies on the
// member declaration order placing workspace_ before agent_dir_, so that workspace_ is initialised
// first.
CodingAgentPrompter::CodingAgentPrompter(std::string workspace, CodingPrompterSettings settings,
                                         std::shared_ptr<const vq_core::planners::AgentClientConfig> context,
                                         vq_core::tools::ToolRegistry tool_registry,
                                         std::shared_ptr<const vq_core::llm::LLMRegistry> llm_registry)
    : workspace_(std::move(workspace)),
      agent_dir_(fs::path(workspace_) / ".velquin" / ".agent"),
      settings_(std::move(settings)),
      context_(std::move(context)),
      tool_registry_(std::move(tool_registry)),
      llm_registry_(std::move(llm_registry)) {
  // A non-empty VELQUIN_USER_OS skips detection and fills both os_ and os_version_ with the same
  // text. os_ must equal "macOS" or "Windows" exactly to get those platform hints; any other value
  // gets the Unix defaults.
  if (auto user_os = env_text("VELQUIN_USER_OS"); !user_os.empty()) {
    os_ = os_version_ = user_os;
    VQ_INFO(kTarget, "Using OS from VELQUIN_USER_OS: {}", user_os);
  } else {
    // Detection supplies a separate name, used for branching, and a version, used in the OS line
    // of the prompt.
    auto running = vq_infra::platform::running_os();
    os_ = running.name;
    os_version_ = running.version;
    VQ_INFO(kTarget, "Detected runtime OS: {}", os_version_);
  }
}

std::optional<std::string> CodingAgentPrompter::suggested_model() const {
  // An empty preferred model counts as none, so the caller falls back to model selection.
  if (context_->preferred_model && !context_->preferred_model->empty()) return context_->preferred_model;
  return std::nullopt;
}

std::string CodingAgentPrompter::budget_model(const std::optional<Json>& request_context) const {
  // The configured model wins; otherwise select_model chooses one from the request context.
  if (auto model = suggested_model()) return *model;
  return select_model(request_context);
}

boost::asio::awaitable<std::string> CodingAgentPrompter::build_system_prompt(std::vector<std::string>,
                                                                             std::string) const {
  // File reads stay off the agent's thread. Missing profile files are
  // fetched in between, waited for a bounded time; a project that has them
  // all is read and assembled in one go.
  auto prepare = [this] {
    PreparedFolder folder = open_agent_folder();
    // Assembly happens in this first pass when nothing is missing or no downloader is set. A
    // workspace that fails to open leaves the missing list empty, so its prompt is assembled with
    // no project.
    if (folder.missing.empty() || !settings_.downloads) folder.prompt = assemble(folder.project.get());
    return folder;
  };
  PreparedFolder folder = co_await vq_infra::blocking(std::move(prepare));
  // A finished prompt returns here without a second blocking hop.
  if (folder.prompt) co_return std::move(*folder.prompt);
  // The missing names are moved into the downloader, which fetches them beneath the same project
  // root, into kAgentFolder, from the configured template base URL.
  co_await settings_.downloads->fetch_missing(folder.project, kAgentFolder, settings_.template_base_url,
                                              std::move(folder.missing));
  // The project handle is moved into the second job, so the root stays open until assembly has
  // read the fetched files.
  auto build = [this, project = std::move(folder.project)] { return assemble(project.get()); };
  co_return co_await vq_infra::blocking(std::move(build));
}

// Replaces every {agent_dir} with agent_dir_. The search resumes in the input after each
// placeholder, so a path that itself contains the placeholder text is not expanded again. For
// example, "x{agent_dir}/M" with a folder of /w/.velquin/.agent becomes "x/w/.velquin/.agent/M".
std::string CodingAgentPrompter::substitute_agent_dir(std::string_view text) const {
  const std::string dir = agent_dir_.string();
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find("{agent_dir}", pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(dir);
    // 11 is the length of "{agent_dir}"; changing the placeholder's spelling requires changing
    // this number with it.
    pos = hit + 11;
  }
  out.append(text.substr(pos));
  return out;
}

// Picks the shell, path style, package manager and a system-level OCR install hint from os_. Any
// name other than "macOS" or "Windows" gets the Linux values.
std::string CodingAgentPrompter::execution_environment_block() const {
  std::string shell, path_format, package_manager, ocr_hint;
  if (os_ == "macOS") {
    shell = "bash/zsh (default: zsh)";
    path_format = "Unix format: /Users/username/...";
    package_manager = "Homebrew (brew)";
    ocr_hint = "`brew install tesseract`";
  } else if (os_ == "Windows") {
    shell = "PowerShell, cmd, or WSL bash";
    path_format = "Windows: C:\\Users\\... or Unix (WSL): /home/username/...";
    package_manager = "Chocolatey (choco) or winget";
    ocr_hint = "`choco install tesseract` or `winget install tesseract`";
  } else {
    shell = "bash/zsh";
    path_format = "Unix format: /home/username/...";
    package_manager = "apt (Debian/Ubuntu) or yum (RHEL/CentOS)";
    ocr_hint = "`sudo apt-get install -y tesseract-ocr`";
  }
  // The leading empty part puts a blank line before the PYTHON ENVIRONMENT heading. ocr_hint is
  // the only platform-dependent value in this list.
  std::string python = join(
      {"", "PYTHON ENVIRONMENT:", python_lines(),
       "- Always use `pip3 install <pkg>` first (installs to Velquin Python's site-packages, shared across all projects)",
       "- Do NOT create per-project venvs for package installation — the Velquin Python is the shared environment",
       "- If pip fails (especially for packages with native/C dependencies like OCR, image processing, scientific "
       "computing):",
       "  1. Try `uv pip install <pkg>` (installs to Velquin Python, shared across projects)",
       "  2. Try `conda install -c conda-forge <pkg>` — NOTE: conda uses its own isolated environment, packages "
       "installed via conda are NOT available in Velquin Python. Use conda env's python to run scripts when using "
       "conda-installed packages.",
       fmt::format("  3. Last resort: install system-level deps (e.g. {}), then retry pip", ocr_hint),
       "- Common packages that benefit from uv/conda: paddleocr, pytesseract, easyocr, opencv-python, scipy, torch, "
       "detectron2",
       "- When import fails, read the traceback to find the actual broken dependency, then `pip3 install --upgrade "
       "<dep>`. Do NOT abandon the package for unrelated alternatives (e.g. don't `brew install` something else)."},
      "\n");
  // The block starts and ends with a newline, so it can be concatenated directly between the ask
  // notice and the next heading.
  return fmt::format(
      "\nEXECUTION ENVIRONMENT:\n- Platform: {}\n- Shell: {}\n- Path format: {}\n- Package manager: {}\n- Commands "
      "execute directly on user's local machine\n\nSOFTWARE INSTALLATION STRATEGY:\n- Detect available tools BEFORE "
      "installing: which <tool>, python3 -c \"import <pkg>\"\n- Prefer already-installed tools; install only as last "
      "resort\n{}\n",
      os_, shell, path_format, package_manager, python);
}

// ask_mode adds a read-only notice. Local mode decides both the file-access wording and whether
// the execution block is included.
std::string CodingAgentPrompter::environment_block(bool ask_mode) const {
  const bool local = local_mode();
  std::string workspace_line =
      local ? fmt::format("The user's active workspace root: {}\nYou can access and modify any files on the user's "
                          "system (not restricted to workspace).",
                          workspace_)
            : fmt::format("The user's active workspace root: {}\nYou are not allowed to access files not in active "
                          "workspaces. You may only read/write to the files in the workspaces listed above.",
                          workspace_);
  // The user's zone comes from the request's additional text and defaults to UTC; the server zone
  // is the host's own. An unknown name in either falls back to the UTC date but is still shown as
  // given.
  std::string user_zone = context_->additional_text("timezone").value_or("UTC");
  std::string server_zone = vq_infra::platform::current_time_zone();
  auto [server_date, server_day] = date_in_zone(server_zone);
  auto [user_date, user_day] = date_in_zone(user_zone);
  // The ask notice ends with a newline and is joined in front of the execution block and the
  // FACTUAL INTEGRITY heading, all within a single joined part.
  std::string ask_line = ask_mode ? "**Operating Mode: ASK MODE (READ-ONLY)** - **CRITICAL**: You are STRICTLY "
                                    "PROHIBITED from making any file writes, edits, deletions, or modifications.\n"
                                  : "";
  std::string execution = local_mode() ? execution_environment_block() : "";
  // share_subdomain_b is used twice: once among the example hosts and once as the host of the
  // sample /raw URL.
  std::string share_bullet = fmt::format(
      "- URLs on {} or any of its subdomains (e.g. {}, {}) whose path matches the share link pattern `*/s/<id>` can be "
      "fetched in an agent-friendly plain-text form by appending `/raw` to the URL (e.g. "
      "`https://{}/en/s/abc123/raw`).",
      settings_.share_domain, settings_.share_subdomain_a, settings_.share_subdomain_b, settings_.share_subdomain_b);
  // After joining with newlines, the empty strings become blank lines between sections. When the
  // execution block is present, two extra newlines separate it from the FACTUAL INTEGRITY heading.
  return join({fmt::format("The user's OS version: {}.", os_version_), workspace_line,
               fmt::format("Server Date: {} {} ({})", server_date, server_day, server_zone),
               fmt::format("User Date: {} {} ({})", user_date, user_day, user_zone), "",
               ask_line + execution + (execution.empty() ? "" : "\n\n") + "FACTUAL INTEGRITY:",
               "- All content requiring facts must be verified through search",
               "- If uncertain about information, use search tools first",
               fmt::format("- Timestamps from terminal commands (e.g. `ls -al`, `git log`, `stat`) may include "
                           "timezone info or omit it. If timezone is present, convert to {} directly. If timezone is "
                           "absent, treat them as server local time ({}) and convert to {}.",
                           user_zone, server_zone, user_zone),
               "", "INTERNAL SHARE LINKS:", share_bullet,
               "- **IMPORTANT**: Use `curl` or similar network-request shell commands to fetch the share link content. "
               "Do NOT use `read_file` — it is designed for local files only.",
               "- If the `/raw` request fails, fall back to the original URL."},
              "\n");
}

CodingAgentPrompter::PreparedFolder CodingAgentPrompter::open_agent_folder() const {
  // The workspace itself is the request's checked folder; it may not exist
  // yet. The project's files are read and written beneath it: a link in it
  // (an imported repository may bring one) must not put another file of this
  // machine into the prompt, nor a download outside the project.
  PreparedFolder folder;
  std::error_code ec;
  // The error is ignored here; a workspace that cannot be used is caught by open_root below.
  fs::create_directories(workspace_, ec);
  auto root = vq_infra::fs::Beneath::open_root(workspace_);
  if (!root) {
    VQ_WARN(kTarget, "Failed to open workspace {}: {}", workspace_, root.error().message());
    // Returning with no project and an empty missing list makes the caller assemble without
    // project files and skip downloads.
    return folder;
  }
  folder.project = std::make_shared<const vq_infra::fs::Beneath>(std::move(*root));
  // The agent folder is created beneath the root, so a link along its path cannot place it
  // elsewhere. On failure the project stays set, but nothing is reported as missing, so no
  // download is attempted.
  if (auto ec = folder.project->create_directories(kAgentFolder)) {
    VQ_WARN(kTarget, "Failed to ensure agent directory: {}", ec.message());
    return folder;
  }
  // Names are checked in the order of agent_file_names. A name counts as missing when stat fails
  // or the entry is not a regular file, so a directory with that name is also listed for download.
  for (const auto& name : agent_file_names()) {
    auto st = folder.project->stat(fs::path(kAgentFolder) / name);
    if (!st || !S_ISREG(st->st_mode)) folder.missing.push_back(name);
  }
  return folder;
}

std::string CodingAgentPrompter::skills_section(const vq_infra::fs::Beneath& project) const {
  // Each skill file is read beneath the skills folder, which itself must be
  // a folder of the project (not a link).
  SkillCollection skills;
  // A skills folder that is absent, or that does not open as a folder, gives an empty collection
  // and therefore no section.
  if (auto root = project.open_folder(".velquin/.skills")) {
    // The global subfolder is scanned first, and only when it is a real directory; the skills
    // folder itself is scanned after it.
    if (auto global = root->stat("global"); global && S_ISDIR(global->st_mode)) discover_skills(*root, "global", skills);
    discover_skills(*root, "", skills);
  }
  // An empty result lets assemble's add step drop the section entirely.
  if (skills.empty()) return {};
  std::vector<std::string> lines, auto_loaded;
  // Each skill becomes one bullet. Auto-loaded skills are tagged, and their names are collected
  // for the usage note.
  for (const auto& [name, skill] : skills) {
    if (skill.auto_load) {
      lines.push_back(fmt::format("- **{}**: {} *(auto-loaded)*", name, skill.description));
      auto_loaded.push_back(name);
    } else {
      lines.push_back(fmt::format("- **{}**: {}", name, skill.description));
    }
  }
  std::string usage = auto_loaded.empty() ? std::string(kSkillsUsage)
                                          : fmt::format(fmt::runtime(kSkillsUsageAutoLoaded), join(auto_loaded, ", "));
  return join({"<user_skills>", "USER-DEFINED SKILLS:",
               "The following skills are available in this workspace. Use the `skill_manager` tool",
               "to load detailed instructions when handling tasks related to these domains.", "", "AVAILABLE SKILLS:",
               join(lines, "\n\n"), "", usage, "", "EXAMPLE:",
               "Call skill_manager with action=\"load\", skill_name=\"<skill-name>\" to load the skill's instructions.",
               "</user_skills>"},
              "\n");
}

// Synchronous variant: it opens the folder and assembles at once, and never fetches missing files.
std::string CodingAgentPrompter::generate_system_prompt() const {
  return assemble(open_agent_folder().project.get());
}

// Builds the prompt in a fixed section order. project may be null, in which case every profile
// file and the skills section count as absent.
std::string CodingAgentPrompter::assemble(const vq_infra::fs::Beneath* project) const {
  // 1. Execution mode.
  const Json* mode_value = nullptr;
  if (auto it = context_->additional.find("execution_mode"); it != context_->additional.end()) mode_value = &it->second;
  // A missing or non-string execution_mode means code.
  std::string mode_text = mode_value && mode_value->is_string() ? mode_value->get<std::string>() : "code";
  VQ_INFO(kTarget, "Generating prompt: execution_mode={}", mode_text);
  bool ask_mode = mode_text == "ask";
  // Any value other than "ask" runs as code mode, with a warning for unknown values.
  if (!ask_mode && mode_text != "code") VQ_WARN(kTarget, "Unknown execution_mode '{}', falling back to 'code'", mode_text);
  if (ask_mode) VQ_DEBUG(kTarget, "[ASK MODE] Only read_only tools should be enabled");
  else VQ_DEBUG(kTarget, "[CODE MODE] All tools enabled");

  // 2. The agent folder was made (and its missing files fetched) before.
  // 3. and 4. Profile files.
  std::map<std::string, std::optional<std::string>> files;
  // Each profile file is read beneath the project root. A file that is unreadable, not UTF-8 or
  // blank becomes none.
  for (const char* name : {"AGENTS.md", "SOUL.md", "IDENTITY.md", "USER.md", "TOOLS.md", "MEMORY.md", "TEAMS.md"})
    files[name] = project ? read_text_or_log(*project, fs::path(kAgentFolder) / name) : std::nullopt;
  // The project's AGENTS.md wins. Otherwise the override directory or the built-in guide is used,
  // and kDefaultAgents is the last resort, so the dereference always has a value to read.
  std::string agents = files["AGENTS.md"] ? *files["AGENTS.md"] : *load_prompt_file("AGENTS.md", kDefaultAgents);
  // operator[] finds an existing key, because all seven names were inserted above.
  auto file_text = [&](const char* name) { return files[name].value_or(""); };

  // 5. Memory section.
  std::optional<std::string> memory;
  if (files["MEMORY.md"]) {
    std::vector<std::string> lines;
    std::string_view text = *files["MEMORY.md"];
    std::size_t pos = 0;
    while (lines.size() < 200) {
      auto end = text.find('\n', pos);
      // Each line is taken without its newline; the last line runs to the end of the text.
      lines.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    // Both the header and the memory lines pass through substitute_agent_dir, so a {agent_dir}
    // written inside MEMORY.md is expanded as well.
    memory = substitute_agent_dir(
        fmt::format("As you answer the user's questions, you can use the following context:  \n# MEMORYmd\nContents of "
                    "{}/MEMORY.md (user's auto-memory, persists across conversations):\n",
                    agent_dir_.string()) +
        join(lines, "\n"));
  }
  VQ_INFO(kTarget, "memory_content: {}", optional_length(memory));

  // 6. and 7. Guides.
  auto auto_memory = load_prompt_file("AUTO_MEMORY.md");
  if (auto_memory) auto_memory = substitute_agent_dir(*auto_memory);
  VQ_INFO(kTarget, "auto_memory_content: {}", optional_length(auto_memory));
  auto teams_guide = load_prompt_file("HOW_TO_USE_TEAMS.md");
  if (teams_guide) teams_guide = substitute_agent_dir(*teams_guide);
  // The listening guide has no placeholder and is used unchanged.
  auto listening = load_prompt_file("LISTENING_MODE.md");

  // 9. to 11. Environment and context tail.
  std::string environment = environment_block(ask_mode);
  std::string user = file_text("USER.md");
  // USER.md, when present, comes before the environment block. The tail is always added to the
  // prompt.
  std::string tail = user.empty() ? "\n" + environment + "\n" : "\n" + user + "\n" + environment + "\n";

  // 13. and 14. Delivery and output format.
  std::string delivery = load_prompt_file("DELIVERY.md").value_or("");
  // When ENV contains ".cn" in any case, the labeling guide is appended. Trailing whitespace is
  // trimmed first so that exactly one blank line separates the two guides.
  if (lower(env_text("ENV")).find(".cn") != std::string::npos) {
    if (auto labeling = load_prompt_file("AIGC_LABELING.md"); labeling && !labeling->empty()) {
      while (!delivery.empty() && std::isspace(static_cast<unsigned char>(delivery.back()))) delivery.pop_back();
      delivery += "\n\n" + *labeling;
    }
  }
  auto output_format = load_prompt_file("OUTPUT_FORMAT.md");

  // 15. Request origin.
  auto source = context_->extra_text("source");
  // A trigger source or a trigger app id marks a scheduled run. Because app_id is checked on its
  // own, a discussion source with the trigger app id appends both closing blocks.
  bool scheduled = source == "trigger" || context_->app_id == "trigger";
  bool discussion = source == "discussion";

  // 16. Assembly.
  std::vector<std::string> parts;
  // Absent or empty sections are skipped, so they leave no doubled blank lines.
  auto add = [&](const std::optional<std::string>& part) {
    if (part && !part->empty()) parts.push_back(*part);
  };
  // The agents text is added unconditionally and always comes first.
  parts.push_back(agents);
  add(file_text("SOUL.md"));
  add(file_text("IDENTITY.md"));
  add(file_text("TOOLS.md"));
  add(delivery);
  add(output_format);
  add(listening);
  add(auto_memory);
  add(teams_guide);
  // Skills are listed only when a project root is open.
  add(project ? skills_section(*project) : std::string());
  add(memory);
  add(file_text("TEAMS.md"));
  // The tail is added unconditionally, even when it holds nothing but newlines.
  parts.push_back(tail);
  // Origin instructions come last, after the environment block.
  if (scheduled) parts.emplace_back(kScheduledTask);
  if (discussion) parts.emplace_back(kDiscussion);
  // Sections are separated by one blank line.
  return join(parts, "\n\n");
}

}  // namespace vq_agent_coding::prompter
