/*
 * Serves one tool with three actions chosen by "action": loading a local skill's content,
 * searching the skill market, and enabling a market skill in the project. Loading works on a
 * shared registry guarded by an async mutex; the lock is taken in the coroutine and the file
 * reading runs on a blocking pool while it is held. When the first load ends in an execution error
 * mentioning "not found", the registry is rebuilt under the lock and the load is tried once more.
 * Search and download each send one HTTP request through call_service to the base URL from
 * skill_manager_settings; search filters the market list locally by a case-insensitive substring.
 */
#include "tools/skills/skill_manager.h"

#include "core/config/loader.h"
#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/fs/confine.h"
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "tools/utils/paths.h"
#include "infra/text/url_text.h"

#include <unicode/unistr.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq_tools::skills {
namespace {

namespace http = vq_infra::http_client;
namespace stdfs = std::filesystem;
using vq_core::tools::ToolError;
using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::skills";
constexpr const char* kGuideSkill = "velquin-skill-guide";
constexpr std::chrono::seconds kSearchTimeout{30};
constexpr std::chrono::seconds kDownloadTimeout{60};

// Only string values count; a missing key, a non-string value or non-object params all give
// nullopt.
std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-string action means "load".
std::string action_of(const Json& params) { return text_param(params, "action").value_or("load"); }

std::string lowered(const std::string& text) {
  std::string out;
  // ICU lowercases the full Unicode text, not only ASCII letters, so matching ignores case for
  // non-Latin names as well.
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

// An empty list reads as "none" in messages.
std::string joined(const std::vector<std::string>& names) {
  return names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "));
}

// Reads the whole file as raw bytes; an empty file gives "", while an open or read failure gives
// nullopt.
std::optional<std::string> read_text_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// An error result returned as a value with a separate display line, not an execution error.
ToolResult failed(const std::string& message, const std::string& display) {
  return ToolResult::make_error("", message).with_display(display);
}

std::string not_found(const vq_core::skills::SkillRegistry& registry, const std::string& skill) {
  return "Skill not found: '" + skill + "'. Available skills: " + joined(registry.skill_names());
}

// The three kinds of content load, run with the registry's lock held.
ToolOutcome load_info(const vq_core::skills::SkillRegistry& registry, const std::string& skill) {
  // An unknown skill here becomes an execution error, while load_file and load_main return error
  // results through failed().
  const auto* def = registry.get(skill);
  if (!def) return std::unexpected(ToolError{not_found(registry, skill)});
  return ToolResult::make_success("", def->to_json())
      .with_display(fmt::format("Skill '{}' info: {} supplementary file(s), {} script(s)", skill,
                                def->supplementary_files.size(), def->scripts.size()));
}

ToolOutcome load_file(const vq_core::skills::SkillRegistry& registry, const std::string& skill,
                      const std::string& file) {
  auto fail = [&](const std::string& message) {
    VQ_ERROR(kTarget, "Error loading supplementary file: {}", message);
    return failed(message, "File not found: " + message);
  };
  const auto* def = registry.get(skill);
  if (!def) return fail(not_found(registry, skill));
  // The file is read only from inside the skill's own folder.
  auto path = vq_infra::fs::confine(vq_tools::utils::normalize_path(def->path), file);
  // Fails when the requested file resolves outside the skill folder, as a name such as
  // "../other/x.md" would.
  if (!path) return fail("File '" + file + "' is outside skill '" + skill + "'");
  std::error_code ec;
  // An existence check that errors is treated like a missing file; the message lists the skill's
  // supplementary files.
  if (!stdfs::exists(*path, ec))
    return fail("File not found: '" + file + "' in skill '" + skill +
                "'. Available files: " + joined(def->supplementary_files));
  auto text = read_text_file(*path);
  if (!text) return fail("Failed to read '" + file + "' in skill '" + skill + "'");
  VQ_INFO(kTarget, "Loaded supplementary file: {}/{}", skill, file);
  return ToolResult::make_success("", Json(std::move(*text))).with_display("Loaded " + skill + "/" + file);
}

ToolOutcome load_main(const vq_core::skills::SkillRegistry& registry, const stdfs::path& skills_root,
                      const std::string& skill) {
  auto fail = [&](const std::string& message) {
    VQ_ERROR(kTarget, "Error loading skill {}: {}", skill, message);
    return failed(message, "Skill error: " + message);
  };
  const auto* def = registry.get(skill);
  if (!def) return fail(not_found(registry, skill));
  const stdfs::path path = def->path / def->main_file;
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return fail("Main file not found: " + path.string());
  // Read beneath the skills folder: a SKILL.md linked out of it (a project
  // may bring one) must not hand another file of this machine to the model.
  auto root = vq_infra::fs::Beneath::open_root(skills_root);
  // Each step passes on the error of the step before, so a failure to open the root, to make the
  // path relative to it or to read it all end in the same read failure.
  auto rel = root ? root->relative(path.string()) : std::unexpected(root.error());
  auto bytes = rel ? root->read_file(*rel) : std::unexpected(rel.error());
  if (!bytes) return fail("Failed to read " + path.string());
  std::optional<std::string> text = std::move(*bytes);
  VQ_INFO(kTarget, "Loaded skill content: {}", skill);
  // The text goes out with the runtime path block inserted by loaded_skill_text.
  return ToolResult::make_success("", Json(loaded_skill_text(*text, skill, def->path, skills_root)))
      .with_display("Loaded skill: " + skill);
}

// One request to the skill service with a client of its own. The answer's
// JSON, or the failure as a result (`failure` and `parse_failure` begin its
// display line) or as an execution error when no client could be made.
boost::asio::awaitable<std::expected<Json, ToolOutcome>> call_service(http::Request request,
                                                                      std::chrono::seconds timeout,
                                                                      const std::string& failure,
                                                                      const std::string& parse_failure) {
  auto client = http::HttpClient::create({.total_timeout = timeout});
  // No client is an execution error; every later failure is an error result whose display begins
  // with `failure` or `parse_failure`.
  if (!client) co_return std::unexpected(ToolOutcome(std::unexpected(ToolError{client.error().message})));
  // The URL is copied before the request is moved, for the status error message.
  const std::string address = request.url;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(failed(response.error().message, failure + ": " + response.error().message));
  const long status = response->status();
  if (status < 200 || status > 299) {
    const std::string code = fmt::format("{} {}", status, http::reason_phrase(status));
    // The message names the status and the URL, while the display shows only the status code and
    // its reason phrase.
    co_return std::unexpected(failed("HTTP " + code + ": " + address, failure + ": HTTP " + code));
  }
  auto text = co_await response->read_all();
  if (!text) co_return std::unexpected(failed(text.error().message, failure + ": " + text.error().message));
  auto parsed = vq_infra::json::parse(*text);
  if (!parsed) co_return std::unexpected(failed(parsed.error().message, parse_failure + ": " + parsed.error().message));
  co_return std::move(*parsed);
}

// Releases the mutex when it goes out of scope, including when an exception leaves the scope; it
// is built only after the lock is held.
struct Unlock {
  vq_infra::async::AsyncMutex* mutex;
  ~Unlock() { mutex->unlock(); }
};

}  // namespace

std::string loaded_skill_text(const std::string& content, const std::string& skill_name,
                              const stdfs::path& skill_path, const stdfs::path& skills_root) {
  // SKILLS_PATH is added only for the guide skill; every skill gets CURRENT_SKILL_PATH.
  std::string block = "\n<runtime_config>\n";
  if (skill_name == kGuideSkill) block += "SKILLS_PATH: " + skills_root.string() + "\n";
  block += "CURRENT_SKILL_PATH: " + skill_path.string() + "\n</runtime_config>\n";
  // With front matter the block follows its closing "---": "---\nname: x\n---\nBody" becomes the
  // front matter, then the block, then "\nBody". Without front matter, or with no closing "---",
  // the block goes first.
  if (content.starts_with("---")) {
    const auto close = content.find("---", 3);
    if (close != std::string::npos)
      return "---" + content.substr(3, close - 3) + "---" + block + content.substr(close + 3);
  }
  return block + content;
}

// A non-string "skill_name" gives an empty name without falling back to "display_name". An empty
// query matches every object, since find("") returns 0.
bool skill_matches_query(const Json& skill, const std::string& lowered_query) {
  if (!skill.is_object()) return false;
  std::string name;
  if (auto it = skill.find("skill_name"); it != skill.end())
    name = it->is_string() ? it->get<std::string>() : std::string();
  else
    name = text_param(skill, "display_name").value_or("");
  return lowered(name).find(lowered_query) != std::string::npos ||
         lowered(text_param(skill, "description").value_or("")).find(lowered_query) != std::string::npos;
}

SkillManagerSettings skill_manager_settings(std::string user_id, std::string project_path) {
  SkillManagerSettings s;
  s.user_id = std::move(user_id);
  s.project_path = std::move(project_path);
  // The service base comes from config text first, then AGENT_API_BASE_URL, then the localhost
  // default.
  const auto configured = vq_core::config::get_value("skill_service.api_base_url");
  if (const std::string* text = configured ? configured->as_text() : nullptr)
    s.service_base = *text;
  else if (const char* v = vq_infra::process::env_setting("AGENT_API_BASE_URL"))
    s.service_base = v;
  else
    s.service_base = "http://localhost:6000";
  // Local mode sends "offline" to the market, else "online".
  s.mode = vq_tools::utils::is_local_mode() ? "offline" : "online";
  return s;
}

std::string SkillManagerTool::description() const {
  return "Manage skills: load local skill content, search the skill market, or download a market skill to the "
         "current project. Use action='search' to discover available skills, action='download' to add one, "
         "action='load' to read a local skill.";
}

Json SkillManagerTool::parameters() const {
  auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
  Json properties = Json::object();
  properties["action"] = {{"type", "string"},
                          {"enum", {"load", "search", "download"}},
                          {"description",
                           "Action to perform. 'load': read a local skill's content. 'search': list/search market "
                           "skills. 'download': enable a market skill in the current project."},
                          {"default", "load"}};
  properties["skill_name"] = text(
      "Name of the skill (required for 'load' action). Must match one of the available skills listed in the system "
      "prompt.");
  properties["file"] = text(
      "Specific file to load (e.g., 'forms.md'). Only for 'load' action. If not specified, loads the main SKILL.md "
      "file.");
  properties["info_only"] = {
      {"type", "boolean"},
      {"description", "If true, returns skill metadata without loading full content. Only for 'load' action."},
      {"default", false}};
  properties["query"] = text(
      "Search keyword to filter market skills by name or description. Only for 'search' action. If omitted, returns "
      "all market skills.");
  properties["skill_id"] = text(
      "Market skill identifier (the 'market_name' field from search results). Required for 'download' action.");
  // No field is required by the schema; validate applies the per-action requirements.
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array()}};
}

bool SkillManagerTool::validate(const Json& params) const {
  // load needs a non-empty skill_name, download a non-empty skill_id, search nothing; any other
  // action fails validation.
  const std::string action = action_of(params);
  if (action == "load") return !text_param(params, "skill_name").value_or("").empty();
  if (action == "search") return true;
  if (action == "download") return !text_param(params, "skill_id").value_or("").empty();
  return false;
}

boost::asio::awaitable<ToolOutcome> SkillManagerTool::execute(Json params, CancelFlag) const {
  const std::string action = action_of(params);
  if (action == "load") co_return co_await load(params);
  if (action == "search") co_return co_await search(params);
  if (action == "download") co_return co_await download(params);
  // An action that reaches execute unvalidated gets an error result naming the three valid ones.
  co_return ToolResult::make_error("", "Unknown action '" + action + "'. Use 'load', 'search', or 'download'.");
}

boost::asio::awaitable<ToolOutcome> SkillManagerTool::load_content(const std::string& skill,
                                                                   const std::optional<std::string>& file,
                                                                   bool info_only) const {
  // The lock is awaited, not blocked on, and Unlock releases it only after the blocking work below
  // has finished.
  co_await registry_->mutex.lock();
  Unlock unlock{&registry_->mutex};
  // The lambda holds its own copy of the shared registry pointer, so the state stays alive while
  // the pool runs it.
  auto work = [shared = registry_, skill, file, info_only]() -> ToolOutcome {
    if (info_only) return load_info(shared->registry, skill);
    if (file) return load_file(shared->registry, skill, *file);
    return load_main(shared->registry, shared->skills_root, skill);
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

boost::asio::awaitable<ToolOutcome> SkillManagerTool::load(const Json& params) const {
  const auto skill = text_param(params, "skill_name");
  if (!skill) co_return std::unexpected(ToolError{"skill_name is required for load action"});
  const auto file = text_param(params, "file");
  const auto info_flag = params.find("info_only");
  // Only a JSON boolean true turns on info_only; the string "true" does not.
  const bool info_only = info_flag != params.end() && info_flag->is_boolean() && info_flag->get<bool>();
  auto first = co_await load_content(*skill, file, info_only);
  // A success, an error result, or an execution error whose message lacks "not found" is returned
  // as it is; only the remaining case triggers the rescan.
  if (first || first.error().message.find("not found") == std::string::npos) co_return first;
  // A skill added during the session (a download) appears after one rescan.
  VQ_INFO(kTarget, "Skill '{}' not found, refreshing registry...", *skill);
  {
    // The inner scope drops the lock after the rebuild, before load_content takes it again.
    co_await registry_->mutex.lock();
    Unlock unlock{&registry_->mutex};
    auto rebuild = [shared = registry_] { shared->registry.rebuild_roots(); };
    co_await vq_infra::blocking(std::move(rebuild));
  }
  co_return co_await load_content(*skill, file, info_only);
}

boost::asio::awaitable<ToolOutcome> SkillManagerTool::search(const Json& params) const {
  const auto query = text_param(params, "query");
  http::Request request;
  request.method = "GET";
  // user_id and mode are form-encoded into the URL; the query is never sent and is applied to the
  // answer below.
  request.url = settings_.service_base + "/api/coding/skills/market?user_id=" +
                vq_infra::text::form_encode(settings_.user_id) + "&mode=" + vq_infra::text::form_encode(settings_.mode);
  auto parsed = co_await call_service(std::move(request), kSearchTimeout, "Failed to search market skills",
                                      "Failed to parse market skills response");
  if (!parsed) co_return std::move(parsed.error());
  Json kept = Json::array();
  // A body that is not an object, or has no "skills" array, gives zero results and still succeeds.
  if (auto it = parsed->is_object() ? parsed->find("skills") : parsed->end();
      parsed->is_object() && it != parsed->end() && it->is_array()) {
    const std::string needle = query ? lowered(*query) : std::string();
    for (const auto& skill : *it)
      if (!query || skill_matches_query(skill, needle)) kept.push_back(skill);
  }
  // total counts the skills kept after filtering, not all that the market returned.
  const std::size_t total = kept.size();
  Json data = Json::object();
  data["total"] = total;
  data["skills"] = std::move(kept);
  std::string display = fmt::format("Found {} market skill(s)", total);
  if (query) display += " matching '" + *query + "'";
  co_return ToolResult::make_success("", std::move(data)).with_display(display);
}

boost::asio::awaitable<ToolOutcome> SkillManagerTool::download(const Json& params) const {
  const auto skill_id = text_param(params, "skill_id");
  if (!skill_id) co_return std::unexpected(ToolError{"skill_id is required for download action"});
  http::Request request;
  request.method = "POST";
  request.url = settings_.service_base + "/api/coding/skills/enable";
  // The project path travels in a header, user_id and skill_id in the JSON body.
  request.headers = {{"Content-Type", "application/json"}, {"X-Project-Path", settings_.project_path}};
  Json body = Json::object();
  body["user_id"] = settings_.user_id;
  body["skill_id"] = *skill_id;
  request.body = vq_infra::json::to_string(body);
  auto parsed = co_await call_service(std::move(request), kDownloadTimeout, "Failed to download skill",
                                      "Failed to parse download response");
  if (!parsed) co_return std::move(parsed.error());
  // The name comes from the answer, "unknown" when it has no string skill_name; the whole answer
  // is returned as the result data.
  const std::string name = text_param(*parsed, "skill_name").value_or("unknown");
  VQ_INFO(kTarget, "Downloaded market skill '{}' as '{}' to project", *skill_id, name);
  co_return ToolResult::make_success("", std::move(*parsed)).with_display("Downloaded skill '" + name + "' to project");
}

}  // namespace vq_tools::skills
