/*
 * HTTP handlers for one project's files: tree and flat listings, reading and saving content, and
 * creating, deleting and renaming files and folders. Each handler reads its query record, resolves
 * the project directory from the request headers and the shared state, and then passes the
 * filesystem work to the file services. Most of that work runs through run_blocking, which can
 * fail on its own. That outer failure is returned as it is, while a service's FileError goes
 * through failure(). Large answers are written directly into a string rather than built as a Json
 * tree, and routes binds every handler to its method and path.
 */
#include "server/api/files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "infra/json/direct_writer.h"
#include "infra/log/log.h"
#include "server/http/extract.h"
#include "server/api/files_support.h"
#include "server/services/files/backend.h"
#include "server/services/files/content.h"
#include "server/services/files/io.h"
#include "server/services/files/tree.h"

namespace vq_server::api::files {
namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::files;
using services::shared::resolve_project_dir;
using vq_infra::json::append_quoted;
using vq_infra::json::append_u64;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;
using Clock = std::chrono::steady_clock;

// Separate log targets, so tree-walk and content-read messages are filed apart from the handler's
// own lines.
constexpr const char* kTreeTarget = "vq_server::services::files::tree";
constexpr const char* kIoTarget = "vq_server::services::files::io";

// An empty parent_path means the project root in get_file_tree.
struct FileTreeQuery {
  static constexpr std::string_view json_name = "FileTreeQuery";
  bool refresh = false;
  std::string parent_path;
  static FileTreeQuery read_json(RecordReader& r) {
    FileTreeQuery q;
    q.refresh = r.field<bool>("refresh", false);
    q.parent_path = r.field<std::string>("parent_path", "");
    return q;
  }
};

// Hidden entries and metadata are included unless the query turns them off.
struct LazyFileTreeQuery {
  static constexpr std::string_view json_name = "LazyFileTreeQuery";
  std::string parent_path;
  bool include_hidden = true;
  std::uint32_t max_depth = 1;
  bool include_metadata = true;
  static LazyFileTreeQuery read_json(RecordReader& r) {
    LazyFileTreeQuery q;
    q.parent_path = r.field<std::string>("parent_path", "");
    q.include_hidden = r.field<bool>("include_hidden", true);
    q.max_depth = r.field<std::uint32_t>("max_depth", 1);
    q.include_metadata = r.field<bool>("include_metadata", true);
    return q;
  }
};

// entry_type is not checked here. list_files accepts only "files", "directories" or "both" and
// answers 400 for anything else.
struct FileListQuery {
  static constexpr std::string_view json_name = "FileListQuery";
  bool include_hidden = false;
  bool include_metadata = false;
  std::string entry_type = "files";
  static FileListQuery read_json(RecordReader& r) {
    FileListQuery q;
    q.include_hidden = r.field<bool>("include_hidden", false);
    q.include_metadata = r.field<bool>("include_metadata", false);
    q.entry_type = r.field<std::string>("entry_type", "files");
    return q;
  }
};

// file_path is required, so a query without it fails to read, and the content to write comes in
// the query string itself.
struct CreateFileQuery {
  static constexpr std::string_view json_name = "CreateFileQuery";
  std::string file_path;
  std::string content;
  bool overwrite = false;
  std::optional<std::string> user_id;
  static CreateFileQuery read_json(RecordReader& r) {
    CreateFileQuery q;
    q.file_path = r.required<std::string>("file_path");
    q.content = r.field<std::string>("content", "");
    // Unlike the other flags, a bad value is named in the answer.
    q.overwrite = r.custom<bool>(
        "overwrite",
        [](const vq_infra::json::ValueRef& v) {
          // The raw text is compared exactly, so only "true" and "false" pass. "TRUE", "1" or
          // "yes" fail with "true or false" as the expected value.
          if (v.text_view() == "true") return true;
          if (v.text_view() != "false") v.fail_value("true or false");
          return false;
        },
        false);
    q.user_id = r.optional<std::string>("user_id");
    return q;
  }
};

// Missing parent folders are created unless recursive=false is given.
struct CreateFolderQuery {
  static constexpr std::string_view json_name = "CreateFolderQuery";
  std::string folder_path;
  bool recursive = true;
  static CreateFolderQuery read_json(RecordReader& r) {
    CreateFolderQuery q;
    q.folder_path = r.required<std::string>("folder_path");
    q.recursive = r.field<bool>("recursive", true);
    return q;
  }
};

// max_items (default 1000) is handed to delete_folder as its limit.
struct DeleteFolderQuery {
  static constexpr std::string_view json_name = "DeleteFolderQuery";
  std::string folder_path;
  std::uint64_t max_items = 1000;
  static DeleteFolderQuery read_json(RecordReader& r) {
    DeleteFolderQuery q;
    q.folder_path = r.required<std::string>("folder_path");
    q.max_items = r.field<std::uint64_t>("max_items", 1000);
    return q;
  }
};

struct DeletePathQuery {
  static constexpr std::string_view json_name = "DeletePathQuery";
  std::uint64_t max_items = 1000;
  static DeletePathQuery read_json(RecordReader& r) { return {r.field<std::uint64_t>("max_items", 1000)}; }
};

struct RenamePathQuery {
  static constexpr std::string_view json_name = "RenamePathQuery";
  std::string new_path;
  static RenamePathQuery read_json(RecordReader& r) { return {r.required<std::string>("new_path")}; }
};

// Only file_content is required. The key names mix snake_case ("file_content", "encoding") with
// camelCase ("roomId", "filePath", "userId", "userName"), and clients must match them exactly.
struct SaveFileRequest {
  static constexpr std::string_view json_name = "SaveFileRequest";
  std::string file_content;
  std::optional<std::string> encoding;
  std::optional<std::string> room_id;
  std::optional<std::string> file_path;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  static SaveFileRequest read_json(RecordReader& r) {
    SaveFileRequest q;
    q.file_content = r.required<std::string>("file_content");
    q.encoding = r.optional<std::string>("encoding");
    q.room_id = r.optional<std::string>("roomId");
    q.file_path = r.optional<std::string>("filePath");
    q.user_id = r.optional<std::string>("userId");
    q.user_name = r.optional<std::string>("userName");
    return q;
  }
};

// Renders a flag as "true"/"false" for the latency log lines.
const char* flag(bool value) { return value ? "true" : "false"; }

// The error_code overload makes a failed check read as "does not exist" instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A failed check reads as "not a directory", with no exception.
bool path_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Answers a service's record, or its failure unchanged.
template <class Record>
http::Response answer(const std::expected<Record, svc::FileError>& result) {
  if (!result) return failure(result.error());
  return json_answer(result->to_json());
}

// Checks that the folder stays inside the project before touching the disk. It answers an empty
// tree for a folder that does not exist, and otherwise walks the tree on the blocking pool.
http::Handler get_file_tree(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FileTreeQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const fs::path folder = query->parent_path.empty() ? *dir : svc::join_request_path(*dir, query->parent_path);
    if (auto error = svc::check_path(folder, *dir)) co_return failure(*error);
    Json record = Json::object();
    record["success"] = true;
    // A missing folder is not a 404 here: the client gets {"success":true,"fileTree":[]}.
    if (!path_exists(folder)) {
      record["fileTree"] = Json::array();
      co_return json_answer(record);
    }
    // Copies of the root and the relative path are captured because the walk runs away from the
    // request coroutine.
    auto work = [root = *dir, relative = query->parent_path] {
      const auto start = Clock::now();
      // The outer object is opened here and closed by the '}' below, around the JSON that
      // append_file_tree_json writes. The node count it returns is used only for the log line.
      std::string body = "{\"success\":true,\"fileTree\":";
      const std::uint64_t count = svc::append_file_tree_json(body, root, relative);
      body += '}';
      VQ_INFO(kTreeTarget, "File tree traversal completed: total_nodes={}, elapsed_time={}ms", count,
              elapsed_ms(start));
      return body;
    };
    auto body = co_await run_blocking(std::move(work));
    if (!body) co_return std::move(body.error());
    co_return http::Response::json(200, std::move(*body));
  };
}

// Lists one level of a folder. A missing folder or a path to a file gets 404 "Directory not found"
// before any listing work starts.
http::Handler get_lazy_file_tree(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<LazyFileTreeQuery>(req);
    if (!query) co_return std::move(query.error());
    const auto start = Clock::now();
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const fs::path folder = query->parent_path.empty() ? *dir : svc::join_request_path(*dir, query->parent_path);
    if (auto error = svc::check_path(folder, *dir)) co_return failure(*error);
    if (!path_is_dir(folder)) co_return http::Response::text(404, "Directory not found");
    auto work = [project = *dir, folder, hidden = query->include_hidden, metadata = query->include_metadata] {
      return svc::list_lazy_level(project, folder, hidden, metadata);
    };
    auto listed = co_await run_blocking(std::move(work));
    // The outer failure means the pool job itself failed. The inner one, checked next, is the
    // service's FileError.
    if (!listed) co_return std::move(listed.error());
    if (!*listed) co_return failure(listed->error());
    const auto& nodes = listed->value();
    // project_id is echoed from the route parameter, not taken from the resolved directory.
    const std::string project_id(req.param("project_id"));
    VQ_INFO(kTarget, "[LATENCY] lazy-file-tree: {}ms | project={} | parent={} | children={} | hidden={} | metadata={}",
            elapsed_ms(start), project_id, query->parent_path, nodes.size(), flag(query->include_hidden),
            flag(query->include_metadata));
    // The answer has the fields success, parent_path (echoed as given, "" for the root), children,
    // total_count and project_id, in that order.
    std::string body = "{\"success\":true,\"parent_path\":";
    append_quoted(body, query->parent_path);
    body += ",\"children\":";
    nodes.append_json(body);
    body += ",\"total_count\":";
    append_u64(body, nodes.size());
    body += ",\"project_id\":";
    append_quoted(body, project_id);
    body += '}';
    co_return http::Response::json(200, std::move(body));
  };
}

// Resolves the project, so an unresolvable project still gets its error, then answers success
// without touching the filesystem.
http::Handler refresh_files(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    VQ_INFO(kTreeTarget, "Files refreshed (no-op)");
    Json record = Json::object();
    record["success"] = true;
    record["message"] = "Files refreshed successfully";
    VQ_INFO(kTarget, "Files refreshed for project {}", req.param("project_id"));
    co_return json_answer(record);
  };
}

// Checks entry_type before asking the backend. "files" fetches only files, "directories" only
// folders, and "both" fetches files first and appends the folders after them. An exception thrown
// while awaiting the backend becomes a 500 "Task join error".
http::Handler list_files(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FileListQuery>(req);
    if (!query) co_return std::move(query.error());
    const auto start = Clock::now();
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const std::string& type = query->entry_type;
    if (type != "files" && type != "directories" && type != "both")
      co_return http::Response::text(
          400, fmt::format("Invalid entry_type: {}. Must be 'files', 'directories', or 'both'", type));
    auto backend = svc::select_files_backend();
    svc::LazyNodes nodes;
    try {
      if (type != "directories") {
        auto files = co_await backend->get_files(*dir, query->include_hidden, query->include_metadata);
        if (!files) co_return failure(files.error());
        nodes = std::move(*files);
      }
      if (type != "files") {
        auto folders = co_await backend->get_directories(*dir, query->include_hidden, query->include_metadata);
        if (!folders) co_return failure(folders.error());
        // When no files were fetched, which is always the case for "directories", the folders are
        // moved in instead of appended.
        if (nodes.size() == 0) {
          nodes = std::move(*folders);
        } else {
          nodes.append(*folders);
        }
      }
    } catch (const std::exception& e) {
      co_return http::Response::text(500, std::string("Task join error: ") + e.what());
    }
    const std::string project_id(req.param("project_id"));
    // The count is taken before nodes is moved into the pool job, because nodes is empty after
    // that.
    const std::size_t count = nodes.size();
    // Sorting and writing a large listing is work for the blocking pool, not the I/O thread.
    auto work = [nodes = std::move(nodes), project_id]() mutable {
      nodes.sort();
      std::string body = "{\"success\":true,\"project_id\":";
      append_quoted(body, project_id);
      body += ",\"files\":";
      nodes.append_json(body);
      body += ",\"total_count\":";
      append_u64(body, nodes.size());
      body += '}';
      return body;
    };
    auto body = co_await run_blocking(std::move(work));
    if (!body) co_return std::move(body.error());
    VQ_INFO(kTreeTarget, "File list completed: backend={}, entry_type={}, count={}", backend->name(), type, count);
    VQ_INFO(kTarget, "[LATENCY] get-file-list: {}ms | project={} | count={} | type={} | hidden={} | metadata={}",
            elapsed_ms(start), project_id, count, type, flag(query->include_hidden), flag(query->include_metadata));
    co_return http::Response::json(200, std::move(*body));
  };
}

// Opens the file through the project root handle and reads its metadata with fstat on that same
// descriptor. A missing file gets 404 and a directory gets 400. Other open failures go through
// beneath_failure with the full path.
http::Handler get_file_content(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FilePathQuery>(req);
    if (!query) co_return std::move(query.error());
    const auto start = Clock::now();
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    // target is used for the MIME type, the file name and error text. The open itself goes through
    // the checked project path in `at`.
    const fs::path target = svc::join_request_path(*dir, query->file_path);
    auto at = svc::project_path(*dir, query->file_path);
    if (!at) co_return failure(at.error());
    auto work = [at = std::move(*at), target, file_path = query->file_path]() -> std::expected<Json, svc::FileError> {
      auto file = at.root.open(at.rel, O_RDONLY);
      if (!file) {
        if (svc::is_missing(file.error())) return std::unexpected(svc::FileError{404, "File not found"});
        return std::unexpected(svc::beneath_failure(file.error(), "Failed to open file: ", target));
      }
      struct stat st;
      if (::fstat(file->get(), &st) != 0)
        return std::unexpected(svc::FileError{500, "Failed to read metadata: " + svc::os_error_text(errno)});
      if (S_ISDIR(st.st_mode)) return std::unexpected(svc::FileError{400, "Cannot read directory content"});
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::string mime = svc::mime_type_for_path(target);
      auto content = svc::read_file_content(file->get(), size, mime);
      if (!content) return std::unexpected(content.error());
      VQ_INFO(kIoTarget, "File content retrieved: {} (size: {}, text: {})", file_path, size,
              flag(content->is_text));
      Json record = Json::object();
      record["success"] = true;
      vq_infra::json::set_if_present(record, "content", content->content);
      record["fileName"] = svc::last_name_or(target, "unknown");
      record["filePath"] = file_path;
      record["size"] = size;
      record["mimeType"] = mime;
      record["isText"] = content->is_text;
      // mtime is sent as fractional seconds, so tv_sec 10 with tv_nsec 500000000 becomes 10.5. It
      // is left out when tv_sec is negative.
      if (st.st_mtim.tv_sec >= 0)
        record["mtime"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      vq_infra::json::set_if_present(record, "encoding", content->encoding);
      return record;
    };
    auto record = co_await run_blocking(std::move(work));
    if (!record) co_return std::move(record.error());
    if (!*record) co_return failure(record->error());
    // The log labels the read base64 when the service set an encoding field, and utf-8 otherwise.
    const char* encoding = record->value().contains("encoding") ? "base64" : "utf-8";
    http::Response response = json_answer(record->value());
    VQ_INFO(kTarget, "[LATENCY] get-file-content: {}ms | project={} | file={} | encoding={}", elapsed_ms(start),
            req.param("project_id"), query->file_path, encoding);
    co_return response;
  };
}

// The first `n` bytes of `text`, cut back to a character boundary.
std::string_view preview(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The file path comes from the query and the content from the JSON body. Only an encoding of
// exactly "base64" selects a binary save, and any other value, or none, saves as text.
http::Handler save_file_content(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FilePathQuery>(req);
    if (!query) co_return std::move(query.error());
    auto body = http::read_json_body<SaveFileRequest>(req);
    if (!body) co_return std::move(body.error());
    const auto start = Clock::now();
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const std::string encoding = body->encoding.value_or("utf-8");
    const bool binary = encoding == "base64";
    const std::size_t content_length = body->file_content.size();
    VQ_INFO(kTarget, "[save_file_content] Request received: file_path={}, encoding={}, content_length={}",
            query->file_path, encoding, content_length);
    if (binary)
      VQ_INFO(kTarget, "[save_file_content] Using binary save (base64), content preview: {}",
              preview(body->file_content, 100));
    // The body content is moved into the job so a large upload is not copied.
    auto work = [project = *dir, file_path = query->file_path, content = std::move(body->file_content), binary] {
      return svc::save_file(project, file_path, content, binary);
    };
    auto saved = co_await run_blocking(std::move(work));
    if (!saved) co_return std::move(saved.error());
    http::Response response = answer(*saved);
    // The latency line is logged only when the save succeeded. A failed save is still answered
    // through answer().
    if (*saved)
      VQ_INFO(kTarget, "[LATENCY] save-file-content: {}ms | project={} | file={} | encoding={} | size={}",
              elapsed_ms(start), req.param("project_id"), query->file_path, encoding, content_length);
    co_return response;
  };
}

// The whole query, content included, is moved into the pool job.
http::Handler create_file(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<CreateFileQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto work = [project = *dir, q = std::move(*query)] {
      return svc::create_file(project, q.file_path, q.content, q.overwrite);
    };
    auto created = co_await run_blocking(std::move(work));
    if (!created) co_return std::move(created.error());
    co_return answer(*created);
  };
}

http::Handler create_folder(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<CreateFolderQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    auto work = [project = *dir, q = std::move(*query)] {
      return svc::create_folder(project, q.folder_path, q.recursive);
    };
    auto created = co_await run_blocking(std::move(work));
    if (!created) co_return std::move(created.error());
    co_return answer(*created);
  };
}

// Logs the request first, then deletes on the blocking pool, and answers the service's record or
// its failure.
http::Handler delete_file(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FilePathQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    VQ_INFO(kTarget, "Deleting file: {} from project {} at {}", query->file_path, req.param("project_id"),
            dir->string());
    auto work = [project = *dir, file_path = query->file_path] { return svc::delete_file(project, file_path); };
    auto deleted = co_await run_blocking(std::move(work));
    if (!deleted) co_return std::move(deleted.error());
    co_return answer(*deleted);
  };
}

// Hands max_items from the query to the service with the folder path.
http::Handler delete_folder(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<DeleteFolderQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    VQ_INFO(kTarget, "Deleting folder: {} from project {} at {} (max_items: {})", query->folder_path,
            req.param("project_id"), dir->string(), query->max_items);
    auto work = [project = *dir, q = *query] { return svc::delete_folder(project, q.folder_path, q.max_items); };
    auto deleted = co_await run_blocking(std::move(work));
    if (!deleted) co_return std::move(deleted.error());
    co_return answer(*deleted);
  };
}

// The answer of DELETE path/*: the service's record with `type` after `operation`.
Json with_type(Json record, const char* type) {
  // Copies keys in the order items() yields them and inserts "type" right after "operation". A
  // record with no "operation" key gets no "type".
  Json out = Json::object();
  for (auto& [key, value] : record.items()) {
    out[key] = value;
    if (key == "operation") out["type"] = type;
  }
  return out;
}

// Deletes whatever the wildcard path names, choosing the service by what is on disk. A missing
// path gets 404, a regular file goes to delete_file, a directory goes to delete_folder with
// max_items, and anything else gets 400.
http::Handler delete_path(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<DeletePathQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const std::string full_path(req.param("full_path"));
    const fs::path target = svc::join_request_path(*dir, full_path);
    // A path with an embedded NUL is refused with check_path's answer before any filesystem call.
    if (vq_infra::fs::has_nul(full_path)) co_return failure(*svc::check_path(target, *dir));
    VQ_INFO(kTarget, "Delete request for path: {} in project {} at {}", full_path, req.param("project_id"),
            dir->string());
    if (!path_exists(target)) co_return http::Response::text(404, fmt::format("Path not found: {}", full_path));
    std::error_code ec;
    // Regular files are tested first, so only non-files reach the directory check.
    if (fs::is_regular_file(target, ec)) {
      VQ_INFO(kTarget, "Detected file, calling delete_file service for: {}", full_path);
      auto work = [project = *dir, full_path] { return svc::delete_file(project, full_path); };
      auto deleted = co_await run_blocking(std::move(work));
      if (!deleted) co_return std::move(deleted.error());
      if (!*deleted) co_return failure(deleted->error());
      co_return json_answer(with_type((*deleted)->to_json(), "file"));
    }
    if (path_is_dir(target)) {
      VQ_INFO(kTarget, "Detected folder, calling delete_folder service for: {}", full_path);
      auto work = [project = *dir, full_path, max = query->max_items] {
        return svc::delete_folder(project, full_path, max);
      };
      auto deleted = co_await run_blocking(std::move(work));
      if (!deleted) co_return std::move(deleted.error());
      if (!*deleted) co_return failure(deleted->error());
      co_return json_answer(with_type((*deleted)->to_json(), "folder"));
    }
    co_return http::Response::text(400, fmt::format("Path is neither a regular file nor directory: {}", full_path));
  };
}

// The old path comes from the wildcard route segment and the new one from the new_path query
// field.
http::Handler rename_path(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<RenamePathQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const std::string full_path(req.param("full_path"));
    VQ_INFO(kTarget, "Rename request for path: {} -> {} in project {} at {}", full_path, query->new_path,
            req.param("project_id"), dir->string());
    auto work = [project = *dir, full_path, new_path = query->new_path] {
      return svc::rename_path(project, full_path, new_path);
    };
    auto renamed = co_await run_blocking(std::move(work));
    if (!renamed) co_return std::move(renamed.error());
    co_return answer(*renamed);
  };
}

}  // namespace

// GET and POST share the file-content path. The trailing *full_path in the path routes captures
// the rest of the URL as the full_path parameter that delete_path and rename_path read.
http::Router routes(State state) {
  http::Router router;
  router.get("/projects/:project_id/file-content", get_file_content(state));
  router.post("/projects/:project_id/file-content", save_file_content(state));
  router.post("/projects/:project_id/file-upload", upload_files(state));
  router.get("/projects/:project_id/files", get_file_tree(state));
  router.post("/projects/:project_id/files/refresh", refresh_files(state));
  router.get("/projects/:project_id/file-tree-lazy", get_lazy_file_tree(state));
  router.get("/projects/:project_id/file-list", list_files(state));
  router.get("/projects/:project_id/file-raw", download_raw_file(state));
  router.get("/projects/:project_id/folder-download", download_folder(state));
  router.post("/projects/:project_id/files/create", create_file(state));
  router.post("/projects/:project_id/folders/create", create_folder(state));
  router.del("/projects/:project_id/files/delete", delete_file(state));
  router.del("/projects/:project_id/folders/delete", delete_folder(state));
  router.del("/projects/:project_id/path/*full_path", delete_path(state));
  router.patch("/projects/:project_id/path/*full_path", rename_path(state));
  return router;
}

}  // namespace vq_server::api::files
