/*
 * Builds the router for the scheduled-task API: each route pulls its path parameters, query or
 * JSON body from the request, awaits the matching trigger API handler with the shared manager, and
 * turns its Answer into a JSON response. Paths are relative because the caller nests this router
 * under a prefix.
 */
#include "server/api/triggers.h"

#include "server/http/extract.h"
#include "trigger/api/handlers.h"

namespace vq_server::api::triggers {

namespace {

namespace ta = vq_trigger::api;
using Manager = std::shared_ptr<const vq_trigger::TriggerManager>;

// The Answer's own status becomes the HTTP status, and its body is serialised as the JSON text.
http::Response respond(const ta::Answer& answer) {
  return http::Response::json(answer.status, vq_infra::json::to_string(answer.body));
}

std::string param(const http::Request& req, std::string_view name) { return std::string(req.param(name)); }

}  // namespace

http::Router routes(Manager m) {
  http::Router r;
  // The health route needs no manager and builds its answer without awaiting.
  r.get("/health", [](http::Request&) -> asio::awaitable<http::Response> { co_return respond(ta::health()); });
  // Each handler captures the shared manager pointer by value, so the manager stays alive as long
  // as the router holds the route.
  r.post("/orvik_tasks", [m](http::Request& req) -> asio::awaitable<http::Response> {
    // When the body is not valid JSON for the type, the extractor's error response is returned as
    // is and the handler is never called; the same pattern guards every body and query below.
    auto body = http::read_json_body<ta::OrvikTaskCreate>(req);
    if (!body) co_return std::move(body.error());
    co_return respond(co_await ta::create_orvik_task(*m, std::move(*body)));
  });
  r.get("/orvik_tasks", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<ta::OrvikTaskListQuery>(req);
    if (!query) co_return std::move(query.error());
    co_return respond(co_await ta::list_orvik_tasks(*m, std::move(*query)));
  });
  r.get("/orvik_tasks/:id", [m](http::Request& req) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::get_orvik_task(*m, param(req, "id")));
  });
  r.put("/orvik_tasks/:id", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<ta::OrvikTaskUpdate>(req);
    if (!body) co_return std::move(body.error());
    co_return respond(co_await ta::update_orvik_task(*m, param(req, "id"), std::move(*body)));
  });
  r.del("/orvik_tasks/:id", [m](http::Request& req) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::delete_orvik_task(*m, param(req, "id")));
  });
  r.post("/orvik_tasks/:id/triggers", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<ta::TriggerConfig>(req);
    if (!body) co_return std::move(body.error());
    co_return respond(co_await ta::add_trigger(*m, param(req, "id"), std::move(*body)));
  });
  // Triggers are addressed under their task: both id and tid are passed to the handler.
  r.put("/orvik_tasks/:id/triggers/:tid", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = http::read_json_body<ta::TriggerConfig>(req);
    if (!body) co_return std::move(body.error());
    co_return respond(co_await ta::update_trigger(*m, param(req, "id"), param(req, "tid"), std::move(*body)));
  });
  r.del("/orvik_tasks/:id/triggers/:tid", [m](http::Request& req) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::delete_trigger(*m, param(req, "id"), param(req, "tid")));
  });
  r.post("/orvik_tasks/:id/run", [m](http::Request& req) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::run_now(*m, param(req, "id")));
  });
  r.get("/orvik_tasks/:id/runs", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<ta::RunListQuery>(req);
    if (!query) co_return std::move(query.error());
    co_return respond(co_await ta::list_task_runs(*m, param(req, "id"), std::move(*query)));
  });
  // The webhook takes the raw body and all header fields instead of parsed JSON, so it checks the
  // buffering outcome itself: a body over the limit answers 413 and a failed read answers 400
  // before the handler runs.
  r.post("/orvik_tasks/:id/webhook/:token", [m](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.body_status == http::BodyStatus::TooLarge)
      co_return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    if (req.body_status == http::BodyStatus::ReadFailed)
      co_return http::Response::text(400, "Failed to buffer the request body");
    // The body is moved out of the request, so nothing after this line can read req.body.
    co_return respond(co_await ta::receive_webhook(*m, param(req, "id"), param(req, "token"),
                                                   req.headers.fields(), std::move(req.body)));
  });
  // Uses the same query type as a task's runs, but without a task id.
  r.get("/runs", [m](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<ta::RunListQuery>(req);
    if (!query) co_return std::move(query.error());
    co_return respond(co_await ta::list_runs(*m, std::move(*query)));
  });
  r.get("/chat/:chat_id/messages", [m](http::Request& req) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::get_chat_messages(*m, param(req, "chat_id")));
  });
  r.get("/stats", [m](http::Request&) -> asio::awaitable<http::Response> {
    co_return respond(co_await ta::get_stats(*m));
  });
  return r;
}

}  // namespace vq_server::api::triggers
