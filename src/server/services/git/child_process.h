#pragma once
// The least process runner the git program back end needs: an asynchronous
// child with standard input from /dev/null and both output pipes drained
// concurrently, so a chatty child never blocks on a full pipe.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vq_server::services::git {

struct ChildOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

// Starts argv[0] (looked up on PATH) in `folder` (inherited when empty), in a
// process group of its own, and waits for it without holding an I/O thread.
boost::asio::awaitable<std::expected<ChildOutput, std::error_code>> run_child(
    std::vector<std::string> argv, std::filesystem::path folder);

}  // namespace vq_server::services::git
