// Upload and the two downloads: the endpoints that move whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/http/extract.h"
#include "server/api/files_support.h"
#include "server/services/files/compression.h"
#include "server/services/files/content.h"
#include "server/services/files/io.h"
#include "server/services/files/multipart.h"

namespace vq_server::api::files {

namespace fs = std::filesystem;
namespace svc = vq_server::services::files;
using services::shared::resolve_project_dir;
using vq_infra::json::Json;

namespace {

// Log target for the download steps, kept apart from kTarget so those lines carry the compression
// service's name.
constexpr const char* kCompressionTarget = "vq_server::services::files::compression";
// Each read of a streamed download asks for at most 64 KiB (65536 bytes), so a 150000-byte file
// goes out as 65536, 65536 and 18928 bytes.
constexpr std::size_t kStreamChunk = 64 * 1024;

// Sole owner of a descriptor: it closes the descriptor on destruction unless the number is
// negative. Copying is deleted so two owners never close the same number.
struct FdOwner {
  int fd = -1;
  explicit FdOwner(int f) : fd(f) {}
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
};

// One read's outcome: the bytes read, empty at end of file, and whether read failed with an error
// other than EINTR.
struct ReadChunk {
  std::string bytes;
  bool failed = false;
};

// What the upload form carried, its files in arrival order.
struct UploadForm {
  // One "files" part: the client's file name if the part had one, and a view of its bytes that
  // owns nothing, so the form is usable only while the parsed parts live.
  struct File {
    std::optional<std::string> name;
    std::string_view data;
  };
  std::vector<File> files;
  // Raw text of the paths field, absent when the form had none.
  std::optional<std::string> paths_text;
  bool overwrite = false;
};

// Walks the parts in arrival order. Unnamed parts are ignored and "files" parts append. For both
// spellings of the paths field and for the overwrite field, whichever part came last wins.
// overwrite is true only for the exact text "true", so "True" or "1" leave it false.
UploadForm read_upload_form(const std::vector<svc::MultipartPart>& parts) {
  UploadForm form;
  for (const auto& part : parts) {
    if (!part.name) continue;
    if (*part.name == "files") {
      form.files.push_back({part.file_name, part.data});
    } else if (*part.name == "file_paths" || *part.name == "filePaths") {
      form.paths_text = part.text();
    } else if (*part.name == "overwrite") {
      form.overwrite = part.text() == "true";
    }
  }
  return form;
}

// A JSON array of strings when the text starts with "[", else one path.
std::optional<std::vector<std::string>> upload_paths(const std::optional<std::string>& text) {
  // With no paths field the result is one empty path, which pairs with exactly one file; two files
  // sent without a paths field fail the count check in upload_files.
  if (!text) return std::vector<std::string>{""};
  // Text not starting with "[" is a single path, so "src/a.txt" gives ["src/a.txt"].
  if (!text->starts_with('[')) return std::vector<std::string>{*text};
  auto parsed = vq_infra::json::read<std::vector<std::string>>(*text);
  // Text the reader cannot turn into a list of strings gives nullopt, which upload_files answers
  // with 400 "Invalid file_paths JSON".
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The per-file entry for a failed store; a part sent without a file name is reported as "unknown".
Json failure_record(const UploadForm::File& file, const std::string& path, const std::string& error) {
  Json o = Json::object();
  o["success"] = false;
  o["fileName"] = file.name.value_or("unknown");
  o["filePath"] = path;
  o["error"] = error;
  return o;
}

// True for any byte below 0x20 except tab, or for DEL; bytes of 0x80 and above pass, so UTF-8
// names are not refused here.
bool has_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// The same byte test with the opposite sense: a content type holding a control character other
// than tab is replaced by application/octet-stream in download_response.
bool valid_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Checks the client-chosen archive name in this order: a path separator or NUL, then any "..",
// then emptiness after trimming white space, then a length over 200 characters. Characters are
// counted as UTF-8 code points by skipping continuation bytes, so "é" (two bytes) counts once.
// Trimming affects only these checks; ".zip" is appended to the untrimmed name.
std::optional<std::string> archive_name_error(const std::string& name) {
  for (char c : {'/', '\\', '\0'})
    if (name.find(c) != std::string::npos)
      return fmt::format("Invalid filename: contains forbidden character '{}'", std::string_view(&c, 1));
  // The ".." test matches anywhere in the name, so "a..b" is refused too.
  if (name.find("..") != std::string::npos) return std::string("Invalid filename: contains '..'");
  const std::string_view trimmed = vq_infra::text::trim_white_space(name);
  if (trimmed.empty()) return std::string("Filename cannot be empty");
  std::size_t chars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > 200) return std::string("Filename too long (max 200 characters)");
  return std::nullopt;
}

// Builds the 200 streaming answer. file_body takes over fd, and the length is announced up front.
http::Response download_response(int fd, std::uint64_t length, const std::string& content_type,
                                 const std::string& disposition_name) {
  http::Response response;
  response.status = 200;
  response.headers.add("content-type", valid_header_value(content_type) ? content_type : "application/octet-stream");
  response.headers.add("content-length", std::to_string(length));
  const auto disposition = attachment_disposition(disposition_name);
  // A name that attachment_disposition refuses (control characters or invalid UTF-8) falls back to
  // "download", which always yields a value.
  response.headers.add("content-disposition", disposition ? *disposition : *attachment_disposition("download"));
  response.headers.add("cache-control", "no-cache");
  response.stream = file_body(fd, kStreamChunk);
  return response;
}

// Query of the folder download. When filename is given, it becomes the archive name before ".zip".
struct FolderDownloadQuery {
  static constexpr std::string_view json_name = "FolderDownloadQuery";
  std::string folder_path;
  std::string format = "zip";
  std::optional<std::string> filename;
  static FolderDownloadQuery read_json(vq_infra::json::RecordReader& r) {
    FolderDownloadQuery q;
    q.folder_path = r.required<std::string>("folder_path");
    q.format = r.field<std::string>("format", "zip");
    q.filename = r.optional<std::string>("filename");
    return q;
  }
};

}  // namespace

// Wraps fd in a shared FdOwner that is captured by the body and by each read job. The descriptor
// therefore stays open while a read runs, and it closes when the last copy goes, even if the
// response is never sent.
std::function<asio::awaitable<void>(http::StreamWriter&)> file_body(int fd, std::size_t chunk) {
  auto owner = std::make_shared<FdOwner>(fd);
  return [owner, chunk](http::StreamWriter& writer) -> asio::awaitable<void> {
    for (;;) {
      // The read runs on the blocking pool. EINTR retries, a negative result marks failure, and
      // the buffer shrinks to the bytes actually read.
      auto work = [owner, chunk] {
        ReadChunk out;
        out.bytes.resize(chunk);
        ssize_t n;
        do {
          n = ::read(owner->fd, out.bytes.data(), chunk);
        } while (n < 0 && errno == EINTR);
        out.failed = n < 0;
        out.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
      };
      ReadChunk piece = co_await vq_infra::blocking(std::move(work));
      // A read error ends the body early; the client sees fewer bytes than announced.
      if (piece.failed || piece.bytes.empty()) co_return;
      // A write that reports failure stops the stream without further reads.
      if (!co_await writer.write(piece.bytes)) co_return;
    }
  };
}

std::optional<std::string> attachment_disposition(std::string_view name) {
  if (has_control_characters(name) || !vq_infra::text::is_valid_utf8(name)) return std::nullopt;
  std::string fallback;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      if ((c & 0xC0) != 0x80) fallback += '_';
      continue;
    }
    if (c == '"' || c == '\\') fallback += '\\';
    fallback += static_cast<char>(c);
  }
  std::string header = "attachment; filename=\"" + fallback + "\"";
  if (!ascii) {
    header += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      const bool plain = std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) !=
                                                 std::string_view::npos;
      header += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
  }
  return header;
}

// Checks run before the body is touched: the boundary first (400), then the project folder, then
// the body's read status. Parsing and storing run in one blocking job that takes ownership of the
// body.
http::Handler upload_files(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    const auto boundary = svc::multipart_boundary(req.header("content-type").value_or(""));
    if (!boundary) co_return http::Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    if (req.body_status == http::BodyStatus::TooLarge)
      // The body is refused before it is read; what grows past the limit is a
      // file's data (text parts are small), so the answer names that step.
      co_return http::Response::text(400, "Failed to read file data: request body exceeds the limit of 104857600 bytes");
    if (req.body_status == http::BodyStatus::ReadFailed)
      co_return http::Response::text(400, "Failed to read multipart field: the request body could not be read");
    // The job captures state so the upload size limits stay alive for the pool thread.
    auto work = [project = *dir, body = std::move(req.body), boundary = *boundary, state]() -> http::Response {
      auto parts = svc::parse_multipart(body, boundary);
      if (!parts) return http::Response::text(400, "Failed to read multipart field: " + parts.error());
      const UploadForm form = read_upload_form(*parts);
      const auto paths = upload_paths(form.paths_text);
      if (!paths) return http::Response::text(400, "Invalid file_paths JSON");
      // Paths pair with files by position, so the counts must agree. Three files with two paths
      // gives "File count (3) does not match path count (2)".
      if (paths->size() != form.files.size())
        return http::Response::text(
            400, fmt::format("File count ({}) does not match path count ({})", form.files.size(), paths->size()));
      Json results = Json::array();
      std::size_t succeeded = 0;
      std::uint64_t total_size = 0;
      // Each file is stored independently; a failure records an entry, and the loop goes on with
      // the rest.
      for (std::size_t i = 0; i < form.files.size(); ++i) {
        const auto& file = form.files[i];
        auto stored = svc::store_upload(project, file.name, (*paths)[i], file.data, form.overwrite,
                                        state->max_upload_bytes, state->max_upload_mib);
        if (stored) {
          ++succeeded;
          total_size += stored->size;
          results.push_back(stored->to_json());
        } else {
          results.push_back(failure_record(file, (*paths)[i], stored.error()));
        }
      }
      // A single file is answered plainly: 200 with its record, or 400 with its error text.
      if (results.size() == 1) {
        if (results[0]["success"].get<bool>()) return json_answer(results[0]);
        return http::Response::text(400, results[0]["error"].get<std::string>());
      }
      // Two or more files, or none, get a 200 batch summary even when every store failed; success
      // is true once at least one file was stored. With 3 files and 2 stored, this gives succeeded
      // 2, failed 1 and "Uploaded 2/3 files successfully".
      Json batch = Json::object();
      batch["success"] = succeeded > 0;
      batch["total"] = form.files.size();
      batch["succeeded"] = succeeded;
      batch["failed"] = form.files.size() - succeeded;
      batch["totalSize"] = total_size;
      batch["message"] = fmt::format("Uploaded {}/{} files successfully", succeeded, form.files.size());
      batch["results"] = std::move(results);
      return json_answer(batch);
    };
    // An outer error means the job ended without a result (500); otherwise the job's response is
    // returned as built.
    auto answer = co_await run_blocking(std::move(work));
    if (!answer) co_return std::move(answer.error());
    co_return std::move(*answer);
  };
}

// The file is opened beneath the project root through project_path's root and relative part.
// target, joined from the same request path, supplies the MIME type, the disposition name and the
// error texts.
http::Handler download_raw_file(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FilePathQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    const fs::path target = svc::join_request_path(*dir, query->file_path);
    auto at = svc::project_path(*dir, query->file_path);
    if (!at) co_return failure(at.error());
    auto work = [at = std::move(*at), target,
                 file_path = query->file_path]() -> std::expected<http::Response, svc::FileError> {
      auto file = at.root.open(at.rel, O_RDONLY);
      if (!file) {
        // A missing file is answered 404; other open errors go through beneath_failure with target
        // in the message.
        if (svc::is_missing(file.error())) return std::unexpected(svc::FileError{404, "File not found"});
        return std::unexpected(svc::beneath_failure(file.error(), "Failed to open file: ", target));
      }
      struct stat st;
      // fstat works on the opened descriptor, so the size and type describe the same file that
      // will be streamed.
      if (::fstat(file->get(), &st) != 0)
        return std::unexpected(svc::FileError{500, "Failed to read metadata: " + svc::os_error_text(errno)});
      if (S_ISDIR(st.st_mode)) return std::unexpected(svc::FileError{400, "Cannot download directory"});
      const std::string mime = svc::mime_type_for_path(target);
      const auto size = static_cast<std::uint64_t>(st.st_size);
      VQ_INFO(kCompressionTarget, "Downloading file: {} (size: {}, type: {})", file_path, size, mime);
      // release() hands the descriptor to the response body, so the guard returned by open no
      // longer closes it.
      return download_response(file->release(), size, mime, svc::last_name_or(target, "download"));
    };
    // There are two layers of failure: the outer one is the job failing (500 "Task join error"),
    // and the inner one is a FileError answered with its own status.
    auto response = co_await run_blocking(std::move(work));
    if (!response) co_return std::move(response.error());
    if (!*response) co_return failure(response->error());
    co_return std::move(**response);
  };
}

// The folder is checked on the request side in this order: inside the project (check_path), exists
// (404), is a directory (400), then the archive name. The ZIP is then built, opened and unlinked
// in one blocking job.
http::Handler download_folder(State state) {
  return [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto query = http::read_query<FolderDownloadQuery>(req);
    if (!query) co_return std::move(query.error());
    auto dir = resolve_project_dir(req.headers, *state);
    if (!dir) co_return dir.error().to_response();
    VQ_INFO(kTarget, "API: download_folder - project_id={}, project_path={}, folder_path={}, format={}, filename={}",
            req.param("project_id"), dir->string(), query->folder_path, query->format,
            query->filename.value_or("default"));
    // An empty folder_path downloads the whole project folder.
    const fs::path folder = query->folder_path.empty() ? *dir : svc::join_request_path(*dir, query->folder_path);
    if (auto error = svc::check_path(folder, *dir)) co_return failure(*error);
    std::error_code ec;
    // If the existence check itself errors, exists returns false and the answer is 404, as for a
    // missing folder.
    if (!fs::exists(folder, ec)) co_return http::Response::text(404, "Folder not found");
    if (!fs::is_directory(folder, ec)) co_return http::Response::text(400, "Path is not a directory");
    std::string archive_name;
    if (query->filename) {
      if (auto error = archive_name_error(*query->filename)) co_return http::Response::text(400, *error);
      // Example: filename "report" gives "report.zip"; without a filename, a folder "src" gives
      // "src.zip".
      archive_name = *query->filename + ".zip";
    } else {
      archive_name = svc::last_name_or(folder, "download") + ".zip";
    }
    VQ_INFO(kCompressionTarget, "Creating ZIP archive: {} from {}", archive_name, query->folder_path);
    // A name of the server's own in the temporary folder (a fresh uuid), not one
    // from the request or the project: the plain path is safe to remove.
    const fs::path archive =
        fs::temp_directory_path() / fmt::format("download_{}.zip", boost::uuids::to_string(boost::uuids::random_generator()()));
    // Every failure inside the job goes through fail, which removes the partial archive and
    // answers 500.
    auto work = [folder, project = *dir, archive, archive_name]() -> std::expected<http::Response, svc::FileError> {
      auto fail = [&](std::string text) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return std::unexpected(svc::FileError{500, std::move(text)});
      };
      if (auto zipped = svc::zip_directory(folder, project, archive); !zipped)
        return fail("Failed to create ZIP: " + zipped.error());
      struct stat st;
      if (::stat(archive.c_str(), &st) != 0) return fail("Failed to read ZIP metadata: " + svc::os_error_text(errno));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      VQ_INFO(kCompressionTarget, "ZIP archive created: {} (size: {} bytes)", archive_name, size);
      const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);  // server-owned: the archive named above
      if (fd < 0) return fail("Failed to open ZIP: " + svc::os_error_text(errno));
      // The open descriptor keeps the content readable, so the name can go
      // now: an archive is never left behind by a server that stops before
      // a later clean-up would have run.
      std::error_code ignored;
      fs::remove(archive, ignored);
      return download_response(fd, size, "application/zip", archive_name);
    };
    auto response = co_await run_blocking(std::move(work));
    // If the job ended without a result, the archive may still exist, so it is removed here too; a
    // removal error is ignored because the archive may never have been made.
    if (!response) {
      std::error_code ignored;
      fs::remove(archive, ignored);
      co_return std::move(response.error());
    }
    if (!*response) co_return failure(response->error());
    co_return std::move(**response);
  };
}

}  // namespace vq_server::api::files
