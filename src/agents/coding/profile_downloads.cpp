#include "agents/coding/profile_downloads.h"

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/async/notifier.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace vq_agent_coding::prompter {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "vq_agent_coding::prompter";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The downloads one prompt build waits for.
struct Batch {
  explicit Batch(std::size_t count) : remaining(count) {}
  std::mutex mutex;
  std::size_t remaining;     // guarded by mutex
  std::size_t arrived = 0;   // guarded by mutex
  vq_infra::async::Notifier finished;

  void settle(bool ok) {
    bool last;
    {
      std::lock_guard lock(mutex);
      arrived += ok ? 1 : 0;
      last = --remaining == 0;
    }
    if (last) finished.notify_all();
  }
};

}  // namespace

// What the downloads under way share with the downloader.
struct ProfileDownloads::Core {
  Core(ProfileDownloadSettings s, std::shared_ptr<vq_infra::http_client::HttpClient> c)
      : settings(std::move(s)), client(std::move(c)) {}

  // Why a download failed, which says which address to leave alone: the
  // storage's after a transport failure, the file's after the storage
  // refused it, none after a failure of this machine's.
  enum class Failure { transport, refused, local };
  using Fetched = std::expected<void, std::pair<Failure, std::string>>;

  asio::awaitable<Fetched> fetch_into(std::string url, std::shared_ptr<const vq_infra::fs::Beneath> root,
                                      fs::path dest);
  static asio::awaitable<void> run_download(std::shared_ptr<Core> self, std::string base_url, std::string url,
                                            std::shared_ptr<const vq_infra::fs::Beneath> root, fs::path dest,
                                            std::string key);
  bool resting_locked(const std::string& address, Clock::time_point now);

  const ProfileDownloadSettings settings;
  // Set until the downloader stops; used on the downloader's loop only.
  std::shared_ptr<vq_infra::http_client::HttpClient> client;
  // Rung once when the downloader ends: every download under way stops.
  vq_infra::async::Notifier stopped;

  std::mutex mutex;
  bool stopping = false;  // guarded by mutex
  // Addresses left alone until the time given: a storage's base address
  // after a transport failure or a wait in vain, a file's address after the
  // storage refused it.
  std::map<std::string, Clock::time_point> resting;  // guarded by mutex
  // Downloads under way, by the file they write, with the builds waiting.
  std::map<std::string, std::vector<std::shared_ptr<Batch>>> under_way;  // guarded by mutex
};

ProfileDownloadSettings ProfileDownloadSettings::from_env() {
  ProfileDownloadSettings settings;
  settings.wait = std::chrono::milliseconds(vq_infra::process::env_number("AGENT_PROFILE_WAIT_MS", settings.wait.count()));
  settings.retry_after = std::chrono::seconds(vq_infra::process::env_number(
      "AGENT_PROFILE_RETRY_SECS", std::chrono::duration_cast<std::chrono::seconds>(settings.retry_after).count()));
  return settings;
}

std::expected<std::shared_ptr<ProfileDownloads>, std::string> ProfileDownloads::create(ProfileDownloadSettings settings) {
  vq_infra::http_client::Options options;
  options.total_timeout = settings.timeout;
  options.connect_timeout = std::min(options.connect_timeout, settings.timeout);
  options.ca_file = settings.ca_file;
  auto client = vq_infra::http_client::HttpClient::create(options);
  if (!client) return std::unexpected(client.error().message);
  return std::shared_ptr<ProfileDownloads>(
      new ProfileDownloads(std::make_shared<Core>(std::move(settings), std::move(*client))));
}

ProfileDownloads::ProfileDownloads(std::shared_ptr<Core> core)
    : core_(std::move(core)), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

void ProfileDownloads::stop() {
  {
    std::lock_guard lock(core_->mutex);
    if (std::exchange(core_->stopping, true)) return;
  }
  core_->stopped.notify_all();
  work_.reset();
  thread_.join();
  // A download's file write hands its result back to this loop.
  vq_infra::wait_blocking_released(io_, std::chrono::seconds(5));
  // The client's own loops end with it, once curl has let go of every
  // connection: nothing of a download is left running when the server exits.
  core_->client.reset();
}

ProfileDownloads::~ProfileDownloads() { stop(); }

bool ProfileDownloads::Core::resting_locked(const std::string& address, Clock::time_point now) {
  auto it = resting.find(address);
  if (it == resting.end()) return false;
  if (it->second > now) return true;
  resting.erase(it);
  return false;
}

asio::awaitable<void> ProfileDownloads::fetch_missing(std::shared_ptr<const vq_infra::fs::Beneath> root,
                                                      fs::path agent_dir, std::string base_url,
                                                      std::vector<std::string> missing) {
  if (base_url.empty()) {
    VQ_DEBUG(kTarget, "OSS base URL not set, skipping agent file downloads");
    co_return;
  }
  const std::string base = without_trailing_slashes(base_url);
  auto& core = *core_;
  const auto started = Clock::now();
  auto batch = std::make_shared<Batch>(missing.size());
  struct Start {
    std::string url, key, name;
  };
  std::vector<Start> to_start;
  std::size_t skipped = 0;
  {
    std::lock_guard lock(core.mutex);
    for (const auto& name : missing) {
      const std::string url = base + "/" + name;
      const std::string key = (root->real_root() / agent_dir / name).string();
      if (core.stopping || core.resting_locked(base, started) || core.resting_locked(url, started)) {
        ++skipped;
        continue;
      }
      auto [at, fresh] = core.under_way.try_emplace(key);
      at->second.push_back(batch);
      if (fresh) to_start.push_back({url, key, name});
    }
  }
  if (skipped == missing.size()) {
    VQ_DEBUG(kTarget, "Agent file downloads from {} are resting after a failure", base);
    co_return;
  }
  for (std::size_t i = 0; i < skipped; ++i) batch->settle(false);

  for (auto& start : to_start) {
    asio::co_spawn(io_,
                   Core::run_download(core_, base, std::move(start.url), root, agent_dir / start.name,
                                      std::move(start.key)),
                   asio::detached);
  }

  const auto deadline = started + core.settings.wait;
  std::size_t arrived = 0;
  bool complete = false;
  while (true) {
    const auto seen = batch->finished.generation();
    {
      std::lock_guard lock(batch->mutex);
      arrived = batch->arrived;
      complete = batch->remaining == 0;
    }
    const auto now = Clock::now();
    if (complete || now >= deadline) break;
    co_await batch->finished.wait_change(seen, deadline - now);
  }
  if (!complete) {
    // The storage kept this build waiting: the builds that follow go on
    // without it until a download under way arrives (or the rest is over).
    std::lock_guard lock(core.mutex);
    core.resting[base] = Clock::now() + core.settings.retry_after;
    VQ_WARN(kTarget,
            "Agent file downloads from {} did not finish within {} ms; later prompt builds use them once they arrive",
            base, core.settings.wait.count());
  }
  VQ_INFO(kTarget, "Downloaded {} agent files from OSS in {} ms", arrived,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

asio::awaitable<void> ProfileDownloads::Core::run_download(std::shared_ptr<Core> self, std::string base_url,
                                                           std::string url,
                                                           std::shared_ptr<const vq_infra::fs::Beneath> root,
                                                           fs::path dest, std::string key) {
  using namespace asio::experimental::awaitable_operators;
  Fetched result = std::unexpected(std::pair{Failure::local, std::string("the server is stopping")});
  std::uint64_t seen = self->stopped.generation();
  bool stopping;
  {
    std::lock_guard lock(self->mutex);
    stopping = self->stopping;
  }
  if (!stopping) {
    // The downloader's end stops the download (and aborts its transfer).
    auto either = co_await (self->fetch_into(url, root, dest) || self->stopped.wait_change(seen));
    if (either.index() == 0) result = std::move(std::get<0>(either));
  }
  std::vector<std::shared_ptr<Batch>> waiting;
  {
    std::lock_guard lock(self->mutex);
    if (auto it = self->under_way.find(key); it != self->under_way.end()) {
      waiting = std::move(it->second);
      self->under_way.erase(it);
    }
    const auto until = Clock::now() + self->settings.retry_after;
    if (result) self->resting.erase(base_url);  // the storage answers again
    else if (result.error().first == Failure::transport) self->resting[base_url] = until;
    else if (result.error().first == Failure::refused) self->resting[url] = until;
  }
  if (!result) VQ_DEBUG(kTarget, "Agent file download failed: {}", result.error().second);
  for (auto& batch : waiting) batch->settle(result.has_value());
}

asio::awaitable<std::expected<void, std::string>> ProfileDownloads::download(
    std::string url, std::shared_ptr<const vq_infra::fs::Beneath> root, fs::path dest) {
  auto result = co_await asio::co_spawn(io_, core_->fetch_into(std::move(url), std::move(root), std::move(dest)),
                                        asio::use_awaitable);
  if (!result) co_return std::unexpected(std::move(result.error().second));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<ProfileDownloads::Core::Fetched> ProfileDownloads::Core::fetch_into(
    std::string url, std::shared_ptr<const vq_infra::fs::Beneath> root, fs::path dest) {
  using Error = std::pair<Failure, std::string>;
  auto present = [root, dest] {
    auto st = root->stat(dest);
    return st && S_ISREG(st->st_mode);
  };
  if (co_await vq_infra::blocking(std::move(present))) co_return Fetched{};
  if (!client) co_return std::unexpected(Error{Failure::local, "the downloader has stopped"});
  VQ_INFO(kTarget, "Attempting to download agent template from OSS: {}", url);

  vq_infra::http_client::Request request;
  request.method = "GET";
  request.url = url;
  request.https_only_redirects = true;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(Error{Failure::transport, response.error().message});
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(Error{Failure::refused,
                                    fmt::format("HTTP {} {}: {}", response->status(),
                                                vq_infra::http_client::reason_phrase(response->status()), url)});
  }
  std::string body;
  while (true) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return std::unexpected(Error{Failure::transport, piece.error().message});
    if (!*piece) break;
    body += **piece;
    if (body.size() > settings.max_bytes)
      co_return std::unexpected(
          Error{Failure::refused, fmt::format("template larger than {} bytes: {}", settings.max_bytes, url)});
  }
  // Replaced whole beneath the project: a reader never sees half a file, and
  // a link planted at the name cannot carry the write out of the project.
  auto write = [root, dest, text = vq_core::utils::to_valid_utf8(body)] { return root->replace_file(dest, text); };
  if (auto ec = co_await vq_infra::blocking(std::move(write))) {
    co_return std::unexpected(Error{Failure::local, fmt::format("could not write {}: {}",
                                                                (root->real_root() / dest).string(), ec.message())});
  }
  VQ_INFO(kTarget, "Downloaded agent file from OSS into: {}", (root->real_root() / dest).string());
  co_return Fetched{};
}

}  // namespace vq_agent_coding::prompter
