#pragma once
// What the file handlers share: running file-system work on the blocking
// pool, answering service failures, streaming a file as a response body.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>

#include "infra/async/blocking.h"
#include "infra/json/reader.h"
#include "server/http/message.h"
#include "server/services/files/common.h"
#include "server/services/shared.h"

namespace vq_server::api::files {

using State = std::shared_ptr<const ProjectPathState>;

inline constexpr const char* kTarget = "vq_server::api::files";

// The query of the endpoints that name one file.
struct FilePathQuery {
  static constexpr std::string_view json_name = "FilePathQuery";
  std::string file_path;
  static FilePathQuery read_json(vq_infra::json::RecordReader& r) { return {r.required<std::string>("file_path")}; }
};

// 200 with the record as compact JSON.
inline http::Response json_answer(const vq_infra::json::Json& record) {
  return http::Response::json(200, vq_infra::json::to_string(record));
}

inline http::Response failure(const services::files::FileError& error) {
  return http::Response::text(error.status, error.message);
}

// Runs `work` on the blocking pool; a job that ends without a result is
// answered 500 "Task join error: {}".
template <class Work>
auto run_blocking(Work work)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Work&>, http::Response>> {
  using R = std::invoke_result_t<Work&>;
  try {
    R result = co_await vq_infra::blocking(std::move(work));
    co_return result;
  } catch (const std::exception& e) {
    co_return std::unexpected(http::Response::text(500, std::string("Task join error: ") + e.what()));
  }
}

inline long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A body that streams the open file `fd` (owned) to its end; the response
// carries its length, so it goes out without chunked framing.
std::function<boost::asio::awaitable<void>(http::StreamWriter&)> file_body(int fd, std::size_t chunk);

// `attachment; filename="..."` with quotes and backslashes escaped, plus
// `filename*=UTF-8''...` for a name outside ASCII; nothing when the name
// holds control characters that no header may carry.
std::optional<std::string> attachment_disposition(std::string_view name);

http::Handler upload_files(State state);
http::Handler download_raw_file(State state);
http::Handler download_folder(State state);

}  // namespace vq_server::api::files
