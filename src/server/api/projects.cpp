/*
 * Binds the project HTTP routes to the project services under a shared base path and deletion
 * manager. Each handler first reads its query or JSON body and resolves the project folder through
 * svc::project_folder, answering 400 when that fails, before it calls a service. Creation, agent
 * files and deletion answer with JSON or text. Template creation hands back the service's
 * event-stream response unchanged. Cross-project copy and move run their filesystem work through
 * vq_infra::blocking and answer with the status and message the service reports.
 */
#include "server/api/projects.h"

#include <fmt/format.h>

#include <system_error>

#include "infra/async/blocking.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "server/http/extract.h"
#include "server/services/projects/agent_files.h"
#include "server/services/projects/cross_project.h"
#include "server/services/projects/deletion_manager.h"
#include "server/services/projects/lifecycle.h"
#include "server/services/projects/project_folder.h"
#include "server/services/projects/template_stream.h"

namespace vq_server::api::projects {

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::projects;
using State = std::shared_ptr<const ProjectsRouterState>;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

constexpr const char* kTarget = "vq_server::api::projects";

// Every successful JSON answer here is status 200.
http::Response json_answer(const Json& value) { return http::Response::json(200, vq_infra::json::to_string(value)); }

struct ForceQuery {
  static constexpr std::string_view json_name = "ForceQuery";
  bool force = false;
  static ForceQuery read_json(RecordReader& r) {
    ForceQuery q;
    // Only the exact string "true" turns force on; an absent parameter, "1" or "TRUE" all leave it
    // false.
    q.force = r.optional<std::string>("force") == "true";
    return q;
  }
};

struct CrossProjectQuery {
  static constexpr std::string_view json_name = "CrossProjectQuery";
  std::string user_id;
  static CrossProjectQuery read_json(RecordReader& r) {
    CrossProjectQuery q;
    // Required, so a request without user_id is refused by read_query before any work starts.
    q.user_id = r.required<std::string>("user_id");
    return q;
  }
};

struct CrossProjectRequest {
  static constexpr std::string_view json_name = "CrossProjectRequest";
  std::string source_full_path, target_full_path;
  bool overwrite = false;
  static CrossProjectRequest read_json(RecordReader& r) {
    CrossProjectRequest q;
    q.source_full_path = r.required<std::string>("source_full_path");
    q.target_full_path = r.required<std::string>("target_full_path");
    // Defaults to false, so an existing target is kept unless the body asks otherwise.
    q.overwrite = r.field<bool>("overwrite", false);
    return q;
  }
};

http::Handler create_project(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<svc::CreateProjectRequest>(req);
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTarget, "Creating project: {} (ID: {})", body->project_name, body->project_id);
    // The value 1000 marks template creation, which this plain route refuses with 400 and points
    // to the event-stream route.
    if (body->is_imported == 1000)
      co_return http::Response::text(400, "New template system (is_imported=1000) requires SSE endpoint. Please use "
                                           "POST /projects/create-from-template instead.");
    // The folder comes from the base path and the body's project_id. A rejected id ends the
    // request with 400 and the service's message before anything is created.
    auto project = svc::project_folder(state->base_path, body->project_id);
    if (!project) co_return http::Response::text(400, project.error());
    auto created = co_await svc::create_project(state->base_path, *project, std::move(*body));
    if (!created) {
      VQ_ERROR(kTarget, "Project creation failed: {}", created.error());
      co_return http::Response::text(500, "Failed to create project: " + created.error());
    }
    co_return json_answer(*created);
  };
}

http::Handler create_from_template(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<svc::CreateProjectFromTemplateRequest>(req);
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTarget, "Starting SSE template project creation: {} (ID: {})",
            vq_infra::text::debug_opt(body->project_name), body->project_id);
    auto project = svc::project_folder(state->base_path, body->project_id);
    if (!project) co_return http::Response::text(400, project.error());
    // Nothing is awaited here: the service builds the streaming response, and the creation runs as
    // that stream is sent.
    co_return svc::create_from_template_stream(std::move(*body), std::move(*project));
  };
}

// Only status 200 answers with the JSON part. Any other status sends the text part with that
// status.
http::Response agent_answer(svc::AgentFilesAnswer answer) {
  if (answer.status == 200) return json_answer(answer.json);
  return http::Response::text(answer.status, std::move(answer.text));
}

// The batch route (no file name) and the one-file route.
http::Handler agent_files(State state, bool one_file) {
  return [state, one_file](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<ForceQuery>(req);
    if (!query) co_return std::move(query.error());
    const std::string id(req.param("project_id"));
    auto project = svc::project_folder(state->base_path, id);
    if (!project) co_return http::Response::text(400, project.error());
    // The batch route has no filename parameter, so filename is read only on the one-file route.
    if (!one_file) co_return agent_answer(co_await svc::download_agent_files(*project, id, query->force));
    co_return agent_answer(
        co_await svc::download_agent_file(*project, id, std::string(req.param("filename")), query->force));
  };
}

http::Handler delete_project(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string id(req.param("project_id"));
    VQ_INFO(kTarget, "Received deletion request for project: {}", id);
    auto project = svc::project_folder(state->base_path, id);
    if (!project) co_return http::Response::text(400, project.error());
    VQ_INFO("vq_server::api::projects::lifecycle", "Queuing project for deletion: {}", id);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present and gets
    // queued. A status error sets ec and reads as "not present", which answers 404.
    if (!fs::exists(fs::symlink_status(*project, ec))) {
      VQ_WARN("vq_server::api::projects::lifecycle", "Project not found for deletion: {}", id);
      const std::string message = fmt::format("Project {} not found", id);
      VQ_ERROR(kTarget, "Project deletion failed: {}", message);
      co_return http::Response::text(404, message);
    }
    // Queuing only records the work and returns the queue size after it together with the record.
    // The folder is removed later by the deletion manager.
    auto [size, record] = state->deletion_manager->queue_deletion(id, *project);
    VQ_INFO("vq_server::api::projects::lifecycle", "Project queued for deletion successfully: {}", id);
    Json answer = Json::object();
    answer["queued"] = true;
    answer["project_id"] = id;
    answer["queue_size"] = size;
    answer["queued_at"] = svc::rfc3339(record.queued_at);
    answer["message"] = fmt::format("Project deletion queued successfully. Current queue size: {}", size);
    co_return json_answer(answer);
  };
}

http::Handler deletion_status(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string id(req.param("project_id"));
    auto status = state->deletion_manager->status(id);
    // 404 when the manager holds no record for the id, including an id that was never queued.
    if (!status) co_return http::Response::text(404, fmt::format("No deletion record found for project {}", id));
    co_return json_answer(*status);
  };
}

http::Handler queue_stats(State state) {
  return [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return json_answer(state->deletion_manager->stats());
  };
}

http::Handler copy_or_move(State state, bool move) {
  return [state, move](http::Request& req) -> asio::awaitable<http::Response> {
    // The query is read before the body, so a missing user_id is reported even when the body is
    // also bad.
    auto query = http::read_query<CrossProjectQuery>(req);
    if (!query) co_return std::move(query.error());
    auto body = http::read_json_body<CrossProjectRequest>(req);
    if (!body) co_return std::move(body.error());
    svc::CrossProjectOrder order{state->base_path, body->source_full_path, body->target_full_path, body->overwrite,
                                 move, query->user_id};
    // The lambda owns the order by move, so the blocking work holds no reference into this
    // coroutine's frame.
    auto work = [order = std::move(order)] { return svc::copy_or_move(order); };
    auto done = co_await vq_infra::blocking(std::move(work));
    // The service's error carries its own HTTP status, which is passed on with its message.
    if (!done) co_return http::Response::text(done.error().status, done.error().message);
    co_return json_answer(*done);
  };
}

}  // namespace

// All handlers share one state object and its single deletion manager.
http::Router routes(State state) {
  http::Router router;
  router.post("/projects", create_project(state));
  router.post("/projects/create-from-template", create_from_template(state));
  router.post("/projects/:project_id/agent-files/batch", agent_files(state, false));
  router.post("/projects/:project_id/agent-files/:filename", agent_files(state, true));
  router.del("/projects/:project_id", delete_project(state));
  router.get("/projects/:project_id/deletion-status", deletion_status(state));
  router.get("/projects/deletion/queue-stats", queue_stats(state));
  return router;
}

// Kept apart from routes so the copy and move endpoints can be mounted separately.
http::Router cross_project_routes(State state) {
  http::Router router;
  router.post("/projects/:src_id/copy-to/:dst_id", copy_or_move(state, false));
  router.post("/projects/:src_id/move-to/:dst_id", copy_or_move(state, true));
  return router;
}

}  // namespace vq_server::api::projects
