/*
 * Creates one project folder and fills it by one of three paths, chosen in create_project from
 * is_imported: a template archive, a clone or a blank repository. Each path returns a Step whose
 * error is the short text the caller answers with, while the longer reason goes only to the log.
 * After a successful path the global skills are installed, which cannot fail, and the metadata
 * file is written, which can; only then is the answer object built.
 */
#include "server/services/projects/lifecycle.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "server/services/git/backend.h"
#include "server/services/projects/project_folder.h"
#include "server/services/projects/setup.h"
#include "server/services/projects/templates.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;
namespace git = vq_server::services::git;

namespace {

constexpr const char* kTarget = "vq_server::api::projects::lifecycle";
using Step = std::expected<void, std::string>;

// Gives the member `key` only when the optional is set, holds an object, and the member exists and
// is a string; every other case, such as a number under that key, yields nullopt.
std::optional<std::string> text_member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Turns a git backend result of any value type into a Step: the value is dropped and a failure
// keeps only the GitError's message text.
template <class T>
Step git_step(const std::expected<T, git::GitError>& result) {
  if (result) return {};
  return std::unexpected(result.error().message());
}

// Runs init, user.name, user.email, stage-all and commit in that order and returns at the first
// failure; the identity is set before the commit so the commit is made under it.
boost::asio::awaitable<Step> init_commit(const fs::path& project, const std::string& user_name,
                                         const std::string& user_email, const std::string& message) {
  auto backend = git::create_git_backend();
  if (auto s = git_step(co_await backend->init_repository(project)); !s) co_return s;
  if (auto s = git_step(co_await backend->set_config(project, "user.name", user_name)); !s) co_return s;
  if (auto s = git_step(co_await backend->set_config(project, "user.email", user_email)); !s) co_return s;
  if (auto s = git_step(co_await backend->stage_all(project)); !s) co_return s;
  co_return git_step(co_await backend->commit(project, message));
}

// A missing template URL, a failed download or a failed extraction fails the creation; once those
// succeed, neither the blank-template copy nor the git setup can make it fail, they only log a
// warning.
boost::asio::awaitable<Step> create_from_template(const fs::path& project, const CreateProjectRequest& req,
                                                  const std::string& kind) {
  VQ_INFO(kTarget, "Creating project from {} template: {}", kind, vq_infra::text::debug_opt(req.template_url));
  if (!req.template_url)
    co_return std::unexpected(fmt::format("Template URL is required for {} template project", kind));
  const fs::path archive = project / vq_infra::fs::bounded_name("temp_template_", req.project_id, ".zip");
  // The answer carries the outer text only; the reason stays in the log.
  if (auto got = co_await download_template(*req.template_url, archive); !got) {
    VQ_WARN(kTarget, "Template of project {} not downloaded: {}", req.project_id, got.error().long_form());
    co_return std::unexpected(std::string("Failed to download template"));
  }
  if (auto done = co_await extract_template(archive, project); !done) {
    VQ_WARN(kTarget, "Template of project {} not extracted: {}", req.project_id, done.error().long_form());
    co_return std::unexpected(std::string("Failed to extract template"));
  }
  VQ_INFO(kTarget, "Template project created successfully: {}", kind);
  if (auto blank = co_await copy_blank_project_template(project); !blank) {
    VQ_WARN(kTarget, "Failed to copy base project template: {}", blank.error().message);
    VQ_DEBUG(kTarget, "Base project template failure: {}", blank.error().long_form());
  }
  auto git_done = co_await init_commit(project, req.user_name, req.user_email,
                                       fmt::format("Initial commit from {} template", kind));
  if (git_done) VQ_INFO(kTarget, "Git repository initialized successfully");
  else VQ_WARN(kTarget, "Git initialization failed for template project: {}", git_done.error());
  co_return Step{};
}

// The clone source and, apart from it, the credentials: a token never goes
// into the URL, so it cannot reach the clone's configuration or a log line.
struct CloneSource {
  std::string url;
  std::optional<git::CloneCredentials> credentials;
};

std::expected<CloneSource, std::string> clone_source(const CreateProjectRequest& req) {
  if (!req.auth_info) return CloneSource{*req.repo_url, std::nullopt};
  auto parsed = boost::urls::parse_absolute_uri(*req.repo_url);
  if (!parsed) return std::unexpected(std::string("Invalid repository URL"));
  boost::urls::url url(*parsed);
  // An absent type compares unequal to "github", so it falls through to the token checks.
  if (text_member(req.auth_info, "type") == "github") return CloneSource{*req.repo_url, std::nullopt};
  auto token = text_member(req.auth_info, "token");
  if (!token) return CloneSource{std::string(url.buffer()), std::nullopt};
  if (!url.has_authority() || url.host().empty() || url.scheme() == "file")
    return std::unexpected(std::string("Failed to set username"));
  VQ_INFO(kTarget, "Added authentication to clone URL");
  return CloneSource{std::string(url.buffer()), git::CloneCredentials{"oauth2", *token}};
}

// A clone failure fails the creation, while the optional git identity from auth_info only warns
// when it cannot be set.
boost::asio::awaitable<Step> import_repository(const fs::path& project, const CreateProjectRequest& req) {
  VQ_INFO(kTarget, "Cloning repository: {}", *req.repo_url);
  auto source = clone_source(req);
  if (!source) co_return std::unexpected(source.error());
  auto backend = git::create_git_backend();
  // The requested branch is tried first; when that clone fails for any reason, the default branch
  // is cloned into the same folder.
  auto cloned = co_await backend->clone_repository_branch(source->url, project, req.branch, source->credentials);
  if (cloned) {
    VQ_INFO(kTarget, "Cloned with branch: {}", req.branch);
  } else {
    VQ_WARN(kTarget, "Failed to clone branch {}, trying default branch", req.branch);
    cloned = co_await backend->clone_repository(source->url, project, source->credentials);
    if (cloned) VQ_INFO(kTarget, "Cloned with default branch");
  }
  if (!cloned) {
    // A project without its repository is no project: the creation fails.
    // The answer says so; why (git's or the network's words) stays in the log.
    VQ_ERROR(kTarget, "Git clone error: {}", cloned.error().long_form());
    co_return std::unexpected(std::string("Failed to clone repository"));
  }
  VQ_INFO(kTarget, "Repository cloned successfully to: {}", project.string());
  // Only a string username in auth_info sets an identity; without one no user.name or user.email
  // is set on the clone.
  if (auto user = text_member(req.auth_info, "username")) {
    auto config = git::create_git_backend();
    // Without a string email the address is built from the name: username "ana" gives "ana@"
    // followed by kLocalEmailDomain.
    const std::string email = text_member(req.auth_info, "email").value_or(*user + "@" + kLocalEmailDomain);
    auto named = git_step(co_await config->set_config(project, "user.name", *user));
    if (named) named = git_step(co_await config->set_config(project, "user.email", email));
    if (named) {
      VQ_INFO(kTarget, "Configured git user: {}", *user);
      VQ_INFO(kTarget, "Configured git user: {}", *user);
    } else {
      VQ_WARN(kTarget, "Failed to configure git user: {}", named.error());
    }
  }
  co_return Step{};
}

// Every step here fails the creation, including the blank-template copy that the template path
// only warns about; the template is copied after init and before staging, so it is part of the
// initial commit.
boost::asio::awaitable<Step> create_blank(const fs::path& project, const CreateProjectRequest& req) {
  VQ_INFO(kTarget, "Initializing empty git repository in: {} with user: {} <{}>", project.string(), req.user_name,
          req.user_email);
  auto backend = git::create_git_backend();
  if (auto s = git_step(co_await backend->init_repository(project)); !s) co_return s;
  if (auto blank = co_await copy_blank_project_template(project); !blank) {
    VQ_WARN(kTarget, "Blank template of project {} not laid: {}", req.project_id, blank.error().long_form());
    co_return std::unexpected(std::string("Failed to copy project template"));
  }
  if (auto s = git_step(co_await backend->set_config(project, "user.name", req.user_name)); !s) co_return s;
  if (auto s = git_step(co_await backend->set_config(project, "user.email", req.user_email)); !s) co_return s;
  if (auto s = git_step(co_await backend->stage_all(project)); !s) co_return s;
  if (auto s = git_step(co_await backend->commit(project, "Initial commit")); !s) co_return s;
  VQ_INFO(kTarget, "Git repository initialized successfully in: {}", project.string());
  co_return Step{};
}

}  // namespace

// Required fields are project_id, org_id and project_name; the others fall back to the same
// defaults the struct declares, such as branch "main" and is_imported 0, or stay unset.
CreateProjectRequest CreateProjectRequest::read_json(RecordReader& r) {
  CreateProjectRequest q;
  q.project_id = r.required<std::string>("project_id");
  q.org_id = r.required<std::string>("org_id");
  q.project_name = r.required<std::string>("project_name");
  q.description = r.field<std::string>("description", "");
  q.is_imported = r.field<std::int32_t>("is_imported", 0);
  q.repo_url = r.optional<std::string>("repo_url");
  q.branch = r.field<std::string>("branch", "main");
  q.auth_info = r.optional<Json>("auth_info");
  q.user_name = r.field<std::string>("user_name", kDefaultUserName);
  q.user_email = r.field<std::string>("user_email", kDefaultUserEmail);
  q.template_url = r.optional<std::string>("template_url");
  q.user_id = r.optional<std::string>("user_id");
  return q;
}

boost::asio::awaitable<std::expected<Json, std::string>> create_project(fs::path base, fs::path project,
                                                                        CreateProjectRequest req) {
  const auto start = std::chrono::steady_clock::now();
  VQ_INFO(kTarget, "Creating project: {} (ID: {})", req.project_name, req.project_id);
  bool created = false;
  // Any error making or opening the folder ends the creation before content is laid; `created`
  // tells the template cleanup below whether this call made the folder.
  if (make_project_folder(project, &created)) co_return std::unexpected(std::string("Failed to create project directory"));
  VQ_INFO(kTarget, "Created project directory: {}", project.string());

  Step done;
  // Choice by is_imported: 3 gives the "web" template, 4 the "app" template, any other nonzero
  // value clones when repo_url is set, and 0, or a nonzero value without repo_url such as 1 with
  // no URL, makes a blank project.
  if (req.is_imported == 3 || req.is_imported == 4) {
    done = co_await create_from_template(project, req, req.is_imported == 3 ? "web" : "app");
    // A template that could not be laid (refused, too large) leaves no
    // half-made project behind; a folder that was there before stays.
    if (!done && created) (void)remove_project_folder(project);
  } else if (req.is_imported != 0 && req.repo_url) {
    // Unlike the template path, a failed clone here or a failed blank creation below leaves the
    // folder in place.
    done = co_await import_repository(project, req);
  } else {
    done = co_await create_blank(project, req);
  }
  // Latency is taken before skills and metadata, so it covers folder creation and the chosen path
  // only.
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!done) {
    VQ_ERROR(kTarget, "Project creation failed - ID: {}, Name: {}, Latency: {}ms, Error: {}", req.project_id,
             req.project_name, latency, done.error());
    co_return std::unexpected(done.error());
  }
  co_await install_global_skills(project);
  // A metadata failure fails the creation although the content and repository are already in the
  // folder, which is not removed.
  if (auto written = co_await write_project_metadata(project, req.project_id, req.user_id); !written)
    co_return std::unexpected(written.error());
  VQ_INFO(kTarget, "Project created successfully - ID: {}, Name: {}, Latency: {}ms", req.project_id, req.project_name,
          latency);
  Json answer = Json::object();
  answer["success"] = true;
  answer["project_dir_name"] = req.project_id;
  answer["project_dir_path"] = project.string();
  answer["base_path"] = base.string();
  answer["message"] = fmt::format("Project {} created successfully", req.project_name);
  answer["latency_ms"] = latency;
  co_return answer;
}

}  // namespace vq_server::services::projects
