/*
 * Serves the POST routes for comment threads on a project's files. Each handler uses `prepare` to
 * read its JSON body into one of the request structs, reject a NUL in the paths and resolve the
 * project folder. It then runs one or two storage operations through `with_store`, which opens the
 * project's comment store on a blocking thread, runs the operation and closes the store again.
 * Success is answered as JSON `{"success":true,"data":...}`, and failures as plain text with a
 * status code. New threads are stamped with the current git commit when git tracks the file.
 */
#include "server/api/comments.h"

#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "server/http/extract.h"
#include "server/services/comments/git_integration.h"
#include "server/services/comments/storage.h"

namespace vq_server::api::comments {
namespace {

namespace fs = std::filesystem;
namespace store = vq_server::services::comments::storage;
namespace git_integration = vq_server::services::comments::git_integration;
using store::CommentAuthorInfo;
using store::CommentStorage;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

constexpr const char* kTarget = "vq_server::api::comments";

// The text of a comment and its author. The reader requires both, and this struct is nested inside
// the create and reply bodies under "comment".
struct CommentContent {
  static constexpr std::string_view json_name = "CommentContent";
  std::string content;
  CommentAuthorInfo author_info;
  static CommentContent read_json(RecordReader& r) {
    CommentContent c;
    c.content = r.required<std::string>("content");
    c.author_info = r.required<CommentAuthorInfo>("authorInfo");
    return c;
  }
};

// With `projectPath` absent, `prepare` passes the empty optional on, and the folder is resolved
// from the request headers and the state instead.
struct QueryCommentsRequest {
  static constexpr std::string_view json_name = "QueryCommentsRequest";
  std::string file_path;
  std::optional<std::string> project_path;
  static QueryCommentsRequest read_json(RecordReader& r) {
    QueryCommentsRequest q;
    q.file_path = r.required<std::string>("filePath");
    q.project_path = r.optional<std::string>("projectPath");
    return q;
  }
};

struct CreateCommentRequest {
  static constexpr std::string_view json_name = "CreateCommentRequest";
  std::string file_path;
  std::optional<std::string> project_path;
  // Positions arrive as 32-bit integers, and each of the four is required. The zero defaults only
  // hold until `read_json` fills them.
  std::int32_t start_line_number = 0, start_column = 0, end_line_number = 0, end_column = 0;
  std::string quotes;
  CommentContent comment;
  static CreateCommentRequest read_json(RecordReader& r) {
    CreateCommentRequest c;
    c.file_path = r.required<std::string>("filePath");
    c.project_path = r.optional<std::string>("projectPath");
    c.start_line_number = r.required<std::int32_t>("startLineNumber");
    c.start_column = r.required<std::int32_t>("startColumn");
    c.end_line_number = r.required<std::int32_t>("endLineNumber");
    c.end_column = r.required<std::int32_t>("endColumn");
    c.quotes = r.required<std::string>("quotes");
    c.comment = r.required<CommentContent>("comment");
    r.optional<std::string>("roomId");
    return c;
  }
};

struct ReplyCommentRequest {
  static constexpr std::string_view json_name = "ReplyCommentRequest";
  std::string item_id;
  CommentContent comment;
  std::optional<std::string> project_path;
  static ReplyCommentRequest read_json(RecordReader& r) {
    ReplyCommentRequest c;
    c.item_id = r.required<std::string>("itemId");
    c.comment = r.required<CommentContent>("comment");
    r.optional<std::string>("filePath");
    c.project_path = r.optional<std::string>("projectPath");
    r.optional<std::string>("roomId");
    return c;
  }
};

struct UpdateCommentContentRequest {
  static constexpr std::string_view json_name = "UpdateCommentContentRequest";
  std::string item_id;
  std::string content;
  std::optional<std::string> project_path;
  static UpdateCommentContentRequest read_json(RecordReader& r) {
    UpdateCommentContentRequest u;
    u.item_id = r.required<std::string>("itemId");
    u.content = r.required<std::string>("content");
    r.required<CommentAuthorInfo>("authorInfo");
    r.optional<std::string>("filePath");
    u.project_path = r.optional<std::string>("projectPath");
    r.optional<std::string>("roomId");
    return u;
  }
};

struct ToggleLikeRequest {
  static constexpr std::string_view json_name = "ToggleLikeRequest";
  std::string item_id;
  CommentAuthorInfo author_info;
  std::optional<std::string> project_path;
  static ToggleLikeRequest read_json(RecordReader& r) {
    ToggleLikeRequest t;
    t.item_id = r.required<std::string>("itemId");
    t.author_info = r.required<CommentAuthorInfo>("authorInfo");
    r.optional<std::string>("filePath");
    t.project_path = r.optional<std::string>("projectPath");
    return t;
  }
};

struct BatchUpdatePositionsRequest {
  static constexpr std::string_view json_name = "BatchUpdatePositionsRequest";
  std::vector<store::ThreadPositionUpdate> updates;
  std::optional<std::string> project_path;
  static BatchUpdatePositionsRequest read_json(RecordReader& r) {
    BatchUpdatePositionsRequest b;
    b.updates = r.required<std::vector<store::ThreadPositionUpdate>>("updates");
    r.optional<std::string>("filePath");
    b.project_path = r.optional<std::string>("projectPath");
    r.optional<std::string>("roomId");
    // Every update in the list is written by one storage call, and the answer reports how many
    // were applied.
    return b;
  }
};

// The delete bodies: the id under `IdKey`, then the fields they share.
template <const char* Name, const char* IdKey>
struct DeleteRequest {
  // `Name` and `IdKey` are pointers to character arrays given as template arguments. A string
  // literal cannot be one, so the arrays below are named constants.
  static constexpr std::string_view json_name = Name;
  std::string id;
  std::optional<std::string> project_path;
  static DeleteRequest read_json(RecordReader& r) {
    DeleteRequest d;
    d.id = r.required<std::string>(IdKey);
    r.required<CommentAuthorInfo>("authorInfo");
    r.optional<std::string>("filePath");
    d.project_path = r.optional<std::string>("projectPath");
    r.optional<std::string>("roomId");
    return d;
  }
};
// These need to be named `constexpr char` arrays at namespace scope. Only an object with static
// storage can serve as a pointer template argument.
constexpr char kDeleteThreadName[] = "DeleteThreadRequest";
constexpr char kDeleteItemName[] = "DeleteCommentItemRequest";
constexpr char kThreadIdKey[] = "threadId";
constexpr char kItemIdKey[] = "itemId";
using DeleteThreadRequest = DeleteRequest<kDeleteThreadName, kThreadIdKey>;
using DeleteCommentItemRequest = DeleteRequest<kDeleteItemName, kItemIdKey>;

using State = std::shared_ptr<const ProjectPathState>;

// Opens the project's store, runs `op` on it off the I/O threads, and closes it.
template <class F>
asio::awaitable<std::invoke_result_t<F&, CommentStorage&>> with_store(fs::path dir, F op) {
  using R = std::invoke_result_t<F&, CommentStorage&>;
  // Each call opens its own store. A handler that makes two calls, such as reply or update, holds
  // nothing between them. The job returns the open error as its own unexpected result, so `R` must
  // be a `std::expected` whose error type accepts it. `close` runs only when the store opened, and
  // the result of `op` is returned whether or not it holds an error.
  auto job = [dir = std::move(dir), op = std::move(op)]() mutable -> R {
    auto opened = CommentStorage::open(dir);
    if (!opened) return std::unexpected(opened.error());
    R result = op(*opened);
    opened->close();
    return result;
  };
  // The job, with `dir` and `op` moved into it, runs off the I/O threads. The coroutine resumes
  // with its result once the job finishes.
  co_return co_await vq_infra::blocking(std::move(job));
}

// The success envelope: `data` sits under "data" next to `"success": true`, and the status is 200.
http::Response ok(Json data) {
  Json body = Json::object();
  body["success"] = true;
  body["data"] = std::move(data);
  return http::Response::json(200, vq_infra::json::to_string(body));
}

http::Response ok_only() { return http::Response::json(200, R"({"success":true})"); }

// The format is checked only at run time and is given one argument, so `log_format` must hold
// exactly one `{}`. The client gets the same message as the log, with status 500.
http::Response failed(const char* log_format, const std::string& message) {
  VQ_ERROR(kTarget, fmt::runtime(log_format), message);
  return http::Response::text(500, message);
}

// Reads the body and finds the project folder; either may answer instead.
template <class T>
struct Prepared {
  T body;
  fs::path dir;
  std::string project_id;
};

template <class T>
std::expected<Prepared<T>, http::Response> prepare(const http::Request& req, const ProjectPathState& state) {
  // A body that cannot be read already carries its own answer, which is passed back unchanged.
  auto body = http::read_json_body<T>(req);
  if (!body) return std::unexpected(std::move(body.error()));
  // A NUL would cut the name that the system and git act on.
  bool nul = body->project_path && vq_infra::fs::has_nul(*body->project_path);
  // Only bodies with a `file_path` member, the query and create requests, have that path checked
  // too. The other bodies read "filePath" but do not keep it.
  if constexpr (requires { body->file_path; }) nul = nul || vq_infra::fs::has_nul(body->file_path);
  if (nul) return std::unexpected(http::Response::text(400, "Path contains a NUL byte"));
  // The project folder comes from the body's path or, without one, from the headers and state. A
  // resolution error becomes its own response.
  auto dir = services::shared::resolve_project_dir_with_path(body->project_path, req.headers, state);
  if (!dir) return std::unexpected(dir.error().to_response());
  // `project_id` is the `:project_id` segment of the route. The thread lookups and log lines use
  // it.
  return Prepared<T>{std::move(*body), std::move(*dir), std::string(req.param("project_id"))};
}

http::Handler query_comments(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<QueryCommentsRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    // The file and project id are copied into the lambda because it runs later on another thread,
    // after `with_store` has moved it.
    auto lister = [file = p->body.file_path, id = p->project_id](CommentStorage& s) { return s.list_threads(file, id); };
    auto listing = with_store(p->dir, std::move(lister));
    auto threads = co_await std::move(listing);
    if (!threads) co_return failed("Query comments failed: {}", threads.error().message);
    // The commit is looked up only after the listing succeeds. When it yields no value,
    // `set_if_present` leaves "currentCommit" out of the answer.
    auto head = git_integration::current_commit(p->dir);
    auto commit = co_await std::move(head);
    VQ_INFO(kTarget, "Query comments: project={}, file={}, count={}", p->project_id, p->body.file_path,
            threads->size());
    Json list = Json::array();
    for (const auto& t : *threads) list.push_back(t.to_json());
    Json data = Json::object();
    data["commentList"] = std::move(list);
    vq_infra::json::set_if_present(data, "currentCommit", commit);
    co_return ok(std::move(data));
  };
}

http::Handler create_comment(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<CreateCommentRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto& body = p->body;
    // For example, a file git does not track keeps the stamp "WORKING_TREE". A tracked file whose
    // commit lookup yields nothing keeps it too. Only a tracked file with a current commit gets
    // that commit's id.
    std::string stamp = "WORKING_TREE";
    auto tracked_check = git_integration::is_tracked(p->dir, body.file_path);
    if (co_await std::move(tracked_check)) {
      auto head = git_integration::current_commit(p->dir);
      if (auto commit = co_await std::move(head)) stamp = *commit;
    }
    store::NewThread thread{store::new_id(), store::new_id(),  store::now_timestamp(),
                            body.file_path,  stamp,            body.start_line_number,
                            body.start_column, body.end_line_number, body.end_column,
                            body.quotes,     p->project_id,    body.comment.content,
                            body.comment.author_info};
    // `thread` is captured by copy, so the job owns its data while it runs on the blocking thread.
    auto op = [thread](CommentStorage& s) { return s.create_thread(thread); };
    auto task = with_store(p->dir, std::move(op));
    auto created = co_await std::move(task);
    if (!created) {
      VQ_ERROR(kTarget, "Create comment failed: {}", created.error().message);
      // A store that reports the location as already taken gets a 409 asking for a reply instead.
      // Any other store error gets a 500 with its message.
      if (created.error().location_taken)
        co_return http::Response::text(
            409, "A comment already exists at this location. Please reply to the existing comment instead.");
      co_return http::Response::text(500, created.error().message);
    }
    VQ_INFO(kTarget, "Created comment: project={}, file={}, line={}", p->project_id, body.file_path,
            body.start_line_number);
    Json data = Json::object();
    data["comment"] = created->to_json();
    co_return ok(std::move(data));
  };
}

http::Handler reply_comment(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<ReplyCommentRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto& body = p->body;
    // The lookup yields an expected holding an optional thread id. An error becomes a 500, and an
    // empty optional means no item has this id, which gets a 404.
    auto find = [id = body.item_id](CommentStorage& s) { return s.find_item_thread(id); };
    auto finding = with_store(p->dir, std::move(find));
    auto thread_id = co_await std::move(finding);
    if (!thread_id) co_return failed("Failed to get comment ID: {}", thread_id.error().message);
    if (!*thread_id) co_return http::Response::text(404, "Parent comment item not found");
    // The reply joins the thread that holds the item it answers, and it records that item's id as
    // its parent. The answer is the whole thread after the reply was added.
    store::NewReply reply{**thread_id,       store::new_id(), store::now_timestamp(), body.item_id,
                          body.comment.content, body.comment.author_info};
    auto add = [reply](CommentStorage& s) { return s.add_reply(reply); };
    auto adding = with_store(p->dir, std::move(add));
    auto thread = co_await std::move(adding);
    if (!thread) co_return failed("Create reply failed: {}", thread.error().message);
    VQ_INFO(kTarget, "Created reply: project={}, reply_to={}", p->project_id, body.item_id);
    co_return ok(thread->to_json());
  };
}

http::Handler update_comment_item(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<UpdateCommentContentRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto& body = p->body;
    // The existence check and the update are two separate store openings. A missing item gets a
    // 404 before any write is tried.
    auto check = [id = body.item_id](CommentStorage& s) { return s.item_exists(id); };
    auto checking = with_store(p->dir, std::move(check));
    auto exists = co_await std::move(checking);
    if (!exists) co_return failed("Failed to validate item: {}", exists.error().message);
    if (!*exists) co_return http::Response::text(404, "Comment item not found. Use Item ID from children[] array.");
    // The timestamp is taken on the I/O thread when the lambda is built, not when the job runs.
    auto update = [id = body.item_id, content = body.content, at = store::now_timestamp()](CommentStorage& s) {
      return s.update_item_content(id, content, at);
    };
    auto updating = with_store(p->dir, std::move(update));
    auto thread = co_await std::move(updating);
    if (!thread) co_return failed("Update comment failed: {}", thread.error().message);
    VQ_INFO(kTarget, "Updated comment item: project={}, item={}", p->project_id, body.item_id);
    co_return ok(thread->to_json());
  };
}

http::Handler toggle_like(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<ToggleLikeRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    const auto& body = p->body;
    // Only the author's id is passed on. The store decides from its state which action was taken
    // and returns it, and the answer reports that action under "action".
    auto toggle = [id = body.item_id, user = body.author_info.id, at = store::now_timestamp()](CommentStorage& s) {
      return s.toggle_like(id, user, at);
    };
    auto toggling = with_store(p->dir, std::move(toggle));
    auto action = co_await std::move(toggling);
    if (!action) co_return failed("Toggle like failed: {}", action.error().message);
    VQ_INFO(kTarget, "Toggle like: project={}, item={}, action={}", p->project_id, body.item_id, *action);
    Json data = Json::object();
    data["action"] = *action;
    co_return ok(std::move(data));
  };
}

http::Handler batch_update_positions(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<BatchUpdatePositionsRequest>(req, *state);
    if (!p) co_return std::move(p.error());
    // The whole update list is copied into the job, together with a single timestamp that applies
    // to every update.
    auto move = [updates = p->body.updates, at = store::now_timestamp()](CommentStorage& s) {
      return s.batch_update_positions(updates, at);
    };
    auto moving = with_store(p->dir, std::move(move));
    auto count = co_await std::move(moving);
    if (!count) co_return failed("Batch update positions failed: {}", count.error().message);
    VQ_INFO(kTarget, "Batch updated positions: project={}, count={}", p->project_id, *count);
    // Unlike `ok`, this answer puts the count at the top level as "updated" and has no "data"
    // member.
    Json body = Json::object();
    body["success"] = true;
    body["updated"] = *count;
    co_return http::Response::json(200, vq_infra::json::to_string(body));
  };
}

// The two deletes differ only in the store call and their texts.
struct DeleteTexts {
  // `failed_log` gets the error message as its one argument. `done_log` gets the project id and
  // then the deleted id.
  const char* failed_log;
  const char* not_found;
  const char* done_log;
};

template <class Body, class Op>
http::Handler delete_handler(State state, DeleteTexts texts, Op op) {
  return [state, texts, op](http::Request& req) -> asio::awaitable<http::Response> {
    auto p = prepare<Body>(req, *state);
    if (!p) co_return std::move(p.error());
    auto remove = [op, id = p->body.id](CommentStorage& s) { return op(s, id); };
    auto removing = with_store(p->dir, std::move(remove));
    auto deleted = co_await std::move(removing);
    if (!deleted) co_return failed(texts.failed_log, deleted.error().message);
    // A successful call that removed nothing returns false, and the client gets a 404 with the
    // not-found text.
    if (!*deleted) co_return http::Response::text(404, texts.not_found);
    VQ_INFO(kTarget, fmt::runtime(texts.done_log), p->project_id, p->body.id);
    co_return ok_only();
  };
}

}  // namespace

// Every route, including query and delete, is a POST, and each path binds `:project_id`. The two
// deletes differ only in their body type, their texts and the storage call.
http::Router routes(std::shared_ptr<const ProjectPathState> state) {
  http::Router r;
  r.post("/projects/:project_id/comments/query", query_comments(state));
  r.post("/projects/:project_id/comments", create_comment(state));
  r.post("/projects/:project_id/comments/reply", reply_comment(state));
  r.post("/projects/:project_id/comments/items/update", update_comment_item(state));
  r.post("/projects/:project_id/comments/batch-update-positions", batch_update_positions(state));
  r.post("/projects/:project_id/comments/delete",
         delete_handler<DeleteThreadRequest>(
             state, {"Delete thread failed: {}", "Comment thread not found", "Deleted thread: project={}, thread={}"},
             [](CommentStorage& s, const std::string& id) { return s.delete_thread(id); }));
  r.post("/projects/:project_id/comments/items/delete",
         delete_handler<DeleteCommentItemRequest>(
             state,
             {"Delete comment item failed: {}", "Comment item not found", "Deleted comment item: project={}, item={}"},
             [](CommentStorage& s, const std::string& id) { return s.delete_item(id); }));
  r.post("/projects/:project_id/comments/items/like", toggle_like(state));
  return r;
}

}  // namespace vq_server::api::comments
