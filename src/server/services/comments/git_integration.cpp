/*
 * Asks a git backend, made per call, for HEAD's commit hash and for whether a file is tracked,
 * reducing each failure to nullopt or false.
 */
#include "server/services/comments/git_integration.h"

#include "infra/log/log.h"
#include "server/services/git/backend.h"

namespace vq_server::services::comments::git_integration {

namespace git = vq_server::services::git;

boost::asio::awaitable<std::optional<std::string>> current_commit(std::filesystem::path project_dir) {
  auto backend = git::create_git_backend();
  auto asking = backend->head_commit_hash(project_dir);
  auto head = co_await std::move(asking);
  // A failure is logged at debug level only and reported as nullopt.
  if (!head) {
    VQ_DEBUG("vq_server::services::comments::git_integration", "Failed to get HEAD commit: {}",
             head.error().message());
    co_return std::nullopt;
  }
  co_return *head;
}

boost::asio::awaitable<bool> is_tracked(std::filesystem::path project_dir, std::string file) {
  auto backend = git::create_git_backend();
  auto asking = backend->is_file_tracked(project_dir, std::move(file));
  auto tracked = co_await std::move(asking);
  // False both on a backend error and on a negative answer.
  co_return tracked && *tracked;
}

}  // namespace vq_server::services::comments::git_integration
