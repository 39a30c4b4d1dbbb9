// The fixture's out-of-line parts (a *_test.cpp so the test program picks it up).
#include <fcntl.h>

#include <fstream>
#include <iterator>

#include "server/files/files_fixture.h"

namespace vq_test {

// Creates the project folder, points base_path at the folder holding it and mounts the file routes
// under /api/coding; call's default header then names the project as proj.
FilesFixture::FilesFixture() {
  stdfs::create_directories(project());
  state_ = std::make_shared<vq_server::ProjectPathState>();
  state_->base_path = base_.path();
  vq_server::http::Router files = vq_server::api::files::routes(state_);
  // The body limit is 100 MiB, 104,857,600 bytes.
  files.body_limit(104'857'600);
  vq_server::http::Router root;
  root.nest("/api/coding", std::move(files));
  server_ = std::make_unique<TestServer>(std::move(root));
}

// Reads the whole file in binary; a file that cannot be opened yields an empty string.
std::string FilesFixture::read(const stdfs::path& relative) const {
  std::ifstream in(project() / relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FileAnswer FilesFixture::call(const std::string& method, const std::string& target, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  return server_->request(method, "/api/coding" + target, headers, body);
}

// Access and modification time get the same value; AT_SYMLINK_NOFOLLOW sets the time on a link
// itself rather than on its target.
void set_mtime(const stdfs::path& path, std::int64_t seconds, long nanoseconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace vq_test
