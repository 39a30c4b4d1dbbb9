#pragma once
// Downloads of the agent profile files a project lacks, from the object
// storage's template folder. One client, on a loop of its own, serves every
// prompt build of the server. A prompt build waits for its downloads a
// bounded time in all; a file that arrives later is still written, for a
// later build to use. A storage that failed, or kept a build waiting in vain,
// is left alone for a while: an unreachable storage then costs one short
// wait, not one at every planning cycle of every turn.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/fs/beneath.h"

namespace vq_agent_coding::prompter {

struct ProfileDownloadSettings {
  std::optional<std::string> ca_file;        // authorities trusted besides the system's
  std::size_t max_bytes = 1024 * 1024;       // the largest profile file taken
  std::chrono::milliseconds timeout{10000};  // one download, as a whole
  // How long one prompt build waits for its downloads in all
  // (AGENT_PROFILE_WAIT_MS).
  std::chrono::milliseconds wait{500};
  // How long a storage address (or, after an answer that refused one file,
  // that file's address) is left alone after a failure
  // (AGENT_PROFILE_RETRY_SECS).
  std::chrono::milliseconds retry_after{std::chrono::minutes(10)};

  // The defaults, with the two settings above read from the environment.
  static ProfileDownloadSettings from_env();
};

class ProfileDownloads {
 public:
  static std::expected<std::shared_ptr<ProfileDownloads>, std::string> create(ProfileDownloadSettings settings);
  // Ends the downloads under way (their waiting builds go on without them)
  // and the downloader's loop; later builds download nothing. For the
  // server's shutdown: no transfer may still be under way when it exits.
  void stop();
  ~ProfileDownloads();
  ProfileDownloads(const ProfileDownloads&) = delete;
  ProfileDownloads& operator=(const ProfileDownloads&) = delete;

  // Starts the downloads of `missing` (names of files in `agent_dir` beneath
  // `root`) from `base_url` that are neither under way nor resting after a
  // failure, and waits for them, and for those already under way, at most
  // the set wait. Downloads go on after the wait and are written when they
  // arrive.
  boost::asio::awaitable<void> fetch_missing(std::shared_ptr<const vq_infra::fs::Beneath> root,
                                             std::filesystem::path agent_dir, std::string base_url,
                                             std::vector<std::string> missing);

  // Fetches one template over HTTPS (redirects too) into the file `dest`
  // beneath `root`, written through a temporary file; success at once when
  // `dest` already is a file. Errors: "HTTP {status reason}: {url}", the
  // transport's text, or the file error.
  boost::asio::awaitable<std::expected<void, std::string>> download(std::string url,
                                                                    std::shared_ptr<const vq_infra::fs::Beneath> root,
                                                                    std::filesystem::path dest);

  struct Core;

 private:
  explicit ProfileDownloads(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  // The downloads' own loop: what the client hands back lands here, never
  // on a loop of the caller's that may be gone by then.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vq_agent_coding::prompter
