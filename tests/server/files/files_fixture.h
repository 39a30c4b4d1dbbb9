#pragma once
// Drives the file routes in process: a real project folder on disk, the real
// router and handlers, requests built as the server builds them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/api/files.h"
#include "support/temp_dir.h"

namespace vq_test {

namespace stdfs = std::filesystem;

struct FileAnswer {
  unsigned status = 0;
  vq_server::http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return std::string(headers.get(name).value_or("")); }
};

class FilesFixture : public ::testing::Test {
 protected:
  FilesFixture() {
    stdfs::create_directories(project());
    state_ = std::make_shared<vq_server::ProjectPathState>();
    state_->base_path = base_.path();
    router_ = vq_server::api::files::routes(state_);
  }

  const stdfs::path& base() const { return base_.path(); }
  stdfs::path project() const { return base_.path() / "proj"; }
  vq_server::ProjectPathState& state() { return *state_; }

  stdfs::path write(const stdfs::path& relative, std::string_view content) const {
    return base_.write(stdfs::path("proj") / relative, content);
  }
  std::string read(const stdfs::path& relative) const;

  // `target` is the path after "/api/coding" with its query.
  FileAnswer call(const std::string& method, const std::string& target, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {{"X-Project-Dir-Name", "proj"}});

 private:
  TempDir base_;
  std::shared_ptr<vq_server::ProjectPathState> state_;
  vq_server::http::Router router_;
};

// Sets an entry's modification time (links not followed).
void set_mtime(const stdfs::path& path, std::int64_t seconds, long nanoseconds = 0);

}  // namespace vq_test
