/*
 * Registers six git endpoints that share one pattern: read the query or JSON body, log it, resolve
 * the project folder from the request headers and the shared state, await one git service call,
 * and answer 200 with the record it returns. A request that cannot be read is answered before the
 * project lookup, so a malformed body never reaches the folder check. Each handler captures the
 * same State, and the service functions receive only the resolved folder and the parsed values.
 */
#include "server/api/git.h"

#include "server/http/extract.h"

#include <fmt/format.h>

#include <cctype>

#include "infra/json/reader.h"
#include "infra/log/log.h"
#include "infra/text/debug_form.h"
#include "server/services/git/diff.h"
#include "server/services/git/operations.h"

namespace vq_server::api::git {
namespace {

namespace svc = vq_server::services::git;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

// Log target for every line these handlers write.
constexpr const char* kTarget = "vq_server::api::git";

// refresh is passed straight to git_status; when it is absent it is false.
struct GitStatusQuery {
  static constexpr std::string_view json_name = "GitStatusQuery";
  bool refresh = false;
  static GitStatusQuery read_json(RecordReader& r) { return {r.field<bool>("refresh", false)}; }
};

// Paging defaults to the first 20 commits from offset 0; with no branch given, nullopt is passed
// on to list_commits.
struct CommitsQuery {
  static constexpr std::string_view json_name = "CommitsQuery";
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
  std::optional<std::string> branch;
  static CommitsQuery read_json(RecordReader& r) {
    CommitsQuery q;
    q.limit = r.field<std::uint64_t>("limit", 20);
    q.offset = r.field<std::uint64_t>("offset", 0);
    q.branch = r.optional<std::string>("branch");
    return q;
  }
};

struct CommitRequest {
  static constexpr std::string_view json_name = "CommitRequest";
  std::string message;
  static CommitRequest read_json(RecordReader& r) { return {r.required<std::string>("message")}; }
};

// The JSON key is "commitHash" in camel case, unlike the field name, so a body carrying only
// "commit_hash" lacks the required key.
struct CheckoutRequest {
  static constexpr std::string_view json_name = "CheckoutRequest";
  std::string commit_hash;
  static CheckoutRequest read_json(RecordReader& r) { return {r.required<std::string>("commitHash")}; }
};

using http::read_json_body;
using http::read_query;

// Every git outcome, success or not, is sent as 200 with the record as compact JSON.
http::Response answer(const Json& record) { return http::Response::json(200, vq_infra::json::to_string(record)); }

using State = std::shared_ptr<const ProjectPathState>;
using services::shared::resolve_project_dir;

// The query is read and logged before the folder lookup, so a request for an unknown project still
// leaves a log line.
http::Handler get_git_status(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = read_query<GitStatusQuery>(req);
    if (!query) co_return std::move(query.error());
    VQ_INFO(kTarget, "GET /projects/:project_id/git-status - refresh={}", query->refresh);
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto record = co_await svc::git_status(*dir, query->refresh);
    co_return answer(record);
  };
}

http::Handler commit_changes(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = read_json_body<CommitRequest>(req);
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTarget, "POST /projects/:project_id/commit - message={}", body->message);
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    // The message is logged in full before the commit runs.
    auto record = co_await svc::commit_changes(*dir, body->message);
    co_return answer(record);
  };
}

http::Handler get_commits(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = read_query<CommitsQuery>(req);
    if (!query) co_return std::move(query.error());
    VQ_INFO(kTarget, "GET /projects/:project_id/commits - limit={}, offset={}, branch={}", query->limit,
            query->offset, vq_infra::text::debug_opt(query->branch));
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto record = co_await svc::list_commits(*dir, query->limit, query->offset, query->branch);
    co_return answer(record);
  };
}

// The query type comes from the diff service and is moved into it whole.
http::Handler get_file_diff(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = read_query<svc::FileDiffQuery>(req);
    if (!query) co_return std::move(query.error());
    VQ_INFO(kTarget, "GET /projects/:project_id/file-diff - file={}, from={}, to={}, get_original={}",
            query->file_path, query->from_commit, query->to_commit, query->get_original);
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto record = co_await svc::get_file_diff(*dir, std::move(*query));
    co_return answer(record);
  };
}

http::Handler checkout_commit(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = read_json_body<CheckoutRequest>(req);
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTarget, "POST /projects/:project_id/checkout - commit_hash={}", body->commit_hash);
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto record = co_await svc::checkout_commit(*dir, body->commit_hash);
    co_return answer(record);
  };
}

// Takes no input besides the project folder.
http::Handler git_cleanup(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    VQ_INFO(kTarget, "POST /projects/:project_id/git-cleanup");
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto record = co_await svc::git_cleanup(*dir);
    co_return answer(record);
  };
}

}  // namespace

// These paths are relative; the "/api/coding" prefix comes from where this router is nested.
http::Router routes(State state) {
  http::Router router;
  router.get("/projects/:project_id/git-status", get_git_status(state));
  router.post("/projects/:project_id/commit", commit_changes(state));
  router.get("/projects/:project_id/commits", get_commits(state));
  router.get("/projects/:project_id/file-diff", get_file_diff(state));
  router.post("/projects/:project_id/checkout", checkout_commit(state));
  router.post("/projects/:project_id/git-cleanup", git_cleanup(state));
  return router;
}

}  // namespace vq_server::api::git
