#pragma once
// Drives the file routes over HTTP: a real project folder on disk and the
// file router, with its body limit, served on 127.0.0.1 under "/api/coding".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/api/files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vq_test {

namespace stdfs = std::filesystem;

using FileAnswer = HttpResult;

class FilesFixture : public ::testing::Test {
 protected:
  FilesFixture();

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
  std::unique_ptr<TestServer> server_;
};

// Sets an entry's modification time (links not followed).
void set_mtime(const stdfs::path& path, std::int64_t seconds, long nanoseconds = 0);

}  // namespace vq_test
